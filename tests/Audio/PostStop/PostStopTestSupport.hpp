#pragma once

#include "Audio/ChunkEmbeddingCache.hpp"
#include "Audio/PostStop/PostStopServices.hpp"
#include "Audio/Streaming/SeamRepairCoordinator.hpp"
#include "Core/LogSink.hpp"
#include "Platform/Media/AudioFileWriter.hpp"
#include "Utilities/DevLogger.hpp"
#include "support/TempDirFixture.hpp"

#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::testing {

// Every line the loggers write while it lives, debug lines included.
class PostStopLog : public LogOutput {
public:
    struct Line {
        LogLevel level;
        std::string category;
        std::string message;
    };

    PostStopLog() : override_(switches(), *this) {}

    void systemLog(LogLevel level, const std::string& category, const std::string& message, bool) override {
        std::lock_guard lock(mutex_);
        lines_.push_back({level, category, message});
    }
    void mirror(const std::string&) override {}
    void file(const std::string&, const char*, const std::string&) override {}
    bool hasFile() const override { return false; }

    std::vector<Line> matching(const std::string& needle) const {
        std::lock_guard lock(mutex_);
        std::vector<Line> out;
        for (const auto& line : lines_)
            if (line.message.find(needle) != std::string::npos) out.push_back(line);
        return out;
    }
    std::size_t count(const std::string& needle) const { return matching(needle).size(); }
    std::string first(const std::string& needle) const {
        const auto found = matching(needle);
        return found.empty() ? std::string() : found.front().message;
    }

private:
    static LogSwitches switches() {
        LogSwitches s;
        s.development = true;
        return s;
    }
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
    Log::ScopedOverride override_;
};

inline std::vector<float> tone(double seconds, double amplitude = 0.3, double frequency = 220) {
    const auto frames = static_cast<std::size_t>(seconds * 16000);
    std::vector<float> out(frames);
    for (std::size_t i = 0; i < frames; ++i)
        out[i] = static_cast<float>(amplitude * std::sin(2 * std::numbers::pi * frequency * double(i) / 16000));
    return out;
}

inline std::vector<float> silence(double seconds) {
    return std::vector<float>(static_cast<std::size_t>(seconds * 16000));
}

