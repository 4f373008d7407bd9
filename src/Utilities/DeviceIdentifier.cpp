#include "Utilities/DeviceIdentifier.hpp"

#include "Core/AtomicFile.hpp"
#include "Core/EnumText.hpp"
#include "Core/Text.hpp"
#include "Platform/Crypto/Crypto.hpp"

namespace quillmere {

namespace DeviceIdentifier {

std::optional<std::string> platformUUID(const std::filesystem::path& primary, const std::filesystem::path& fallback) {
    for (const auto& path : {primary, fallback}) {
        try {
            if (auto text = readFile(path)) {
                std::string id(text::trimmed(*text));
                if (!id.empty()) return id;
            }
        } catch (const std::exception&) {}
    }
    return std::nullopt;
}

std::optional<std::string> platformUUID() { return platformUUID("/etc/machine-id", "/var/lib/dbus/machine-id"); }

std::string analyticsId(const std::optional<std::string>& uuid) {
    if (!uuid) return {};
    return crypto::sha256Hex(std::string_view(std::string(prefix) + *uuid));
}

const std::string& analyticsId() {
    static const std::string value = analyticsId(platformUUID());
    return value;
}

}  // namespace DeviceIdentifier

namespace BuildChannels {

const char* name(BuildChannel channel) {
    static constexpr EnumTextTable<BuildChannel, 4> kNames{{
        {BuildChannel::debug, "debug"},
        {BuildChannel::testflight, "testflight"},
        {BuildChannel::appstore, "appstore"},
        {BuildChannel::release, "release"},
    }};
    return enumText(kNames, channel, "release").data();
}

BuildChannel detect(const std::optional<std::filesystem::path>& receipt) {
    std::error_code ec;
    if (receipt && std::filesystem::exists(*receipt, ec)) {
        return receipt->filename() == "sandboxReceipt" ? BuildChannel::testflight : BuildChannel::appstore;
    }
    return BuildChannel::release;
}

BuildChannel current() {
    static const BuildChannel value = detect(std::nullopt);
    return value;
}

}  // namespace BuildChannels
}  // namespace quillmere
