#pragma once

#include <string>

namespace quillmere {

// Logs "<name>: not built yet" the first time a stand-in for a subsystem that has not been built
// is used (once per name and process).
void reportNotBuiltYet(const std::string& name);

}  // namespace quillmere
