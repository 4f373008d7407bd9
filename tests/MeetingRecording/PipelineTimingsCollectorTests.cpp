#include "MeetingRecording/PipelineTimingsCollector.hpp"

#include "Core/Uuid.hpp"

#include <gtest/gtest.h>

#include <thread>

using namespace quillmere;

namespace {

TEST(PipelineTimingsCollector, SwitchesDecideWhatIsKept) {
    MeetingSpeakerSegment segment(Uuid::random(), "Speaker 1", "hi", 0, 1);
    PipelineTimingsCollector off(false, false);
    off.record(PipelineStage::diarization, 12.5);
    off.recordSegments(PipelineStage::junkDissolve, {segment});
    off.recordSentences({PipelineTimingsCollector::CapturedSentence{}});
    off.recordSentenceVectors({PipelineTimingsCollector::CapturedSentenceVector{}});
    EXPECT_EQ(off.stageTimings().size(), 1u);
    EXPECT_TRUE(off.segmentSnapshots().empty());
    EXPECT_TRUE(off.capturedSentences().empty());
    EXPECT_TRUE(off.capturedSentenceVectors().empty());

    PipelineTimingsCollector on(true, true);
    on.record(PipelineStage::sentenceCentroid, 1);
    on.record(PipelineStage::sentenceCentroid, 2);
    on.recordSegments(PipelineStage::sentenceCentroid, {});
    on.recordSentenceVectors({});
    auto timings = on.stageTimings();
    ASSERT_EQ(timings.size(), 2u);
    EXPECT_EQ(timings[1].second, 2);
    EXPECT_EQ(on.segmentSnapshots().size(), 1u);
    EXPECT_TRUE(on.capturedSentenceVectors().empty());

    // Records from several threads all land.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) on.record(PipelineStage::asr, i);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(on.stageTimings().size(), 402u);
}

TEST(PipelineStage, RawValuesMatchExactly) {
    EXPECT_EQ(pipelineStage("junkDissolve"), PipelineStage::junkDissolve);
    EXPECT_STREQ(rawValue(PipelineStage::centroidRefinement2), "centroidRefinement2");
    EXPECT_FALSE(pipelineStage("JunkDissolve"));
    EXPECT_FALSE(pipelineStage("junk"));
}

}  // namespace
