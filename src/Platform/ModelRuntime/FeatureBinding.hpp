#pragma once

// Internal: checks of features shared by the model and graph interfaces.

#include "Core/EnumText.hpp"
#include "Platform/ModelRuntime/ModelDescription.hpp"
#include "Platform/ModelRuntime/RuntimeError.hpp"
#include "Platform/ModelRuntime/Tensor.hpp"

#include <string>

namespace quillmere::runtime::detail {

inline std::string roleName(FeatureRole role) {
    static constexpr EnumTextTable<FeatureRole, 3> kNames{{
        {FeatureRole::input, "input"},
        {FeatureRole::output, "output"},
        {FeatureRole::state, "state"},
    }};
    return std::string(quillmere::enumText(kNames, role, "feature"));
}

inline void checkFeature(const FeatureDescription& feature, const Tensor& tensor) {
    if (tensor.dataType() != feature.dataType) {
        throw RuntimeError(RuntimeError::Kind::featureMismatch,
                           "Feature '" + feature.name + "' must be " + std::string(dataTypeName(feature.dataType)) +
                               ", got " + std::string(dataTypeName(tensor.dataType())));
    }
    if (!feature.accepts(tensor.shape())) {
        throw RuntimeError(RuntimeError::Kind::featureMismatch, "Feature '" + feature.name + "' must have shape " +
                                                                    shapeText(feature.shape) + ", got " +
                                                                    shapeText(tensor.shape()));
    }
    if (tensor.count() > 0 && !tensor.hasStorage()) {
        throw RuntimeError(RuntimeError::Kind::featureMismatch, "Feature '" + feature.name + "' has no storage");
    }
}

}  // namespace quillmere::runtime::detail
