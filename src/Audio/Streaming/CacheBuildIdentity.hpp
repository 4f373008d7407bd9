#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmere {

// The build fragment that ends the fingerprints of the on-disk recognition caches: the speech
// engine's revision, the application's version and build, and whether the digit-run shadow is on.
// An entry written by another build never matches.
struct CacheBuildIdentity {
    CacheBuildIdentity() = delete;

    // "|sonwright=<revision>|appBuild=<build>|digitShadow=<6 or 0>".
    static std::string fragment();
    static std::string fragment(std::string_view revision, std::string_view appBuild, bool digitShadow);

    // The first 12 characters of the engine's revision in the dependency lock file "Package.resolved"
    // found from the folder this file was built in upward (six folders at most), or "unresolved".
    // Computed once per process.
    static const std::string& sonwrightRevision();
    // The revision of the pin whose identity is "sonwright" (in any case), or none.
    static std::optional<std::string> sonwrightRevision(std::string_view packageResolved);
    // "<version>+<build>", the one that is present, or "dev". Computed once per process.
    static const std::string& appBuild();
    static std::string appBuild(const std::optional<std::string>& shortVersion,
                                const std::optional<std::string>& build);
};

}  // namespace quillmere
