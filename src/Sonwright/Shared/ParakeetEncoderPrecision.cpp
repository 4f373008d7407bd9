#include "Sonwright/Shared/ParakeetEncoderPrecision.hpp"

namespace sonwright {

std::string ParakeetEncoderPrecision::rawValue() const {
    switch (value_) {
    case Value::int8:
        return "int8";
    case Value::int8V2:
        return "int8-v2";
    case Value::int4:
        return "int4";
    }
    return "int8";
}

std::string ParakeetEncoderPrecision::encoderFileName() const {
    switch (value_) {
    case Value::int8:
        return "Encoder.mlmodelc";
    case Value::int8V2:
        return "Encoder_v2.mlmodelc";
    case Value::int4:
        return "EncoderInt4.mlmodelc";
    }
    return "Encoder.mlmodelc";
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
