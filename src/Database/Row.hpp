#pragma once

#include "Database/DatabaseValue.hpp"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

// A fetched row, copied out of the statement so it outlives it.
class Row {
public:
    Row() = default;
    Row(std::shared_ptr<const std::vector<std::string>> names, std::vector<DatabaseValue> values)
        : names_(std::move(names)), values_(std::move(values)) {}

    std::size_t count() const { return values_.size(); }
    const std::string& name(std::size_t i) const { return (*names_)[i]; }
    const DatabaseValue& operator[](std::size_t i) const { return values_[i]; }
    // The value of the column with this name, or nullptr when the row has no such column.
    const DatabaseValue* find(const std::string& column) const;
    bool hasColumn(const std::string& column) const { return find(column) != nullptr; }

    // Typed reads by name; a missing column or NULL gives nullopt.
    std::optional<std::int64_t> int64(const std::string& column) const;
    std::optional<double> real(const std::string& column) const;
    std::optional<std::string> text(const std::string& column) const;
    std::optional<Blob> blob(const std::string& column) const;

private:
    std::shared_ptr<const std::vector<std::string>> names_;
    std::vector<DatabaseValue> values_;
};

}  // namespace quillmere
