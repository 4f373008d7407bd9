#include "Models/Selection.hpp"

#include "Platform/Crypto/Crypto.hpp"

namespace quillmere {

std::string Selection::generateHash(std::string_view text) { return crypto::sha256Hex(text); }

}  // namespace quillmere
