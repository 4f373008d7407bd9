// The prediction and joint networks as the application's decoder runs them: CPU graphs with
// positional argument tables, the recurrent state in two buffer pairs that swap roles after
// every step. A step must allocate nothing once its buffers are bound. This binary links the
// allocation counter, which replaces the global allocation functions, so it holds nothing else.

#include "Platform/ModelRuntime/CompiledGraph.hpp"
#include "Platform/ModelRuntime/Model.hpp"
#include "Sonwright/support/TinyTransducer.hpp"

#include "support/AllocationCounter.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>

namespace sonwright::testing {
namespace {

using namespace quillmere::runtime;

void expectStepsWithoutAllocation(std::optional<WeightPrecision> precision) {
    quillmere::testing::TempDir dir;
    TinyTransducerSpec spec;
    spec.vocabularySize = 100;  // a small table; the step shapes are the real ones
    spec.stepPrecision = precision;
    writeTinyTransducer(dir.path(), spec);
    const std::int64_t blank = spec.vocabularySize;

    GraphContext decoder(CompiledGraph::compile(dir / "Decoder.mlmodelc", true));
    GraphContext joint(CompiledGraph::compile(dir / "JointDecision.mlmodelc", true));
    GraphContext topK(CompiledGraph::compile(dir / "JointDecisionv3.mlmodelc", true));
    ASSERT_EQ(decoder.argumentCount(), 7);
    ASSERT_EQ(joint.argumentCount(), 5);

    std::vector<float> projection(640), hA(1280, 0.0f), cA(1280, 0.0f), hB(1280), cB(1280), frame(1024);
    std::int32_t targetLength = 1, target = static_cast<std::int32_t>(blank), tokenId = 0, duration = 0;
    float tokenProb = 0;
    std::vector<std::int32_t> topIds(64);
    std::vector<float> topLogits(64);
    for (std::size_t i = 0; i < frame.size(); ++i) frame[i] = std::sin(0.1f * static_cast<float>(i));
    auto arg = [](auto& value, std::size_t bytes) { return GraphArgument{&value, bytes}; };
    GraphArgument decoderArgs[7] = {
        {projection.data(), 2560}, {hB.data(), 5120},    {cB.data(), 5120}, {cA.data(), 5120},
        {hA.data(), 5120},         arg(targetLength, 4), arg(target, 4)};
    GraphArgument jointArgs[5] = {
        arg(tokenId, 4), arg(tokenProb, 4), arg(duration, 4), {projection.data(), 2560}, {frame.data(), 4096}};
    // The top-K joint is bound by name.
    std::vector<GraphArgument> topArgs(static_cast<std::size_t>(topK.argumentCount()));
    const std::pair<const char*, GraphArgument> named[] = {{"token_id", arg(tokenId, 4)},
                                                           {"token_prob", arg(tokenProb, 4)},
                                                           {"duration", arg(duration, 4)},
                                                           {"top_k_ids", {topIds.data(), 256}},
                                                           {"top_k_logits", {topLogits.data(), 256}},
                                                           {"decoder_step", {projection.data(), 2560}},
                                                           {"encoder_step", {frame.data(), 4096}}};
    for (const auto& [name, argument] : named) {
        const auto position = topK.graph().position(name);
        ASSERT_TRUE(position) << name;
        topArgs[static_cast<std::size_t>(*position)] = argument;
    }

    std::vector<std::int32_t> tokens;
    tokens.reserve(64);
    auto step = [&] {
        ASSERT_EQ(decoder.execute(decoderArgs), GraphStatus::success) << decoder.lastError();
        std::swap(decoderArgs[1], decoderArgs[4]);
        std::swap(decoderArgs[2], decoderArgs[3]);
        ASSERT_EQ(joint.execute(jointArgs), GraphStatus::success) << joint.lastError();
        const std::int32_t decided = tokenId;
        ASSERT_EQ(topK.execute(topArgs.data()), GraphStatus::success) << topK.lastError();
        ASSERT_EQ(tokenId, decided);
        ASSERT_EQ(topIds[0], decided);
        tokens.push_back(decided);
        target = decided;
        for (float& v : frame) v = -v * 0.9f + 0.05f;
    };
    step();  // binds the buffers
    step();
    long allocations = 0;
    {
        const quillmere::testing::AllocationCount counter;
        for (int i = 0; i < 20; ++i) step();
        allocations = counter.count();
    }
    EXPECT_EQ(allocations, 0);

    // The same steps through the model interface give the same tokens.
    auto decoderModel = Model::load(dir / "Decoder.mlmodelc");
    auto jointModel = Model::load(dir / "JointDecision.mlmodelc");
    Tensor h = Tensor::allocate({2, 1, 640}, DataType::float32), c = Tensor::allocate({2, 1, 640}, DataType::float32);
    PredictionOptions options;
    options.outputBackings = {{"h_out", h}, {"c_out", c}};
    Tensor encoderStep = Tensor::allocate({1, 1024, 1}, DataType::float32);
    for (std::int64_t i = 0; i < 1024; ++i) encoderStep.at<float>({0, i, 0}) = std::sin(0.1f * static_cast<float>(i));
    std::int32_t previous = static_cast<std::int32_t>(blank);
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const auto predicted = decoderModel->predict({{"targets", Tensor::fromValues<std::int32_t>({1, 1}, {previous})},
                                                      {"target_length", Tensor::fromValues<std::int32_t>({1}, {1})},
                                                      {"h_in", h},
                                                      {"c_in", c}},
                                                     options);
        const auto decided =
            jointModel->predict({{"encoder_step", encoderStep}, {"decoder_step", predicted.at("decoder")}});
        previous = decided.at("token_id").at<std::int32_t>({0, 0, 0});
        ASSERT_EQ(previous, tokens[i]) << "step " << i;
        for (std::int64_t j = 0; j < 1024; ++j) {
            float& v = encoderStep.at<float>({0, j, 0});
            v = -v * 0.9f + 0.05f;
        }
    }
}

// Plain steps, and int8 steps, which quantise their inputs into the run's scratch.
TEST(TransducerGraphSteps, DecodeStepsRunWithoutAllocatingAndMatchTheModelInterface) {
    for (const auto precision : {std::optional<WeightPrecision>(), std::optional(WeightPrecision::int8)}) {
        SCOPED_TRACE(precision ? std::string(weightPrecisionName(*precision)) : "as stored");
        expectStepsWithoutAllocation(precision);
    }
}

}  // namespace
}  // namespace sonwright::testing
