#include "Core/Uuid.hpp"
#include "Models/MeetingFullSnapshot.hpp"
#include "Models/SnapshotPayloadCodec.hpp"

#include <benchmark/benchmark.h>

using namespace quillmere;

namespace {

// A meeting of 5,000 segments from eight speakers, with a few action items, exchanges and notes.
MeetingFullSnapshot largeMeeting() {
    MeetingFullSnapshot s;
    const std::string meetingId = Uuid::random().string();
    s.title = "Quarterly planning";
    s.summaryData = R"({"version":1,"summary":"A long meeting.","generatedAt":700000000})";
    for (int i = 0; i < 8; ++i) {
        s.meetingSpeakers.push_back({Uuid::random().string(), meetingId, "Speaker " + std::to_string(i + 1),
                                     std::nullopt, "S" + std::to_string(i), std::string("diarizer"), 1.7e9, 1.7e9});
    }
    for (int i = 0; i < 5000; ++i) {
        MeetingSegmentRecord r;
        r.id = Uuid::random().string();
        r.meetingId = meetingId;
        r.ordinal = i;
        r.startTime = i * 3.2;
        r.endTime = i * 3.2 + 2.9;
        r.meetingSpeakerId = s.meetingSpeakers[static_cast<std::size_t>(i % 8)].id;
        r.text = "We should revisit the budget for the next quarter before the review, segment " + std::to_string(i);
        r.confidence = 0.87;
        r.audioSource = i % 3 == 0 ? "mic" : "sys";
        r.updatedAt = 1.7e9 + i;
        r.distinctnessMargin = 0.12;
        s.meetingSegments.push_back(std::move(r));
    }
    for (int i = 0; i < 20; ++i) {
        MeetingActionItemRecord a;
        a.id = Uuid::random().string();
        a.meetingId = meetingId;
        a.ordinal = i;
        a.task = "Follow up on item " + std::to_string(i);
        s.meetingActionItems.push_back(std::move(a));
    }
    return s;
}

void BM_SnapshotEncode5000Segments(benchmark::State& state) {
    const auto snapshot = largeMeeting();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto encoded = SnapshotPayloadCodec::encode(snapshot);
        bytes = encoded.payload.size();
        benchmark::DoNotOptimize(encoded);
    }
    state.counters["payload_bytes"] = static_cast<double>(bytes);
    state.counters["json_bytes"] = static_cast<double>(SnapshotPayloadCodec::sortedKeyJson(snapshot).size());
}
BENCHMARK(BM_SnapshotEncode5000Segments)->Unit(benchmark::kMillisecond);

void BM_SnapshotDecode5000Segments(benchmark::State& state) {
    const auto encoded = SnapshotPayloadCodec::encode(largeMeeting());
    for (auto _ : state) {
        auto snapshot = SnapshotPayloadCodec::decode(encoded.payload, encoded.contentHash);
        benchmark::DoNotOptimize(snapshot);
    }
}
BENCHMARK(BM_SnapshotDecode5000Segments)->Unit(benchmark::kMillisecond);

}  // namespace
