#include "Services/SettingsSection.hpp"

#include "Core/EnumText.hpp"

namespace quillmere {

namespace {
constexpr EnumTextTable<SettingsSection, 12> kSections{{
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

std::string_view rawValue(SettingsSection section) { return enumText(kSections, section); }

std::optional<SettingsSection> settingsSectionFromRawValue(std::string_view text) {
    return enumFromText(kSections, text);
}

}  // namespace quillmere
