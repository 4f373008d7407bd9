#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quillmere::LaunchArgumentGuard {

inline constexpr std::size_t kKnownFlagCount = 254;

// The known flags in the order the usage text prints them.
extern const std::array<std::string_view, kKnownFlagCount> kKnownFlagList;

// Every flag that any mode of the executable accepts, built once on first use. Membership is
// exact and case-sensitive: "--out=x" is not a member.
const std::unordered_set<std::string_view>& knownFlags();

// True when no argument after the program path (index 0) is a known flag.
bool isPlainLaunch(const std::vector<std::string>& argv);

// Arguments (program path excluded) that begin with "--" and are not known, in order of
// appearance, repeats kept. Values and single-hyphen arguments are never reported.
std::vector<std::string> unrecognizedFlags(const std::vector<std::string>& arguments);

// The usage text, lines joined by "\n" with no trailing newline; headed by the unrecognized
// flags when there are any.
std::string usageMessage(const std::vector<std::string>& unrecognized = {});

// Hands this guard to the process's encoder selection, which must tell a plain launch from a
// flagged one before it picks the encoder to load. Called once by each launch shell.
void installInEncoderSelection();

}  // namespace quillmere::LaunchArgumentGuard
