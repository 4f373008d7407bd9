#include "Utilities/ProcessInfo.hpp"

#include <sys/utsname.h>

namespace quillmere::ProcessInfo {

const std::string& operatingSystemVersionString() {
    static const std::string value = [] {
        utsname u{};
        if (::uname(&u) != 0) return std::string("unknown");
        return std::string(u.sysname) + " " + u.release;
    }();
    return value;
}

}  // namespace quillmere::ProcessInfo
