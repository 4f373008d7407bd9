// Storing and reading back many meetings with their transcripts, and searching them.

#include "Database/DatabaseManager.hpp"
#include "Database/Records/MeetingContentRecords.hpp"
#include "Database/Records/MeetingRecord.hpp"

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

using namespace quillmere;
namespace fs = std::filesystem;

namespace {

constexpr int kMeetings = 10000;
constexpr int kSegmentsPerMeeting = 20;

std::string idFor(int kind, int n) { return fmt::format("{:08X}-0000-4000-8000-{:012X}", kind, n); }

const char* kWords[] = {"budget",   "roadmap",  "hiring",    "launch",  "design",   "review",   "customer", "pricing",
                        "deadline", "security", "migration", "metrics", "planning", "feedback", "release"};

struct Fixture {
    fs::path folder;
    std::unique_ptr<DatabasePool> pool;

    Fixture() {
        char pattern[] = "/tmp/quillmere-bench-XXXXXX";
        folder = ::mkdtemp(pattern);
        pool = DatabasePool::open(folder / "quillmere.db", DatabaseManager::poolConfiguration());
        DatabaseManager::makeMigrator().migrate(*pool);
    }
    ~Fixture() {
        pool.reset();
        fs::remove_all(folder);
    }

    // Writes every meeting with its speaker and segments, 100 meetings per transaction, and
    // rebuilds each meeting's full-text row as the recording code does.
    void insertAll(bool rebuildFullText = true, int meetings = kMeetings) {
        for (int batch = 0; batch < meetings; batch += 100) {
            pool->write([&](Connection& db) {
                for (int m = batch; m < batch + 100; ++m) {
                    MeetingRecord meeting;
                    meeting.id = idFor(1, m);
                    meeting.title = fmt::format("Meeting {} about {}", m, kWords[m % 15]);
                    meeting.startTime = 1.7e9 + m * 3600.0;
                    meeting.summaryData =
                        fmt::format(R"({{"summary":"We discussed {} and {}"}})", kWords[m % 15], kWords[(m + 3) % 15]);
                    insertRecord(db, meeting);
                    MeetingSpeakerRecord speaker{idFor(2, m), meeting.id,   "Host", std::nullopt,
                                                 "Speaker_1", std::nullopt, 0,      0};
                    insertRecord(db, speaker);
                    for (int s = 0; s < kSegmentsPerMeeting; ++s) {
                        MeetingSegmentRecord segment;
                        segment.id = idFor(3, m * kSegmentsPerMeeting + s);
                        segment.meetingId = meeting.id;
                        segment.ordinal = s;
                        segment.startTime = s * 5.0;
                        segment.endTime = s * 5.0 + 4.5;
                        segment.meetingSpeakerId = speaker.id;
                        segment.text = fmt::format("we should talk about the {} and the {} next week",
                                                   kWords[(m + s) % 15], kWords[(m * 7 + s) % 15]);
                        segment.audioSource = "mic";
                        insertRecord(db, segment);
                    }
                    if (rebuildFullText) DatabaseManager::rebuildMeetingFTS(meeting.id, db);
                }
            });
        }
    }
};

Fixture& filled() {
    static Fixture* f = [] {
        auto* fixture = new Fixture();
        fixture->insertAll();
        return fixture;
    }();
    return *f;
}

// Items per second is the insert rate over a library growing to `meetings`: with the rebuild's
// cost proportional to one meeting, it holds from 1,000 to 10,000 meetings.
void BM_InsertMeetingsWithSegments(benchmark::State& state) {
    const int meetings = static_cast<int>(state.range(1));
    for (auto _ : state) {
        state.PauseTiming();
        auto f = std::make_unique<Fixture>();
        state.ResumeTiming();
        f->insertAll(state.range(0) != 0, meetings);
        state.PauseTiming();
        f.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * meetings);
}
// rebuild 1: with the per-meeting full-text rebuild; 0: rows only.
BENCHMARK(BM_InsertMeetingsWithSegments)
    ->ArgsProduct({{1, 0}, {1000, kMeetings}})
    ->ArgNames({"rebuild", "meetings"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(5);

void BM_FetchMeetingsWithSegments(benchmark::State& state) {
    auto& f = filled();
    for (auto _ : state) {
        auto count = f.pool->read([](Connection& db) {
            auto meetings = fetchAllRecords<MeetingRecord>(db, "ORDER BY start_time DESC");
            auto segments = fetchAllRecords<MeetingSegmentRecord>(db, "ORDER BY meeting_id, ordinal");
            return meetings.size() + segments.size();
        });
        benchmark::DoNotOptimize(count);
    }
    state.SetItemsProcessed(state.iterations() * kMeetings);
}
BENCHMARK(BM_FetchMeetingsWithSegments)->Unit(benchmark::kMillisecond);

void BM_FetchOneMeetingsSegments(benchmark::State& state) {
    auto& f = filled();
    int m = 0;
    for (auto _ : state) {
        auto segments = f.pool->read([&](Connection& db) {
            return fetchAllRecords<MeetingSegmentRecord>(db, "WHERE meeting_id = ? ORDER BY ordinal",
                                                         {idFor(1, m++ % kMeetings)});
        });
        benchmark::DoNotOptimize(segments);
    }
}
BENCHMARK(BM_FetchOneMeetingsSegments)->Unit(benchmark::kMicrosecond);

void BM_FullTextQuery(benchmark::State& state) {
    auto& f = filled();
    std::size_t hits = 0;
    for (auto _ : state) {
        hits = f.pool->read([](Connection& db) {
            return db
                .fetchTexts(
                    "SELECT meeting_id FROM meeting_content_fts WHERE meeting_content_fts MATCH ? ORDER BY rank "
                    "LIMIT 50",
                    {"budget AND roadmap"})
                .size();
        });
    }
    state.counters["hits"] = static_cast<double>(hits);
}
BENCHMARK(BM_FullTextQuery)->Unit(benchmark::kMicrosecond);

}  // namespace
