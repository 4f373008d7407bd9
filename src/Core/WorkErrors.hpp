#pragma once

#include <exception>
#include <functional>
#include <string_view>

namespace quillmere {

// What happens to an exception that escapes work posted to a queue (there is nobody to rethrow
// it to). The queue's thread keeps running either way. The default writes one line to stderr.
using UncaughtWorkHandler = std::function<void(std::string_view queueLabel, std::exception_ptr error)>;

// Installs a handler for every queue; an empty handler restores the default.
void setUncaughtWorkHandler(UncaughtWorkHandler handler);

// Used by the queues; never throws.
void reportUncaughtWork(std::string_view queueLabel, std::exception_ptr error) noexcept;

}  // namespace quillmere
