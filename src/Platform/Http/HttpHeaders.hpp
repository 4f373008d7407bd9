#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmere::http {

// Header fields in the order received. Names compare without regard to letter case, as
// HTTP wants; a look-up returns the first field of that name.
class HttpHeaders {
public:
    void add(std::string name, std::string value);
    // Replaces every field of that name with one.
    void set(const std::string& name, std::string value);
    void remove(std::string_view name);
    std::optional<std::string> get(std::string_view name) const;
    bool contains(std::string_view name) const { return get(name).has_value(); }
    const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
    bool empty() const { return fields_.empty(); }
    void clear() { fields_.clear(); }

    static bool namesEqual(std::string_view a, std::string_view b);

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

}  // namespace quillmere::http
