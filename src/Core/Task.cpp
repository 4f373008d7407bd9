#include "Core/Task.hpp"

namespace quillmere::detail {

void throwInvalidTask() { throw std::logic_error("Task handle has no task."); }

}  // namespace quillmere::detail
