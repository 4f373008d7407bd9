#pragma once

#include <string>

namespace quillmere::ProcessInfo {

// The running system's name and kernel release ("Linux 6.1.0-18-amd64"), as crash reports and the
// diagnostic log header name it; "unknown" when the kernel does not say. Read once per process.
const std::string& operatingSystemVersionString();

}  // namespace quillmere::ProcessInfo
