#include "App/RecordingShortcuts.hpp"

#include "Core/MainQueue.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

struct FakeDictation : DictationPort {
    RecordingState current = RecordingState::idle;
    int cancels = 0;
    RecordingState recordingState() const override { return current; }
    void cancelTranscription() override { ++cancels; }
    void flushPendingClipboardRestore() override {}
};

TEST(CancelShortcutRegistration, RegisteredOnceWhileStartingOrRecording) {
    FakeDictation dictation;
    std::vector<std::string> calls;
    std::function<void()> handler;
    CancelShortcutRegistration registration({[&](std::function<void()> h) {
                                                 calls.push_back("set");
                                                 handler = std::move(h);
                                             },
                                             [&] {
                                                 calls.push_back("remove");
                                                 handler = nullptr;
                                             },
                                             [&] { calls.push_back("bindings"); }},
                                            &dictation);

    for (auto state : {RecordingState::loadingModels, RecordingState::starting, RecordingState::recording,
                       RecordingState::stopping, RecordingState::idle}) {
        dictation.current = state;
        registration.updateCancelShortcutRegistration();
        if (state == RecordingState::recording) {
            ASSERT_TRUE(handler);
            handler();  // pressed during the recording
            MainQueue::shared().drain();
            EXPECT_EQ(dictation.cancels, 1);
        }
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"set", "bindings", "remove", "bindings"}));
    EXPECT_FALSE(registration.isCancelShortcutRegistered());

    // Cancelled while loading models: never registered.
    calls.clear();
    for (auto state : {RecordingState::loadingModels, RecordingState::cancelling, RecordingState::idle}) {
        dictation.current = state;
        registration.updateCancelShortcutRegistration();
    }
    EXPECT_TRUE(calls.empty());
}

TEST(OverlayDismissal, CancelsDictationThenVoiceInputElseHides) {
    std::vector<std::string> calls;
    bool panel = true;
    RecordingState state = RecordingState::idle;
    bool voice = false;
    const OverlayDismissal::Overlay overlay{[&] { return panel; }, [] { return std::string("meetingHub"); },
                                            [&] { calls.push_back("hide"); }};
    const OverlayDismissal::Dictation dictation{
        [&] { return state; }, [&] { return voice; }, [&] { calls.push_back("cancelTranscription"); },
        [&] { calls.push_back("cancelVoiceInput"); }, [&] { calls.push_back("endInstructionSession"); }};
    struct Case {
        bool panel;
        RecordingState state;
        bool voice;
        std::vector<std::string> expected;
    };
    for (const auto& c : std::vector<Case>{{false, RecordingState::recording, false, {}},
                                           {true, RecordingState::starting, true, {"cancelTranscription"}},
                                           {true, RecordingState::stopping, true, {"cancelVoiceInput"}},
                                           {true, RecordingState::idle, false, {"hide", "endInstructionSession"}}}) {
        calls.clear();
        panel = c.panel;
        state = c.state;
        voice = c.voice;
        OverlayDismissal::dismissOverlay(overlay, dictation);
        EXPECT_EQ(calls, c.expected);
    }
}

}  // namespace
}  // namespace quillmere
