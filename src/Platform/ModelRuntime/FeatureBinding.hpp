#pragma once

// Internal: checks of features shared by the model and graph interfaces.

#include "Platform/ModelRuntime/ModelDescription.hpp"
#include "Platform/ModelRuntime/RuntimeError.hpp"
#include "Platform/ModelRuntime/Tensor.hpp"

#include <string>

namespace quillmere::runtime::detail {

inline std::string roleName(FeatureRole role) {
    switch (role) {
    case FeatureRole::input:
        return "input";
    case FeatureRole::output:
        return "output";
    case FeatureRole::state:
        return "state";
    }
    return "feature";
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
