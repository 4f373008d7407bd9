#include "Core/JsonEncoder.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "Core/Text.hpp"

namespace quillmere {

namespace {

void appendEscaped(std::string& out, std::string_view raw, bool escapeSlashes) {
    std::string repaired;
    if (!text::isValidUtf8(raw)) {
        repaired = text::repairUtf8(raw);
        raw = repaired;
    }
    out.push_back('"');
    for (char ch : raw) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            out.append("\\\"");
            break;
        case '\\':
            out.append("\\\\");
            break;
        case '/':
            if (escapeSlashes)
                out.append("\\/");
            else
                out.push_back('/');
            break;
        case '\b':
            out.append("\\b");
            break;
        case '\f':
            out.append("\\f");
            break;
        case '\n':
            out.append("\\n");
            break;
        case '\r':
            out.append("\\r");
            break;
        case '\t':
            out.append("\\t");
            break;
        default:
            if (c < 0x20)
                out.append(fmt::format("\\u{:04x}", c));
            else
                out.push_back(ch);
        }
    }
    out.push_back('"');
}

template <class BasicJson>
class Writer {
public:
    Writer(const JsonEncoder::Options& options, std::string& out) : options_(options), out_(out) {}

    void write(const BasicJson& j, int depth) {
        using Type = nlohmann::json::value_t;
        switch (j.type()) {
        case Type::null:
            out_.append("null");
            return;
        case Type::boolean:
            out_.append(j.template get<bool>() ? "true" : "false");
            return;
        case Type::number_integer:
            out_.append(fmt::format("{}", j.template get<std::int64_t>()));
            return;
        case Type::number_unsigned:
            out_.append(fmt::format("{}", j.template get<std::uint64_t>()));
            return;
        case Type::number_float:
            out_.append(JsonEncoder::formatDouble(j.template get<double>()));
            return;
        case Type::string:
            appendEscaped(out_, j.template get_ref<const std::string&>(), options_.escapeSlashes);
            return;
        case Type::array:
            writeArray(j, depth);
            return;
        case Type::object:
            writeObject(j, depth);
            return;
        case Type::binary:
            throw JsonEncodingError("Binary values cannot be encoded in JSON; encode data as base64 text.");
        case Type::discarded:
            break;
        }
        throw JsonEncodingError("Invalid JSON value.");
    }

private:
    void newline(int depth) {
        out_.push_back('\n');
        out_.append(static_cast<std::size_t>(depth) * 2, ' ');
    }

    void writeArray(const BasicJson& j, int depth) {
        if (j.empty()) {
            out_.append("[]");
            return;
        }
        out_.push_back('[');
        bool first = true;
        for (const auto& element : j) {
            if (!first) out_.push_back(',');
            first = false;
            if (options_.prettyPrinted) newline(depth + 1);
            write(element, depth + 1);
        }
        if (options_.prettyPrinted) newline(depth);
        out_.push_back(']');
    }

    void writeObject(const BasicJson& j, int depth) {
        if (j.empty()) {
            out_.append("{}");
            return;
        }
        std::vector<std::pair<const std::string*, const BasicJson*>> members;
        members.reserve(j.size());
        for (auto it = j.begin(); it != j.end(); ++it) members.emplace_back(&it.key(), &it.value());
        if (options_.sortedKeys)
            std::stable_sort(members.begin(), members.end(),
                             [](const auto& a, const auto& b) { return *a.first < *b.first; });
        out_.push_back('{');
        bool first = true;
        for (const auto& [key, value] : members) {
            if (!first) out_.push_back(',');
            first = false;
            if (options_.prettyPrinted) newline(depth + 1);
            appendEscaped(out_, *key, options_.escapeSlashes);
            out_.append(options_.prettyPrinted ? " : " : ":");
            write(*value, depth + 1);
        }
        if (options_.prettyPrinted) newline(depth);
        out_.push_back('}');
    }

    const JsonEncoder::Options& options_;
    std::string& out_;
};

}  // namespace

std::string JsonEncoder::formatDouble(double value) {
    if (!std::isfinite(value))
        throw JsonEncodingError(fmt::format("Unable to encode Double.{} directly in JSON.",
                                            std::isnan(value) ? "nan" : (value > 0 ? "infinity" : "-infinity")));
    if (value == 0.0) return std::signbit(value) ? "-0" : "0";

    // Shortest round-trip digits, in scientific form: "d.ddde±x".
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
    const bool negative = sci.front() == '-';
    if (negative) sci.remove_prefix(1);
    const auto ePos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, ePos))
        if (c != '.') digits.push_back(c);
    const int exponent = std::atoi(std::string(sci.substr(ePos + 1)).c_str());

    std::string out;
    if (negative) out.push_back('-');
    // Plain decimal notation from 1e-4 up to 2^54, exponential outside, as the platform writes.
    if (exponent < -4 || std::fabs(value) > 18014398509481984.0) {
        out.push_back(digits[0]);
        if (digits.size() > 1) {
            out.push_back('.');
            out.append(digits, 1);
        }
        out.append(fmt::format("e{}{:02}", exponent < 0 ? '-' : '+', std::abs(exponent)));
        return out;
    }
    if (exponent < 0) {
        out.append("0.");
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out.append(digits);
        return out;
    }
    const auto integerDigits = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= integerDigits) {
        out.append(digits);
        out.append(integerDigits - digits.size(), '0');
    } else {
        out.append(digits, 0, integerDigits);
        out.push_back('.');
        out.append(digits, integerDigits);
    }
    return out;
}

std::string JsonEncoder::encode(const Json& value) const {
    std::string out;
    Writer<Json>(options_, out).write(value, 0);
    return out;
}

std::string JsonEncoder::encode(const nlohmann::json& value) const {
    std::string out;
    Writer<nlohmann::json>(options_, out).write(value, 0);
    return out;
}

}  // namespace quillmere
