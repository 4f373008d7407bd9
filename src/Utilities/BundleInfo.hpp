#pragma once

#include <optional>
#include <string>

namespace quillmere {

// What the running application says about its own build: its version, the build number a package
// was made with, and when its executable was last written.
namespace BundleInfo {

// The application's version ("0.1.0").
std::optional<std::string> shortVersion();
// The build number given to the build (QUILLMERE_BUILD_NUMBER at configure time); none in
// development builds.
std::optional<std::string> buildVersion();
// Seconds since 1970 of the last content change of the running executable; none when unknown.
std::optional<double> executableModified();

}  // namespace BundleInfo
}  // namespace quillmere
