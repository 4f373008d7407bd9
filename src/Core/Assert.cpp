#include "Core/Assert.hpp"

#include "Core/LogSink.hpp"
#include "Core/WorkErrors.hpp"

#include <cstdlib>
#include <string>

namespace quillmere::detail {

void checkFailed(const char* condition, const std::source_location& where, const char* meaning) {
    std::string message =
        "Check failed at " + describeLocation(where) + " in " + where.function_name() + ": " + condition;
    if (meaning != nullptr) message += std::string(" (") + meaning + ")";
    LogOutput& out = LogSink::output();
    out.systemLog(LogLevel::fault, "check", message, true);
    if (out.hasFile()) out.file("check", logLevelWord(LogLevel::fault), message);
    out.mirror(message + "\n");
    std::abort();
}

}  // namespace quillmere::detail