inline std::vector<float> joined(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A 16 kHz mono 32-bit float WAV file.
inline std::filesystem::path writeWav(const std::filesystem::path& path, const std::vector<float>& samples) {
    media::writeAudioFile(path, samples.data(), samples.size(), 16000, 1, media::AudioFileFormat::wavFloat32);
    return path;
}

inline sonwright::ChunkEmbedding chunk(std::int64_t index, double start, std::int64_t speaker = 0,
                                       std::vector<float> embedding = {1, 0, 0}) {
    sonwright::ChunkEmbedding c;
    c.chunkIndex = index;
    c.speakerIndex = speaker;
    c.startTimeSeconds = start;
    c.endTimeSeconds = start + 10;
    c.embedding256 = std::move(embedding);
    return c;
}

// Chunks every 1.6 s from `origin`, one speaker, with a weight matrix each.
inline PostStopServices::PreClusteringResult chunkResult(std::int64_t chunks, double origin = 0) {
    PostStopServices::PreClusteringResult r;
    r.segmentation.numChunks = chunks;
    for (std::int64_t k = 0; k < chunks; ++k) {
        r.chunkEmbeddings.push_back(chunk(k, origin + 1.6 * double(k)));
        r.segmentation.chunkOffsets.push_back(origin + 1.6 * double(k));
        r.segmentation.speakerWeights.push_back({{0.5F, 0.5F}});
    }
    return r;
}

class FakeVad : public VadManager {
public:
    std::atomic<int> calls{0};
    bool fail = false;
    std::vector<float> process(const std::vector<float>& samples) override {
        ++calls;
        if (fail) throw std::runtime_error("vad broke");
        return std::vector<float>((samples.size() + 4095) / 4096, 0.9F);
    }
};

class FakeChunkCache : public ChunkEmbeddingCache {
public:
    std::map<MeetingAudioSource, Stats> statsByChannel;
    bool isDisabled = false;
    bool canAssemble = true;
    mutable std::atomic<int> assembleCalls{0};
    std::optional<CommittedSlice> lastTail;

    std::optional<Stats> stats(MeetingAudioSource channel) const override {
        const auto found = statsByChannel.find(channel);
        if (found == statsByChannel.end()) return std::nullopt;
        return found->second;
    }
    bool disabled() const override { return isDisabled; }
    std::optional<PostStopServices::PreClusteringResult> assemble(MeetingAudioSource channel,
                                                                  const CommittedSlice& tail) override {
        ++assembleCalls;
        lastTail = tail;
        if (!canAssemble) return std::nullopt;
        auto result = chunkResult(stats(channel)->committedWindowCount);
        for (const auto& c : tail.chunkEmbeddings) result.chunkEmbeddings.push_back(c);
        return result;
    }
};

// Word assembly that makes one word of every token, installed while it lives.
class ScopedWordAssembly {
public:
    ScopedWordAssembly() {
        VoicedHoleServices s = VoicedHoleServices::standIns();
        s.assembleWords = [](const std::vector<TokenTiming>& tokens) {
            std::vector<TranscriptionWord> words;
            for (const auto& t : tokens) words.push_back({t.token, t.startTime, t.endTime, t.confidence});
            return words;
        };
        VoicedHoleServices::install(std::move(s));
    }
    ~ScopedWordAssembly() { VoicedHoleServices::install(VoicedHoleServices::standIns()); }
    ScopedWordAssembly(const ScopedWordAssembly&) = delete;
    ScopedWordAssembly& operator=(const ScopedWordAssembly&) = delete;
};

// Services whose models and extractions are fakes that record what they were asked.
struct FakeServices {
    std::shared_ptr<FakeVad> vad = std::make_shared<FakeVad>();
    std::atomic<int> fromSamples{0}, fromSource{0}, fromFile{0}, transcriptions{0};
    std::vector<std::int64_t> sampleCounts;
    std::mutex mutex;

    PostStopServices make() {
        auto s = PostStopServices::standIns();
        s.getAsrModels = [](const std::stop_token&) { return std::make_shared<const sonwright::AsrModels>(); };
        s.getVadManager = [this] { return std::shared_ptr<VadManager>(vad); };
        s.makeFreshOfflineDiarizerModelPair = [](const std::stop_token&) { return PostStopServices::ModelPair{}; };
        s.extractChunksFromSamples = [this](std::vector<float> samples, const PostStopServices::DiarizerModels&,
                                            const std::stop_token&) {
            ++fromSamples;
            std::lock_guard lock(mutex);
            sampleCounts.push_back(static_cast<std::int64_t>(samples.size()));
            return chunkResult(std::max<std::int64_t>(1, static_cast<std::int64_t>(samples.size()) / 25600));
        };
        s.extractChunksFromSource = [this](std::shared_ptr<const ChannelAudioSource> source,
                                           const PostStopServices::DiarizerModels&, const std::stop_token&) {
            ++fromSource;
            return chunkResult(std::max<std::int64_t>(1, source->count() / 25600));
        };
        s.extractChunksFromFile = [this](const std::filesystem::path&, const PostStopServices::DiarizerModels&,
                                         const std::stop_token&) {
            ++fromFile;
            return chunkResult(2);
        };
        s.transcribeFile = [this](const sonwright::AsrModels&, const sonwright::ASRConfig&, std::int64_t,
                                  const std::filesystem::path&, const std::stop_token&) {
            ++transcriptions;
            sonwright::ASRResult r;
            r.text = "batch";
            r.tokenTimings = std::vector<sonwright::TokenTiming>{{"\u2581batch", 1, 0.5, 0.9, 0.9F}};
            return r;
        };
        return s;
    }
};

}  // namespace quillmere::testing
