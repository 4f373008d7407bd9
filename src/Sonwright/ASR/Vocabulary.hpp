#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace sonwright {

// Token id to piece text. A piece that starts a word begins with "▁" (U+2581).
using Vocabulary = std::map<std::int64_t, std::string>;

}  // namespace sonwright
