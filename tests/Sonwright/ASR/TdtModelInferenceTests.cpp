#include "Sonwright/ASR/ASRError.hpp"
#include "Sonwright/ASR/EncoderFrameView.hpp"
#include "Sonwright/ASR/LogitsArgmax.hpp"
#include "Sonwright/ASR/TdtModelInference.hpp"
#include "Sonwright/Shared/ANEMemoryUtils.hpp"

#include "Sonwright/support/TransducerTestModels.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

using namespace sonwright;
using namespace sonwright::testing;
using quillmere::runtime::DataType;
using quillmere::runtime::Shape;
using quillmere::runtime::Tensor;

namespace {

template <class F>
std::string failure(F&& f) {
    try {
        f();
    } catch (const ASRError& e) {
        EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed);
        return e.what();
    }
    return "(no error)";
}

std::string asr(const std::string& message) { return "ASR processing failed: " + message; }

Tensor sequential(Shape shape) {
    Tensor t = Tensor::allocate(std::move(shape), DataType::float32);
    float* p = static_cast<float*>(t.data());
    for (std::int64_t i = 0; i < t.count(); ++i) p[i] = static_cast<float>(i);
    return t;
}

TEST(EncoderFrameView, FindsTheLayoutFromTheHiddenSize) {
    const Tensor hiddenMajor = sequential({1, 1024, 188});
    const Tensor timeMajor = hiddenMajor.permuted({0, 2, 1}).clone();  // same values, [1, 188, 1024]
    EncoderFrameView a(hiddenMajor, 500, 1024), b(timeMajor, 500, 1024);
    EXPECT_EQ(a.hiddenAxis, 1);
    EXPECT_EQ(a.timeAxis, 2);
    EXPECT_EQ(b.hiddenAxis, 2);
    EXPECT_EQ(a.count, 188);
    EXPECT_EQ(EncoderFrameView(hiddenMajor, 40, 1024).count, 40);

    std::vector<float> fromA(1024 * 16), fromB(1024);
    a.copyFrame(187, fromA.data(), 16);  // strided destination, as the aligned step buffer is
    b.copyFrame(187, fromB.data(), 1);
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(fromA[static_cast<std::size_t>(i) * 16], fromB[i]) << i;
    EXPECT_EQ(fromB[3], 3 * 188 + 187);

    EXPECT_EQ(failure([&] { a.copyFrame(188, fromB.data(), 1); }), asr("Encoder frame index out of range: 188"));
    EXPECT_EQ(failure([&] { a.copyFrame(-1, fromB.data(), 1); }), asr("Encoder frame index out of range: -1"));
    EXPECT_EQ(failure([&] { a.copyFrame(0, fromB.data(), std::int64_t{1} << 40); }),
              asr("Destination stride exceeds supported range"));
}

