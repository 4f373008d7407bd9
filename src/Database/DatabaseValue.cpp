#include "Database/DatabaseValue.hpp"
#include "Database/Row.hpp"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

namespace quillmere {

std::int64_t DatabaseValue::asInt64() const {
    struct V {
        std::int64_t operator()(std::nullptr_t) const { return 0; }
        std::int64_t operator()(std::int64_t x) const { return x; }
        std::int64_t operator()(double x) const {
            // As SQLite reads a REAL as an integer: out-of-range values clamp (a plain cast of
            // them is undefined).
            if (std::isnan(x)) return 0;
            if (x <= static_cast<double>(std::numeric_limits<std::int64_t>::min())) {
                return std::numeric_limits<std::int64_t>::min();
            }
            if (x >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) {
                return std::numeric_limits<std::int64_t>::max();
            }
            return static_cast<std::int64_t>(x);
        }
        std::int64_t operator()(const std::string& s) const { return std::strtoll(s.c_str(), nullptr, 10); }
        std::int64_t operator()(const Blob& b) const {
            return std::strtoll(std::string(b.begin(), b.end()).c_str(), nullptr, 10);
        }
    };
    return std::visit(V{}, v_);
}

double DatabaseValue::asDouble() const {
    struct V {
        double operator()(std::nullptr_t) const { return 0; }
        double operator()(std::int64_t x) const { return static_cast<double>(x); }
        double operator()(double x) const { return x; }
        double operator()(const std::string& s) const { return std::strtod(s.c_str(), nullptr); }
        double operator()(const Blob& b) const { return std::strtod(std::string(b.begin(), b.end()).c_str(), nullptr); }
    };
    return std::visit(V{}, v_);
}

std::string DatabaseValue::asText() const {
    struct V {
        std::string operator()(std::nullptr_t) const { return {}; }
        std::string operator()(std::int64_t x) const { return std::to_string(x); }
        std::string operator()(double x) const {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.15g", x);
            std::string s = buf;
            if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
            return s;
        }
        std::string operator()(const std::string& s) const { return s; }
        std::string operator()(const Blob& b) const { return std::string(b.begin(), b.end()); }
    };
    return std::visit(V{}, v_);
}

Blob DatabaseValue::asBlob() const {
    if (auto* b = std::get_if<Blob>(&v_)) return *b;
    if (isNull()) return {};
    std::string s = asText();
    return Blob(s.begin(), s.end());
}

const DatabaseValue* Row::find(const std::string& column) const {
    if (!names_) return nullptr;
    for (std::size_t i = 0; i < names_->size(); ++i) {
        if ((*names_)[i] == column) return &values_[i];
    }
    return nullptr;
}

namespace {
// A typed read of a column by name: nullopt for a missing column or NULL.
template <class Convert>
auto readColumn(const Row& row, const std::string& column, Convert convert)
    -> std::optional<decltype(convert(std::declval<const DatabaseValue&>()))> {
    const auto* v = row.find(column);
    if (!v || v->isNull()) return std::nullopt;
    return convert(*v);
}
}  // namespace

std::optional<std::int64_t> Row::int64(const std::string& column) const {
    return readColumn(*this, column, [](const DatabaseValue& v) { return v.asInt64(); });
}

std::optional<double> Row::real(const std::string& column) const {
    return readColumn(*this, column, [](const DatabaseValue& v) { return v.asDouble(); });
}

std::optional<std::string> Row::text(const std::string& column) const {
    return readColumn(*this, column, [](const DatabaseValue& v) { return v.asText(); });
}

std::optional<Blob> Row::blob(const std::string& column) const {
    return readColumn(*this, column, [](const DatabaseValue& v) { return v.asBlob(); });
}

}  // namespace quillmere
