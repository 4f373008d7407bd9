#include "Sonwright/Shared/ParakeetEncoderPrecision.hpp"

#include "Core/EnumText.hpp"

namespace sonwright {

std::string ParakeetEncoderPrecision::rawValue() const {
    static constexpr quillmere::EnumTextTable<Value, 3> kTexts{{
        {Value::int8, "int8"},
        {Value::int8V2, "int8-v2"},
        {Value::int4, "int4"},
    }};
    return std::string(quillmere::enumText(kTexts, value_, "int8"));
}

std::string ParakeetEncoderPrecision::encoderFileName() const {
    static constexpr quillmere::EnumTextTable<Value, 3> kTexts{{
        {Value::int8, "Encoder.mlmodelc"},
        {Value::int8V2, "Encoder_v2.mlmodelc"},
        {Value::int4, "EncoderInt4.mlmodelc"},
    }};
    return std::string(quillmere::enumText(kTexts, value_, "Encoder.mlmodelc"));
}

std::optional<ParakeetEncoderPrecision> ParakeetEncoderPrecision::fromRawValue(std::string_view rawValue) {
    for (auto precision : allCases()) {
        if (precision.rawValue() == rawValue) return precision;
    }
    return std::nullopt;
}

const std::array<ParakeetEncoderPrecision, 3>& ParakeetEncoderPrecision::allCases() {
    static const std::array<ParakeetEncoderPrecision, 3> cases{int8, int8V2, int4};
    return cases;
}

}  // namespace sonwright