TEST(EncoderFrameView, RejectsOutputsItCannotRead) {
    struct Case {
        Tensor tensor;
        std::int64_t valid;
        std::string message;
    };
    const std::vector<Case> cases{
        {sequential({1, 1024}), 10, "Invalid encoder output shape: [1, 1024]"},
        {sequential({2, 1024, 3}), 10, "Unsupported batch dimension: 2"},
        {sequential({1, 512, 3}), 10, "Encoder hidden size mismatch: [1, 512, 3], expected 1024"},
        {sequential({1, 1024, 3}), 0, "Encoder output has no frames"},
        {Tensor::allocate({1, 1024, 3}, DataType::float16), 3, "Unsupported encoder output type: float16"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure([&] { EncoderFrameView(c.tensor, c.valid, 1024); }), asr(c.message));

    // A time stride below zero never reaches the view: the runtime refuses such a tensor, so
    // every frame the view reads lies at or after the data pointer.
    std::vector<float> storage(1024 * 4);
    EXPECT_THROW(Tensor::borrow(storage.data() + 1024 * 3, {1, 1024, 4}, DataType::float32, {4096, 1, -1024}),
                 quillmere::runtime::RuntimeError);
}

TEST(TdtModelInference, NormalizesEitherProjectionLayoutIntoTheStepBuffer) {
    TdtModelInference inference;
    const Tensor rowMajor = sequential({1, 1, 640});
    const Tensor columnMajor = sequential({1, 640, 1});
    const Tensor a = inference.normalizeDecoderProjection(rowMajor);
    const Tensor destination = ANEMemoryUtils::createAlignedArray({1, 640, 1}, DataType::float32, true);
    const Tensor b = inference.normalizeDecoderProjection(columnMajor, destination);
    EXPECT_TRUE(b.sharesStorageWith(destination));
    EXPECT_EQ(destination.stride(1), 16);
    EXPECT_EQ(a.toFloats(), b.toFloats());
    EXPECT_EQ(b.toFloats()[639], 639.0f);

    const std::vector<std::pair<Tensor, std::string>> cases{
        {sequential({640}), "Invalid decoder projection rank: [640]"},
        {sequential({2, 640, 1}), "Unsupported decoder batch dimension: 2"},
        {Tensor::allocate({1, 640, 1}, DataType::float16), "Unsupported decoder projection type: float16"},
        {sequential({1, 320, 2}), "Decoder projection hidden size mismatch: [1, 320, 2]"},
        {sequential({1, 2, 640}), "Decoder projection time axis must be 1: [1, 2, 640]"},
    };
    for (const auto& [tensor, message] : cases) {
        EXPECT_EQ(failure([&] { inference.normalizeDecoderProjection(tensor); }), asr(message));
    }
    EXPECT_EQ(failure([&] {
                  inference.normalizeDecoderProjection(columnMajor, sequential({1, 640, 2}));
              }),
              asr("Prepared decoder step shape mismatch: 1x640x2"));
}

class JointStep : public ::testing::Test {
protected:
    TdtJointDecision run(const JointOptions& options, bool needsTopK) {
        const auto folder = dir / ("Joint" + std::to_string(counter++) + ".mlmodelc");
        writeJoint(folder, options);
        auto joint = load(folder);
        const Tensor encoderStep = ANEMemoryUtils::createAlignedArray({1, 1024, 1}, DataType::float32, true);
        const Tensor decoderStep = ANEMemoryUtils::createAlignedArray({1, 640, 1}, DataType::float32, true);
        ReusableJointInputProvider provider(encoderStep, decoderStep);
        const Tensor id = ANEMemoryUtils::createAlignedArray({1, 1, options.tokenIdElements}, DataType::int32, true);
        const Tensor prob = ANEMemoryUtils::createAlignedArray({1, 1, 1}, DataType::float32, true);
        const Tensor duration = ANEMemoryUtils::createAlignedArray({1, 1, 1}, DataType::int32, true);
        EncoderFrameView frames(planTensor({{}, {{{42, 2, 0.75f}}}}), 2, 1024);
        return inference.runJointPrepared(frames, 1, decoderStep, *joint, encoderStep,
                                          static_cast<float*>(encoderStep.data()), encoderStep.stride(1), provider, id,
                                          prob, duration, needsTopK);
    }

    quillmere::testing::TempDir dir;
    TdtModelInference inference;
    int counter = 0;
};

TEST_F(JointStep, ReadsTheDecisionFromItsBackings) {
    auto decision = run({.topK = 3}, false);
    EXPECT_EQ(decision.token, 42);
    EXPECT_EQ(decision.durationBin, 2);
    EXPECT_EQ(decision.probability, 0.75f);
    EXPECT_FALSE(decision.topKIds);  // produced by the model but not asked for

    decision = run({.topK = 3}, true);
    EXPECT_EQ(decision.topKIds, (std::vector<std::int64_t>{42, 43, 44}));
    EXPECT_EQ(decision.topKLogits, (std::vector<float>{3, 2, 1}));
    EXPECT_EQ(inference.predictionOptions.outputBackings.size(), 3u);
}

TEST_F(JointStep, RejectsMalformedOutputs) {
    EXPECT_EQ(failure([&] { run({.tokenIdElements = 2}, false); }),
              asr("Joint decision returned unexpected tensor shapes"));
    EXPECT_EQ(failure([&] { run({.topK = 2, .omitTopKLogits = true}, true); }),
              asr("Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)"));
    EXPECT_EQ(failure([&] { run({.topK = 5, .topKLogitCount = 4}, true); }),
              asr("Joint decision top-K length mismatch: 5 vs 4"));

    quillmere::runtime::FeatureMap output{{"ids", Tensor::allocate({1, 1, 2}, DataType::float32)}};
    EXPECT_EQ(failure([&] { TdtModelInference::extractInt32Array(output, "ids"); }),
              asr("Expected Int32 for ids, got 65568"));
    EXPECT_FALSE(TdtModelInference::extractFloat32Array(output, "missing"));
}

TEST(LogitsArgmax, HalfPrecisionMatchesSinglePrecision) {
    const std::vector<float> values{0.5f, 2.0f, 2.0f, -1.0f, 7.0f, 1.0f, 0.0f, 0.25f, -3.0f};
    const Tensor single = Tensor::fromValues<float>({1, 3, 3}, values);
    const Tensor half = single.converted(DataType::float16);
    EXPECT_EQ(LogitsArgmax::argmaxPerFrame(single, 3), (std::vector<std::int64_t>{1, 1, 1}));
    EXPECT_EQ(LogitsArgmax::argmaxPerFrame(half, 3), LogitsArgmax::argmaxPerFrame(single, 3));
    EXPECT_EQ(LogitsArgmax::argmaxPerFrame(single, 2), (std::vector<std::int64_t>{1, 1}));
    EXPECT_TRUE(LogitsArgmax::argmaxPerFrame(single, 0).empty());
}

}  // namespace
