#pragma once

#include "Audio/DictationServices.hpp"
#include "Audio/ModelsManagerPort.hpp"
#include "Core/Cancellation.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

namespace quillmere::testing {

// A recognition worker that records what it was fed and answers with a prepared result. Its
// feeding can be held until the test opens the gate.
class FakeStreamingAsrWorker final : public StreamingAsrWorkerPort {
public:
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::vector<float>> fed;
    StreamingAsrResult result;
    std::optional<std::vector<float>> vad;
    bool gateOpen = true;
    bool failFeeds = false;
    bool failFinalize = false;
    bool failReset = false;
    int resets = 0;

    void feedAudio(const std::vector<float>& samples) override {
        std::unique_lock lock(mutex);
        fed.push_back(samples);
        changed.notify_all();
        changed.wait(lock, [&] { return gateOpen; });
        if (failFeeds) throw std::runtime_error("decoder broke");
    }
    StreamingAsrResult finalize(bool) override {
        std::lock_guard lock(mutex);
        if (failFinalize) throw std::runtime_error("finalize broke");
        return result;
    }
    void reset() override {
        std::lock_guard lock(mutex);
        ++resets;
        if (failReset) throw std::runtime_error("reset broke");
    }
    std::optional<std::string> failureKind;
    std::optional<std::string> finalizeFailureKind() const override {
        std::lock_guard lock(mutex);
        return failureKind;
    }
    std::optional<std::vector<float>> getVadProbabilities() override {
        std::lock_guard lock(mutex);
        return vad;
    }
    void open() {
        std::lock_guard lock(mutex);
        gateOpen = true;
        changed.notify_all();
    }
    bool waitFed(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(30), [&] { return fed.size() >= count; });
    }
    std::size_t fedCount() {
        std::lock_guard lock(mutex);
        return fed.size();
    }
};

class FakeVadManager final : public VadManager {
public:
    std::vector<float> probabilities;
    bool fails = false;
    std::vector<float> process(const std::vector<float>&) override {
        if (fails) throw std::runtime_error("vad model missing");
        return probabilities;
    }
};

class FakeModelsManager final : public ModelsManagerPort {
public:
    std::shared_ptr<FakeStreamingAsrWorker> worker = std::make_shared<FakeStreamingAsrWorker>();
    std::shared_ptr<FakeVadManager> vad = std::make_shared<FakeVadManager>();
    bool failCreate = false;
    int created = 0;
    std::shared_ptr<StreamingAsrWorkerPort> createStreamingAsrWorker(sonwright::AudioSource, bool) override {
        ++created;
        if (failCreate) throw std::runtime_error("models missing");
        return worker;
    }
    std::shared_ptr<VadManager> getVadManager() override { return vad; }
    // Waits until the caller's stop token fires, as a load that has not finished yet would.
    bool diarizerLoadWaitsForCancel = false;
    std::atomic<int> diarizerPairLoads{0};
    OfflineDiarizerModelPair makeFreshOfflineDiarizerModelPair(const std::stop_token& stop) override {
        ++diarizerPairLoads;
        if (diarizerLoadWaitsForCancel) {
            std::mutex m;
            std::condition_variable_any cv;
            std::unique_lock lock(m);
            cv.wait(lock, stop, [] { return false; });
            throw CancellationError();
        }
        return {};
    }
};

class FakeDump final : public DictationAudioDump {
public:
    std::vector<float> samples;
    int audioWrites = 0;
    std::vector<std::string> transcripts;
    void append(const std::vector<float>& s) override { samples.insert(samples.end(), s.begin(), s.end()); }
    void writeAudio() override { ++audioWrites; }
    void writeTranscript(const std::string& text) override { transcripts.push_back(text); }
};

// Services whose gap list the test sets; a gap is suppressed when probabilities are given and
// all of them lie below 0.3.
struct FakeTextServices {
    std::vector<WordBoundaryGap> gaps;
    std::shared_ptr<FakeDump> dump;
    DictationServices services() {
        DictationServices s;
        s.normalize = [](const std::string& text) { return text == "two" ? std::string("2") : text; };
        s.collectWordBoundaryGaps = [this](const std::vector<StreamingToken>&, const AsrVocabulary&) { return gaps; };
        s.shouldSuppressGap = [](const WordBoundaryGap&, const std::optional<std::vector<float>>& vad) {
            if (!vad || vad->empty()) return false;
            return *std::max_element(vad->begin(), vad->end()) < 0.3f;
        };
        s.annotateParagraphs = [](const std::string& text, const std::vector<StreamingToken>&, const AsrVocabulary&) {
            return text + "\n\n";
        };
        s.dumpEnabled = [this] { return dump != nullptr; };
        s.makeDump = [this] { return std::static_pointer_cast<DictationAudioDump>(dump); };
        return s;
    }
};

inline WordBoundaryGap gapOfFrames(int frames) {
    WordBoundaryGap gap;
    gap.frameGap = frames;
    gap.timeGap = frames * 0.08;
    return gap;
}

}  // namespace quillmere::testing
