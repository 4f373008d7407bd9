// What a streaming worker hands out (utterances and results) and the digit-run evidence it keeps
// across windows.

#include "Audio/ScopedTunables.hpp"
#include "Audio/Streaming/WorkerFakes.hpp"
#include "Utilities/CapturedLog.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using sonwright::AudioSource;
using testing::CapturedLog;
using testing::DecodeAnswer;
using testing::DecodeCall;
using testing::ScopedTunables;
using testing::tok;
using testing::WorkerRig;

std::vector<std::string> texts(const std::vector<StreamingAsrWorker::Utterance>& utterances) {
    std::vector<std::string> out;
    for (const auto& u : utterances) out.push_back(u.text);
    return out;
}

TEST(WorkerUtterances, pausesOfMoreThanASecondAndOnRequestSentenceEndsCutUtterances) {
    WorkerRig rig;
    auto worker = rig.make();
    struct Case {
        const char* name;
        std::vector<StreamingToken> tokens;
        bool sentences;
        std::vector<std::string> texts;
    };
    const std::vector<Case> cases{
        {"only blanks", {tok(8192, 1), tok(8192, 2)}, false, {}},
        {"a gap of 12 frames does not cut", {tok(1, 0), tok(2, 12)}, false, {"hello world"}},
        {"a gap of 13 frames does", {tok(1, 0), tok(2, 13)}, false, {"hello", "world"}},
        {"sentences", {tok(23, 0), tok(6, 1), tok(24, 2), tok(6, 3)}, true, {"hi.", "bye."}},
        {"sentences only on request", {tok(23, 0), tok(6, 1), tok(24, 2), tok(6, 3)}, false, {"hi. bye."}},
        {"a mark inside a word", {tok(13, 0), tok(6, 1), tok(5, 2), tok(24, 3)}, true, {"a.s bye"}},
        {"a final question mark", {tok(15, 0), tok(20, 1)}, true, {"you?"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(texts(worker->splitIntoUtterances(c.tokens, c.sentences)), c.texts);
    }
}

TEST(WorkerUtterances, aLateTerminalMarkClosesTheUtteranceBeforeThePause) {
    CapturedLog log;
    WorkerRig rig;
    auto worker = rig.make();
    // "hello world" then, 1.52 s later, "." and "bye".
    const auto utterances = worker->splitIntoUtterances({tok(1, 0), tok(2, 5), tok(6, 24), tok(24, 43)}, false);
    ASSERT_EQ(utterances.size(), 2U);
    EXPECT_EQ(utterances[0].text, "hello world.");
    const auto mark = utterances[0].tokens.back();
    EXPECT_EQ(mark.frameIndex, 5);
    EXPECT_EQ(mark.decoderFrame, 24);
    EXPECT_DOUBLE_EQ(utterances[0].startTime, 0);
    EXPECT_DOUBLE_EQ(utterances[0].endTime, 0.4);
    EXPECT_EQ(utterances[1].text, "bye");
    EXPECT_DOUBLE_EQ(utterances[1].endTime, utterances[1].startTime);
    EXPECT_EQ(log.matching("attached lagged terminal mark '.' across 1.52s gap (clamped to f5)").size(), 1U);
}

TEST(WorkerUtterances, resultsCarryTheirTextAndDurationAndOnlyTheFinalOnesAreFinal) {
    WorkerRig rig;
    rig.decoder->setAnswer([](const DecodeCall&) {
        DecodeAnswer a;
        a.tokens = {tok(1, 0), tok(2, 5), tok(24, 30)};
        return a;
    });
    auto worker = rig.make(AudioSource::microphone, false, false);
    worker->feedAudio(std::vector<float>(48000, 0.0F));
    const auto preview =
        worker->previewUtterancesWithFrontier(false, std::nullopt, StreamingAsrWorker::PreviewCaller::refresh);
    ASSERT_EQ(preview.utterances.size(), 2U);
    EXPECT_EQ(preview.utterances[0].text, "hello world");
    EXPECT_DOUBLE_EQ(preview.utterances[0].durationSeconds, 0.4);
    EXPECT_FALSE(preview.utterances[0].isFinal);
    EXPECT_EQ(preview.committedFrontierSeconds, 0);
    ASSERT_TRUE(preview.previewDecodeEdgeSeconds);
    EXPECT_DOUBLE_EQ(*preview.previewDecodeEdgeSeconds, 3.0);
    EXPECT_TRUE(worker->committedUtterances(false, std::nullopt).empty());
    const auto finals = worker->finalizeAsUtterances();
    ASSERT_EQ(finals.size(), 2U);
    EXPECT_TRUE(finals[1].isFinal);
    EXPECT_EQ(finals[1].text, "bye");
    EXPECT_EQ(worker->committedUtterances(false, std::nullopt).size(), 2U);

    const auto single = worker->detokenizedUtterance({tok(1, 2), tok(8192, 3), tok(2, 7)}, true);
    EXPECT_EQ(single.text, "hello world");
    EXPECT_EQ(single.tokens.size(), 3U);  // blanks stay here
    EXPECT_DOUBLE_EQ(single.durationSeconds, 0.4);
    const auto empty = worker->detokenizedUtterance({}, false);
    EXPECT_EQ(empty.text, "");
    EXPECT_EQ(empty.durationSeconds, 0);

    WorkerRig silent;
    auto quiet = silent.make(AudioSource::microphone, false, false);
    EXPECT_TRUE(quiet->finalizeAsUtterances().empty());
}

// ---- digit-run evidence across windows

DigitRunVerbalizer::Evidence evidence(std::string digits, std::int64_t first, std::int64_t last) {
    return {{first, last}, std::move(digits), {}, {}};
}

TEST(WorkerDigitRuns, evidenceIsKeptOnceInGlobalFramesAndJudgedRunsAreHandedToTheNextDecode) {
    ScopedTunables env({{"QUILLMERE_ASR_PRIMARY_ALIGN_S", "0"}});
    WorkerRig rig;
    rig.decoder->setAnswer([](const DecodeCall& call) {
        DecodeAnswer a;
        a.tokens = {tok(1, 10)};
        if (call.shadowSkip.empty() && call.samples.size() == 239360) {
            a.evidence = {evidence("25", 100, 104), evidence("25", 106, 110), evidence("25", 108, 112),
                          evidence("26", 100, 104)};
            a.judged = {{{60, 70}, "7"}, {{60, 70}, "7"}, {{50, 64}, "8"}};
        }
        return a;
    });
    auto worker = rig.make(AudioSource::microphone, false, false);
    worker->feedAudio(std::vector<float>(239360 + 151040, 0.1F));  // two windows
    const auto state = worker->inspect();
    EXPECT_EQ(state.digitRunEvidence,
              (std::vector<DigitRunVerbalizer::Evidence>{evidence("25", 100, 104), evidence("25", 108, 112),
                                                         evidence("26", 100, 104)}));
    EXPECT_EQ(state.digitRunJudged.size(), 2U);
    // The second window starts at frame 118: the run judged at 60...70 reaches its 53-frame margin and
    // is handed over in its frames; the one ending at 64 is not.
    const auto second = rig.decoder->recorded()[1];
    EXPECT_EQ(second.shadowSkip, (std::vector<DigitRunVerbalizer::JudgedSpan>{{{-58, -48}, "7"}}));
}

TEST(WorkerDigitRuns, evidenceBeyondItsCapDropsTheOldestWithAWarning) {
    for (const auto& [count, dropped, ending] :
         std::vector<std::tuple<std::int64_t, std::int64_t, std::string>>{{4097, 1, "entry"}, {4100, 4, "entries"}}) {
        SCOPED_TRACE(count);
        CapturedLog log;
        WorkerRig rig;
        rig.decoder->setAnswer([count](const DecodeCall&) {
            DecodeAnswer a;
            for (std::int64_t i = 0; i < count; ++i)
                a.evidence.push_back(evidence(std::to_string(i), 10 * i, 10 * i + 2));
            return a;
        });
        auto worker = rig.make(AudioSource::microphone, false, false);
        worker->feedAudio(std::vector<float>(239360, 0.1F));
        const auto kept = worker->inspect().digitRunEvidence;
        EXPECT_EQ(kept.size(), 4096U);
        EXPECT_EQ(kept.front().digits, std::to_string(dropped));
        EXPECT_EQ(log.matching("evidence cap reached — dropping " + std::to_string(dropped) + " oldest " + ending +
                               "; those runs will not be judged at finalization")
                      .size(),
                  1U);
    }
}

}  // namespace
}  // namespace quillmere
