#pragma once

#include <string>
#include <string_view>

namespace quillmere {

// Counts the model-runtime jobs in flight per label ("asrEncode", "chunkExtract", "maskedEmbed"),
// process-wide, so a timing line can say what else was running on the runtime at that moment.
// Nothing waits on the counts. Every enter is paired with one leave of the same label.
namespace ANEOccupancy {

void enter(std::string_view label);
// A label without an entry is left alone.
void leave(std::string_view label);
// "none", or the labels in ascending order as "label:count" joined by "+" ("asrEncode:2+chunkExtract:1").
std::string describe();

// Enters on construction and leaves on destruction, so every path out of a scope leaves.
class Scope {
public:
    explicit Scope(std::string_view label) : label_(label) { enter(label_); }
    ~Scope() { leave(label_); }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    std::string label_;
};

}  // namespace ANEOccupancy
}  // namespace quillmere
