#include "App/MainMenu.hpp"
#include "App/MenuCommands.hpp"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QWidget>

#include <map>

namespace quillmere {
namespace {

struct Recorder {
    std::vector<std::string> posted;
    std::vector<double> steps;
    int quits = 0;
    MainMenu::Handlers handlers() {
        return {[this](const std::string& n) { posted.push_back(n); }, [this](double p) { steps.push_back(p); },
                [this] { ++quits; }};
    }
};

TEST(MainMenu, EachCommandPostsItsNotificationOrAdjustsTextSize) {
    Recorder recorder;
    MainMenu menu(recorder.handlers());
    const std::map<std::string, std::string> posts = {
        {"Settings\u2026", "com.quillmere.openPreferences"},
        {"New Meeting Recording", "com.quillmere.menu.newMeetingRecording"},
        {"Import Audio File\u2026", "com.quillmere.menu.importAudio"},
        {"Import from URL\u2026", "com.quillmere.menu.importURL"},
        {"Find in Transcript", "com.quillmere.menu.findInTranscript"},
        {"Find Next", "com.quillmere.menu.findNext"},
        {"Find Previous", "com.quillmere.menu.findPrevious"},
        {"Search Meetings\u2026", "com.quillmere.menu.searchMeetings"},
        {"Show/Hide Transcript", "com.quillmere.menu.toggleTranscriptInspector"},
        {"Ask About Meeting", "com.quillmere.menu.askAboutMeeting"},
        {"Meetings", "com.quillmere.menu.showMeetings"},
    };
    for (const auto& [title, notification] : posts) {
        auto* action = menu.action(title);
        ASSERT_NE(action, nullptr) << title;
        EXPECT_TRUE(action->isEnabled());
        recorder.posted.clear();
        action->trigger();
        EXPECT_EQ(recorder.posted, std::vector<std::string>{notification}) << title;
    }
    menu.action("Increase Text Size")->trigger();
    menu.action("Decrease Text Size")->trigger();
    EXPECT_EQ(recorder.steps, (std::vector<double>{1.0, -1.0}));
    EXPECT_EQ(menu.commandActions().size(), 14u);
}

TEST(MainMenu, ShortcutsFollowTheCommandKeyMapping) {
    Recorder recorder;
    MainMenu menu(recorder.handlers());
    const std::map<std::string, QKeySequence> keys = {
        {"Settings\u2026", QKeySequence(Qt::CTRL | Qt::Key_Comma)},
        {"Find Previous", QKeySequence(Qt::SHIFT | Qt::CTRL | Qt::Key_G)},
        {"Show/Hide Transcript", QKeySequence(Qt::ALT | Qt::CTRL | Qt::Key_I)},
        {"Increase Text Size", QKeySequence(Qt::CTRL | Qt::Key_Plus)},
        {"Decrease Text Size", QKeySequence(Qt::CTRL | Qt::Key_Minus)},
        {"Meetings", QKeySequence(Qt::CTRL | Qt::Key_0)},
    };
    for (const auto& [title, key] : keys) EXPECT_EQ(menu.action(title)->shortcut(), key) << title;
    EXPECT_TRUE(menu.action("Import Audio File\u2026")->shortcut().isEmpty());
}

TEST(MainMenu, MenuBarHasOneSettingsItemAndTheFindSubmenu) {
    Recorder recorder;
    MainMenu menu(recorder.handlers());
    QWidget window;
    auto* bar = menu.buildMenuBar(&window);
    int settingsItems = 0;
    QMenu* find = nullptr;
    std::function<void(QMenu*)> walk = [&](QMenu* m) {
        for (auto* a : m->actions()) {
            if (a->text() == "Settings\u2026") ++settingsItems;
            if (a->menu()) {
                if (a->text() == "Find") find = a->menu();
                walk(a->menu());
            }
        }
    };
    QStringList titles;
    for (auto* top : bar->actions()) {
        titles << top->text();
        walk(top->menu());
    }
    EXPECT_EQ(titles, (QStringList{"Quillmere", "File", "Edit", "View", "Window"}));
    EXPECT_EQ(settingsItems, 1);
    ASSERT_NE(find, nullptr);
    QStringList findRows;
    for (auto* a : find->actions()) findRows << (a->isSeparator() ? QStringLiteral("-") : a->text());
    EXPECT_EQ(findRows,
              (QStringList{"Find in Transcript", "Find Next", "Find Previous", "-", "Search Meetings\u2026"}));
}

TEST(MainMenu, CloseWindowClosesTheActiveWindowAndIsHarmlessWithoutOne) {
    Recorder recorder;
    MainMenu menu(recorder.handlers());
    auto* close = menu.action("Close Window");
    ASSERT_NE(close, nullptr);
    ASSERT_EQ(QApplication::activeWindow(), nullptr);
    close->trigger();  // no key window: nothing happens
    EXPECT_TRUE(recorder.posted.empty());

    QWidget window;
    window.show();
    QApplication::setActiveWindow(&window);
    ASSERT_EQ(QApplication::activeWindow(), &window);
    close->trigger();
    EXPECT_FALSE(window.isVisible());
}

}  // namespace
}  // namespace quillmere
