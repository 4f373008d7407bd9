#include "Core/Json.hpp"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "Core/Base64.hpp"
#include "Core/EnumText.hpp"

namespace quillmere {

namespace {

const char* descriptionFor(JsonDecodingError::Kind kind) {
    static constexpr EnumTextTable<JsonDecodingError::Kind, 4> kDescriptions{{
        {JsonDecodingError::Kind::keyNotFound, "The data couldn't be read because it is missing."},
        {JsonDecodingError::Kind::valueNotFound, "The data couldn't be read because it is missing."},
        {JsonDecodingError::Kind::typeMismatch, "The data couldn't be read because it isn't in the correct format."},
        {JsonDecodingError::Kind::dataCorrupted, "The data couldn't be read because it isn't in the correct format."},
    }};
    return enumText(kDescriptions, kind, "The data couldn't be read because it isn't in the correct format.").data();
}

}  // namespace

JsonDecodingError::JsonDecodingError(Kind kind, std::string key, std::string detail)
    : std::runtime_error(descriptionFor(kind)), kind_(kind), key_(std::move(key)), detail_(std::move(detail)) {}

Json parseJson(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& e) {
        throw JsonDecodingError(JsonDecodingError::Kind::dataCorrupted, {},
                                fmt::format("The given data was not valid JSON. {}", e.what()));
    }
}

std::optional<Json> tryParseJson(std::string_view text) noexcept {
    try {
        Json j = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
        if (j.is_discarded()) return std::nullopt;
        return j;
    } catch (...) {
        return std::nullopt;
    }
}

namespace json_detail {

void throwTypeMismatch(std::string_view key) {
    throw JsonDecodingError(JsonDecodingError::Kind::typeMismatch, std::string(key),
                            fmt::format("Value for key \"{}\" is of the wrong type.", key));
}

void throwKeyNotFound(std::string_view key) {
    throw JsonDecodingError(JsonDecodingError::Kind::keyNotFound, std::string(key),
                            fmt::format("No value associated with key \"{}\".", key));
}

void throwValueNotFound(std::string_view key) {
    throw JsonDecodingError(JsonDecodingError::Kind::valueNotFound, std::string(key),
                            fmt::format("Expected a value for key \"{}\" but found null instead.", key));
}

void throwNotAnObject(std::string_view key) {
    throw JsonDecodingError(JsonDecodingError::Kind::typeMismatch, std::string(key),
                            fmt::format("Expected an object holding key \"{}\".", key));
}

}  // namespace json_detail

double floatForJson(float value) noexcept {
    if (!std::isfinite(value)) return static_cast<double>(value);
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    double widened = 0.0;
    std::from_chars(buffer, result.ptr, widened);
    return widened;
}

Json dataToJson(const std::vector<std::uint8_t>& bytes) { return Base64::encode(bytes); }

std::optional<std::vector<std::uint8_t>> dataFromJson(const Json& j) {
    if (!j.is_string()) return std::nullopt;
    return Base64::decode(j.get_ref<const std::string&>());
}

}  // namespace quillmere
