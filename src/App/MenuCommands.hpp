#pragma once

#include <array>
#include <string_view>

namespace quillmere {

// Names of the in-process notifications the menu commands post (no object, no user info).
namespace MenuNotification {
inline constexpr std::string_view openPreferences = "com.quillmere.openPreferences";
inline constexpr std::string_view newMeetingRecording = "com.quillmere.menu.newMeetingRecording";
inline constexpr std::string_view importAudio = "com.quillmere.menu.importAudio";
inline constexpr std::string_view importURL = "com.quillmere.menu.importURL";
inline constexpr std::string_view findInTranscript = "com.quillmere.menu.findInTranscript";
inline constexpr std::string_view findNext = "com.quillmere.menu.findNext";
inline constexpr std::string_view findPrevious = "com.quillmere.menu.findPrevious";
inline constexpr std::string_view searchMeetings = "com.quillmere.menu.searchMeetings";
inline constexpr std::string_view toggleTranscriptInspector = "com.quillmere.menu.toggleTranscriptInspector";
inline constexpr std::string_view askAboutMeeting = "com.quillmere.menu.askAboutMeeting";
inline constexpr std::string_view showMeetings = "com.quillmere.menu.showMeetings";
}  // namespace MenuNotification

enum class MenuGroup {
    applicationSettings,  // replaces the application menu's standard settings item
    fileNew,              // before the File menu's standard new-item group
    fileAfterNew,         // after it
    editFind,             // the "Find" submenu after the Edit menu's pasteboard group
    viewAfterToolbar,     // after the View menu's toolbar group
    windowBeforeList,     // before the Window menu's window list
};

enum class MenuAction { post, closeKeyWindow, increaseTextSize, decreaseTextSize, separator };

struct MenuCommand {
    MenuGroup group;
    std::string_view title;     // exact; "…" is U+2026
    std::string_view shortcut;  // portable key text ("Ctrl+N"); Command maps to Ctrl, Option to Alt
    MenuAction action;
    std::string_view notification;  // for MenuAction::post
};

// The main-menu commands in declaration order. Every command is always enabled.
inline constexpr std::array<MenuCommand, 16> kMenuCommands = {{
    {MenuGroup::applicationSettings, "Settings\u2026", "Ctrl+,", MenuAction::post, MenuNotification::openPreferences},
    {MenuGroup::fileNew, "New Meeting Recording", "Ctrl+N", MenuAction::post, MenuNotification::newMeetingRecording},
    {MenuGroup::fileNew, "Import Audio File\u2026", "", MenuAction::post, MenuNotification::importAudio},
    {MenuGroup::fileNew, "Import from URL\u2026", "", MenuAction::post, MenuNotification::importURL},
    {MenuGroup::fileAfterNew, "Close Window", "Ctrl+W", MenuAction::closeKeyWindow, ""},
    {MenuGroup::editFind, "Find in Transcript", "Ctrl+F", MenuAction::post, MenuNotification::findInTranscript},
    {MenuGroup::editFind, "Find Next", "Ctrl+G", MenuAction::post, MenuNotification::findNext},
    {MenuGroup::editFind, "Find Previous", "Shift+Ctrl+G", MenuAction::post, MenuNotification::findPrevious},
    {MenuGroup::editFind, "", "", MenuAction::separator, ""},
    {MenuGroup::editFind, "Search Meetings\u2026", "Ctrl+K", MenuAction::post, MenuNotification::searchMeetings},
    {MenuGroup::viewAfterToolbar, "Show/Hide Transcript", "Alt+Ctrl+I", MenuAction::post,
     MenuNotification::toggleTranscriptInspector},
    {MenuGroup::viewAfterToolbar, "Ask About Meeting", "Ctrl+L", MenuAction::post, MenuNotification::askAboutMeeting},
    {MenuGroup::viewAfterToolbar, "", "", MenuAction::separator, ""},
    {MenuGroup::viewAfterToolbar, "Increase Text Size", "Ctrl++", MenuAction::increaseTextSize, ""},
    {MenuGroup::viewAfterToolbar, "Decrease Text Size", "Ctrl+-", MenuAction::decreaseTextSize, ""},
    {MenuGroup::windowBeforeList, "Meetings", "Ctrl+0", MenuAction::post, MenuNotification::showMeetings},
}};

}  // namespace quillmere
