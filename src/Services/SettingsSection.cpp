#include "Services/SettingsSection.hpp"

#include <array>
#include <utility>

namespace quillmere {

namespace {
constexpr std::array<std::pair<SettingsSection, std::string_view>, 12> kSections = {{
    {SettingsSection::context, "context"},
    {SettingsSection::ai, "ai"},
    {SettingsSection::general, "general"},
    {SettingsSection::meetingRecording, "meetingRecording"},
    {SettingsSection::automaticRecording, "automaticRecording"},
    {SettingsSection::speakerProfiles, "speakerProfiles"},
    {SettingsSection::dictation, "dictation"},
    {SettingsSection::transform, "transform"},
    {SettingsSection::integrations, "integrations"},
    {SettingsSection::backup, "backup"},
    {SettingsSection::networkLog, "networkLog"},
    {SettingsSection::transcriptionHistory, "transcriptionHistory"},
}};
}  // namespace

std::string_view rawValue(SettingsSection section) {
    for (const auto& [s, raw] : kSections) {
        if (s == section) return raw;
    }
    return {};
}

std::optional<SettingsSection> settingsSectionFromRawValue(std::string_view text) {
    for (const auto& [s, raw] : kSections) {
        if (raw == text) return s;
    }
    return std::nullopt;
}

}  // namespace quillmere
