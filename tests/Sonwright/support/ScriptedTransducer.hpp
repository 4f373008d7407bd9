#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

// Scripted transducer networks for the tests of decoders that run the joint frame by frame: an
// encoder that replays a stored script as its output, whatever audio it is given, and a joint
// that reads each frame's script from the encoder frame it is handed.
//
// A frame's script lists the tokens the joint answers there. A token with `afterToken` answers
// whenever the last token fed to the prediction network (element 0 of its projection, as
// "test.tdt.decoder" writes it) is that token. The others answer in order: while the last token
// fed is the script's token i, the joint answers token i + 1; any other last token starts at
// token 0; past the last token it answers blank (or, for a cyclic frame, token 0 again). The top-K joint
// answers the frame's listed (id, logit) entries whose `afterToken` is -1 or the last fed token,
// in order, then ids 1000000 + i with logit -infinity. The joint's graph offers the joint's stages
// (frames, prediction, decide) with the same answers, a frame's projection being its script.
namespace sonwright::testing {

struct ScriptedToken {
    std::int64_t id = 0;
    std::int64_t durationClass = 1;
    float probability = 0.9f;
    std::optional<std::int64_t> afterToken;
};

struct ScriptedTopK {
    std::int64_t id = 0;
    float logit = 0;
    std::int64_t afterToken = -1;  // -1: whatever was fed last
};

struct ScriptedFrame {
    std::vector<ScriptedToken> tokens;
    std::int64_t blankDurationClass = 1;
    float blankProbability = 0.95f;
    bool cyclic = false;
    std::vector<ScriptedTopK> topK;
};

struct ScriptedEncoderOptions {
    // The "encoder_length" it reports: the script's frame count unless given; none leaves the output out.
    std::optional<std::int64_t> reportedLength;
    bool omitLength = false;
    std::string outputName = "encoder";
    bool fails = false;  // every prediction throws
};

// An encoder model folder ("mel" [1, 128, frames], "mel_length" in) replaying the script.
void writeScriptedEncoder(const std::filesystem::path& folder, const std::vector<ScriptedFrame>& frames,
                          const ScriptedEncoderOptions& options = {});
// A joint folder with the decoder's argument order; top-K outputs when `topK` > 0.
void writeScriptedJoint(const std::filesystem::path& folder, std::int64_t topK = 0, std::int64_t blank = 8192);
// A decoder's model folder: the real log-mel preprocessor, the counting prediction network of the
// transducer test models and the scripted joints ("JointDecision.mlmodelc" and, unless
// `withTopK` is false, "JointDecisionv3.mlmodelc" with 64 outputs).
void writeScriptedDecoderFolder(const std::filesystem::path& folder, bool withTopK = true);

// The "mel_length" of the scripted encoder's last prediction in this process, and its predictions so far.
std::int64_t scriptedEncoderLastMelLength();
std::int64_t scriptedEncoderPredictions();

}  // namespace sonwright::testing
