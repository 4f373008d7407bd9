#include "App/VoiceQuestionControls.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

class VoiceQuestionControlsTest : public ::testing::Test {
protected:
    std::shared_ptr<VoiceQuestionViewState> view = std::make_shared<VoiceQuestionViewState>();
    bool modelsLoaded = true;
    bool engineActive = false;
    RecordingState dictation = RecordingState::idle;
    std::vector<std::string> calls;
    std::function<void()> pendingStart;
    VoiceInputEngine::StopResult stopResult;

    VoiceQuestionControls controls{view,
                                   VoiceInputEngine{[this] { return modelsLoaded; }, [this] { return engineActive; },
                                                    [this] { return dictation; },
                                                    [this](std::function<void()> done) {
                                                        calls.push_back("start");
                                                        pendingStart = std::move(done);
                                                    },
                                                    [this](std::function<void(VoiceInputEngine::StopResult)> done) {
                                                        calls.push_back("stop");
                                                        done(stopResult);
                                                    },
                                                    [this](std::function<void()> done) {
                                                        calls.push_back("cancel");
                                                        done();
                                                    }}};
};

TEST_F(VoiceQuestionControlsTest, StartNeedsModelsAndNoDictation) {
    modelsLoaded = false;
    controls.onStartVoiceInput();
    controls.onStartVoiceInput();
    EXPECT_EQ(view->voiceInputNotReadyNonce, 2);
    EXPECT_FALSE(view->isVoiceInputActive);

    modelsLoaded = true;
    dictation = RecordingState::recording;
    controls.onStartVoiceInput();
    EXPECT_TRUE(calls.empty());

    dictation = RecordingState::idle;
    controls.onStartVoiceInput();
    EXPECT_TRUE(view->isVoiceInputActive) << "set at once";
    engineActive = false;  // the start failed
    pendingStart();
    EXPECT_FALSE(view->isVoiceInputActive) << "corrected from the engine";
}

TEST_F(VoiceQuestionControlsTest, StopDeliversTextOrNoSpeechAndIsIgnoredWhenInactive) {
    controls.onStopVoiceInput();
    controls.onCancelVoiceInput();
    EXPECT_TRUE(calls.empty());

    view->isVoiceInputActive = true;
    stopResult = {VoiceInputEngine::StopOutcome::text, "what did we decide?"};
    controls.onStopVoiceInput();
    EXPECT_EQ(view->latestVoiceInputText, "what did we decide?");
    EXPECT_EQ(view->voiceInputDeliveryNonce, 1);
    EXPECT_EQ(view->voiceInputNoSpeechNonce, 0);

    view->isVoiceInputActive = true;
    stopResult = {VoiceInputEngine::StopOutcome::noSpeech, ""};
    controls.onStopVoiceInput();
    EXPECT_EQ(view->voiceInputDeliveryNonce, 1);
    EXPECT_EQ(view->voiceInputNoSpeechNonce, 1);

    view->isVoiceInputActive = true;
    controls.onCancelVoiceInput();
    EXPECT_FALSE(view->isVoiceInputActive);
    EXPECT_EQ(calls, (std::vector<std::string>{"stop", "stop", "cancel"}));
}

}  // namespace
}  // namespace quillmere
