#pragma once

#include "Platform/ModelRuntime/Model.hpp"
#include "Sonwright/ASR/AsrModels.hpp"
#include "Sonwright/Shared/AudioSampleSource.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Tiny transducer networks for tests, registered in the runtime's architecture registry and
// written to model folders in a temporary place. They follow the feature names, shapes and
// element types of the real model files, and decide deterministically:
//
// - The encoder output's hidden features of a frame carry a *plan*: feature 0 the number k of
//   tokens to emit at the frame, feature 1 the duration class of the blank the joint answers
//   once the plan is used up, then per token three features: id, duration class, probability.
// - The prediction network ("test.tdt.decoder") puts the fed token in projection element 0 and
//   counts its steps in element 1 of the projection and of h_out (c_out counts too), so tests
//   can watch the state.
// - The joint ("test.tdt.joint") reads the last fed token from the projection: when it is the
//   plan's token i it answers token i + 1, otherwise token 0; past the plan it answers blank.
//   With top-K it also answers ids token, token + 1, ... with logits 3, 2, 1, ...
// - The front end turns audio into plans: every block of 1280 equal samples of amplitude a is
//   one frame; a below 0.01 is silence, otherwise the frame emits token round((a - 0.05) * 1e4)
//   with duration class 1 and probability 0.9 (see speechAudio()).
namespace sonwright::testing {

inline constexpr std::int64_t kBlank = 8192;
inline constexpr std::int64_t kSamplesPerFrame = 1280;

void registerTransducerTestArchitectures();

struct PlannedToken {
    std::int64_t id = 0;
    std::int64_t durationClass = 1;
    float probability = 0.9f;
};

struct FramePlan {
    std::vector<PlannedToken> tokens;
    std::int64_t blankDurationClass = 1;
};

// An encoder output [1, hidden, frames] (or [1, frames, hidden] when `timeMajor`) carrying the plans.
quillmere::runtime::Tensor planTensor(const std::vector<FramePlan>& frames, std::int64_t hidden = 1024,
                                      bool timeMajor = false);

struct JointOptions {
    std::int64_t hidden = 1024;
    std::int64_t topK = 0;             // 0: no top-K outputs
    std::int64_t topKLogitCount = -1;  // logits written (default: topK)
    bool omitTopKLogits = false;       // declare only "top_k_ids"
    std::int64_t tokenIdElements = 1;  // 2 makes a malformed "token_id"
    bool probabilityNaN = false;       // answer NaN probabilities
    std::int64_t blank = kBlank;       // the id answered for blank
};

void writeJoint(const std::filesystem::path& folder, const JointOptions& options = {});
void writeDecoder(const std::filesystem::path& folder, std::int64_t layers = 2);
// The front end. Fused: outputs "encoder" and "encoder_length" itself; split: outputs "mel"
// [1, 1, frames] and "mel_length", which the encoder turns into plans.
void writePreprocessor(const std::filesystem::path& folder, bool fused, std::int64_t hidden = 1024);
// The split encoder; with `needsAudioLength` it also takes "audio_length" from the front end's
// input, and with `extraInput` an input nobody provides.
void writeEncoder(const std::filesystem::path& folder, std::int64_t hidden = 1024, bool needsAudioLength = false,
                  const std::string& extraInput = "");

std::shared_ptr<quillmere::runtime::Model> load(const std::filesystem::path& folder);

// Holds every front-end run at its start while closed, so a test can watch chunks being
// dispatched. Open by default; waits are on conditions, never on time.
namespace FrontEndGate {
void close();
void open();
void releaseOne();
std::size_t waiting();
// Returns once `count` runs have reached the gate since it was closed.
void waitForArrivals(std::size_t count);
}  // namespace FrontEndGate

// A sample source over samples that records every read (offset, count) and can fail the n-th.
class RecordingSampleSource final : public AudioSampleSource {
public:
    explicit RecordingSampleSource(std::vector<float> samples,
                                   std::optional<std::size_t> failReadLongerThan = std::nullopt,
                                   std::size_t failAtLongRead = 0);
    std::ptrdiff_t sampleCount() const override;
    void copySamples(float* destination, std::ptrdiff_t offset, std::ptrdiff_t count) const override;
    std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>> reads() const;
    // Reads longer than 100000 samples: the chunk windows.
    std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>> windowReads() const;

private:
    ArrayAudioSampleSource samples_;
    std::optional<std::size_t> failLongerThan_;
    std::size_t failAt_;
    mutable std::mutex mutex_;
    mutable std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>> reads_;
};

// Joint and prediction-network runs of the test networks so far in this process.
std::int64_t jointPredictions();
std::int64_t decoderPredictions();
// The thread budget the split encoder ran its last prediction with.
int lastEncoderThreads();

// Audio the front end reads: one 1280-sample block per entry, 0 for silence, otherwise the
// token the block emits.
std::vector<float> speechAudio(const std::vector<std::int64_t>& blockTokens);
float amplitudeForToken(std::int64_t token);

// A complete model set of the version in its repository folder: front end, encoder (of the
// precision), decoder, joint (answering the version's blank) and the vocabulary file.
void writeModelSet(const std::filesystem::path& repositoryFolder, AsrModelVersion version,
                   ParakeetEncoderPrecision precision = ParakeetEncoderPrecision::int8,
                   const Vocabulary& vocabulary = {});
// The set loaded straight from the folder, without the hub.
AsrModels loadModelSet(const std::filesystem::path& repositoryFolder, AsrModelVersion version,
                       ParakeetEncoderPrecision precision = ParakeetEncoderPrecision::int8);
// The vocabulary as the object form of the vocabulary file.
std::string vocabularyJson(const Vocabulary& vocabulary);

// A vocabulary with `count` ids, each "▁w<id>" (word start) unless listed in `pieces`.
Vocabulary vocabulary(std::int64_t count, const std::map<std::int64_t, std::string>& pieces = {});

}  // namespace sonwright::testing
