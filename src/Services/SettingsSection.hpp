#pragma once

#include <optional>
#include <string_view>

namespace quillmere {

// The settings window's pages. Raw values equal the case names.
enum class SettingsSection {
    context,
    ai,
    general,
    meetingRecording,
    automaticRecording,
    speakerProfiles,
    dictation,
    transform,
    integrations,
    backup,
    networkLog,
    transcriptionHistory,
};

std::string_view rawValue(SettingsSection section);
// Exact, case-sensitive match of a raw value; empty for any other text.
std::optional<SettingsSection> settingsSectionFromRawValue(std::string_view text);

}  // namespace quillmere
