#pragma once

#include <exception>
#include <functional>
#include <source_location>
#include <string>
#include <string_view>

namespace quillmere {

// What happens to an exception that escapes work posted to a queue (there is nobody to rethrow
// it to): the handler learns the queue and where the work was posted. The queue's thread keeps
// running either way. The default writes one line to stderr.
using UncaughtWorkHandler =
    std::function<void(std::string_view queueLabel, std::exception_ptr error, const std::source_location& postedAt)>;

// Installs a handler for every queue; an empty handler restores the default.
void setUncaughtWorkHandler(UncaughtWorkHandler handler);

// Used by the queues; never throws.
void reportUncaughtWork(std::string_view queueLabel, std::exception_ptr error,
                        const std::source_location& postedAt) noexcept;

// The message of an exception (its `what()`), or `fallback` for no exception or one that is not a
// std::exception.
std::string describeException(const std::exception_ptr& error, std::string_view fallback);

// "<file>:<line>" of a place in the code, the file named from the source tree's top ("src/...")
// whatever path it was compiled under.
std::string describeLocation(const std::source_location& location);

}  // namespace quillmere
