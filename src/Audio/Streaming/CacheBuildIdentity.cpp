#include "Audio/Streaming/CacheBuildIdentity.hpp"

#include "Audio/DigitRunVerbalizer.hpp"
#include "Core/AtomicFile.hpp"
#include "Core/Json.hpp"
#include "Core/Text.hpp"
#include "Utilities/BundleInfo.hpp"

#include <filesystem>

namespace quillmere {

namespace fs = std::filesystem;

std::string CacheBuildIdentity::fragment(std::string_view revision, std::string_view appBuild, bool digitShadow) {
    return "|sonwright=" + std::string(revision) + "|appBuild=" + std::string(appBuild) +
           "|digitShadow=" + (digitShadow ? "6" : "0");
}

std::string CacheBuildIdentity::fragment() {
    return fragment(sonwrightRevision(), appBuild(), DigitRunVerbalizer::isEnabled());
}

std::optional<std::string> CacheBuildIdentity::sonwrightRevision(std::string_view packageResolved) {
    const auto json = tryParseJson(packageResolved);
    if (!json || !json->is_object()) return std::nullopt;
    const auto pins = json->find("pins");
    if (pins == json->end() || !pins->is_array()) return std::nullopt;
    for (const auto& pin : *pins) {
        const auto identity = lenientField<std::string>(pin, "identity");
        if (!identity || text::lowercased(*identity) != "sonwright") continue;
        const auto state = pin.find("state");
        if (state == pin.end()) continue;
        const auto revision = lenientField<std::string>(*state, "revision");
        if (revision && !revision->empty()) return revision;
    }
    return std::nullopt;
}

const std::string& CacheBuildIdentity::sonwrightRevision() {
    static const std::string revision = [] {
        fs::path folder = QUILLMERE_CACHE_IDENTITY_SOURCE_DIR;
        for (int tried = 0; tried < 6; ++tried) {
            try {
                if (const auto bytes = readFile(folder / "Package.resolved")) {
                    if (const auto found = sonwrightRevision(*bytes)) return found->substr(0, 12);
                }
            } catch (const FileError&) {
                // An unreadable lock file counts as none.
            }
            const fs::path parent = folder.parent_path();
            if (parent == folder) break;
            folder = parent;
        }
        return std::string("unresolved");
    }();
    return revision;
}

std::string CacheBuildIdentity::appBuild(const std::optional<std::string>& shortVersion,
                                         const std::optional<std::string>& build) {
    if (shortVersion && build) return *shortVersion + "+" + *build;
    if (shortVersion) return *shortVersion;
    if (build) return *build;
    return "dev";
}

const std::string& CacheBuildIdentity::appBuild() {
    static const std::string build = appBuild(BundleInfo::shortVersion(), BundleInfo::buildVersion());
    return build;
}

}  // namespace quillmere
