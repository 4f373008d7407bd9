#include "Audio/MeetingWorkerError.hpp"
#include "Audio/ScopedTunables.hpp"
#include "Audio/TranscriptChunk.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using testing::ScopedTunables;

TranscriptChunk chunk(std::string text, double endTime, std::optional<double> volatileAfter, std::optional<double> grid,
                      std::optional<std::int64_t> settled) {
    TranscriptChunk c;
    c.text = std::move(text);
    c.startTime = 0;
    c.endTime = endTime;
    c.volatileAfter = volatileAfter;
    c.committedGridAfter = grid;
    c.settledThroughChar = settled;
    return c;
}

TEST(TranscriptChunk, frontierComesFromTheGridUnlessPaintingFromItIsOff) {
    const auto both = chunk("hello", 12.0, 10.0, 8.0, std::nullopt);
    for (const std::optional<std::string>& value : {std::optional<std::string>{}, std::optional<std::string>{"1"}}) {
        ScopedTunables env({{"QUILLMERE_WHITE_FROM_GRID", value}});
        EXPECT_TRUE(TranscriptChunk::paintFromGrid());
        EXPECT_EQ(both.effectiveFrontier(), 8.0);
    }
    ScopedTunables off({{"QUILLMERE_WHITE_FROM_GRID", "0"}});
    EXPECT_FALSE(TranscriptChunk::paintFromGrid());
    EXPECT_EQ(both.effectiveFrontier(), 10.0);
    EXPECT_FALSE(chunk("hello", 12.0, std::nullopt, std::nullopt, std::nullopt).effectiveFrontier());
}

TEST(TranscriptChunk, provisionalTailStartsAfterTheSettledPrefix) {
    ScopedTunables env({{"QUILLMERE_WHITE_FROM_GRID", std::nullopt}});
    const std::string twenty = "abcdefghij klmnopqrs";  // 20 characters
    struct Case {
        TranscriptChunk in;
        std::optional<std::int64_t> provisionalFrom;
        bool gridCleared;
    };
    const std::vector<Case> cases{
        {chunk("hello world", 12.5, 10.0, std::nullopt, std::nullopt), 0, false},
        {chunk(twenty, 12.5, 10.0, 9.0, 0), 0, true},
        {chunk(twenty, 12.5, 10.0, 9.0, 11), 12, true},
        {chunk(twenty, 12.5, 10.0, 9.0, 19), 20, true},
        {chunk(twenty, 12.5, 10.0, 9.0, 20), std::nullopt, false},
        // Ending exactly at the frontier leaves no provisional tail.
        {chunk(twenty, 10.0, 10.0, std::nullopt, std::nullopt), std::nullopt, false},
        {chunk("ünïcødé wörds", 12.5, 10.0, std::nullopt, 7), 8, false},
    };
    for (const auto& c : cases) {
        const auto marked = c.in.markingProvisionalTail();
        EXPECT_EQ(marked.provisionalFromChar, c.provisionalFrom) << c.in.text;
        EXPECT_EQ(!marked.committedGridAfter.has_value(), c.gridCleared || !c.in.committedGridAfter) << c.in.text;
    }
    auto alreadyMarked = chunk(twenty, 12.5, 10.0, 9.0, 11);
    alreadyMarked.provisionalFromChar = 3;
    EXPECT_EQ(alreadyMarked.markingProvisionalTail().provisionalFromChar, 3);
}

TEST(MeetingAudioSource, rawValuesAreExact) {
    EXPECT_FALSE(fromRawValue<MeetingAudioSource>("microphone"));
    EXPECT_EQ(parseJson("\"sys\"").get<MeetingAudioSource>(), MeetingAudioSource::system);
    EXPECT_THROW(parseJson("\"system\"").get<MeetingAudioSource>(), std::invalid_argument);
}

TEST(MeetingWorkerError, describesEachCase) {
    const std::vector<std::pair<MeetingWorkerError, std::string>> cases{
        {MeetingWorkerError::processingFailed("boom"), "Processing failed: boom"},
        {MeetingWorkerError::voiceProcessingFailed("no echo model"), "Voice processing (AEC) failed: no echo model"},
        {MeetingWorkerError::modelLoadingFailed("missing"), "Model loading failed: missing"},
        {MeetingWorkerError::asrWorkerNotInitialized(MeetingAudioSource::microphone),
         "ASR worker not initialized for mic audio"},
        {MeetingWorkerError::asrProcessingFailed(MeetingAudioSource::system, "decoder stalled"),
         "ASR processing failed for sys: decoder stalled"},
        {MeetingWorkerError::wavFileCreationFailed(), "Failed to create WAV file"},
        {MeetingWorkerError::workerDeallocated(), "Worker was deallocated during processing"},
        {MeetingWorkerError::modelsNotReady(), "ASR models not loaded"},
        {MeetingWorkerError::modelLoadingTimeout(), "Model loading timed out"},
    };
    for (const auto& [error, description] : cases) EXPECT_EQ(error.errorDescription(), description);
    try {
        throw MeetingWorkerError::asrProcessingFailed(MeetingAudioSource::system, "x");
    } catch (const std::exception& error) {
        EXPECT_STREQ(error.what(), "ASR processing failed for sys: x");
    }
}

}  // namespace
}  // namespace quillmere
