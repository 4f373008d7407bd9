// Checks what the runtime allocates where it must allocate little: a graph step once its buffers
// are bound, a weight file being written. This binary links the allocation counter, which
// replaces the global allocation functions, so it holds nothing else.

#include "Platform/ModelRuntime/ArchitectureRegistry.hpp"
#include "Platform/ModelRuntime/CompiledGraph.hpp"
#include "Platform/ModelRuntime/Gguf.hpp"
#include "Platform/ModelRuntime/ModelFolder.hpp"

#include "support/AllocationCounter.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

namespace quillmere::runtime {
namespace {

// y = x + h_in; h_out = y. Written without allocating, as a decoder step would be.
class AccumulatorProgram final : public Program {
public:
    void run(RunContext&, Bindings& bindings) const override {
        const float* x = bindings.input("x").data<float>();
        const float* h = bindings.input("h_in").data<float>();
        float* y = bindings.output("y", shape_).data<float>();
        float* hOut = bindings.output("h_out", shape_).data<float>();
        for (int i = 0; i < 4; ++i) hOut[i] = y[i] = x[i] + h[i];
    }

private:
    const Shape shape_{4};
};

TEST(GraphAllocationTest, SwappedStateBuffersRunWithoutAllocating) {
    ArchitectureRegistry::shared().add("test.accumulator", [](const GgufFile&, const ModelDescription&) {
        return std::make_shared<AccumulatorProgram>();
    });
    testing::TempDir dir;
    const auto folder = dir / "Accumulator.mlmodelc";
    std::filesystem::create_directories(folder);
    ModelDescription description;
    description.architecture = "test.accumulator";
    description.inputs = {{"x", FeatureRole::input, DataType::float32, {4}},
                          {"h_in", FeatureRole::input, DataType::float32, {4}}};
    description.outputs = {{"y", FeatureRole::output, DataType::float32, {4}},
                           {"h_out", FeatureRole::output, DataType::float32, {4}}};
    GgufWriter writer;
    description.writeTo(writer);
    writer.write(modelWeightsPath(folder));

    GraphContext context(CompiledGraph::compile(folder, true));
    float x[4] = {1, 2, 3, 4}, y[4] = {}, stateA[4] = {}, stateB[4] = {};
    GraphArgument args[4] = {{x, sizeof x}, {}, {y, sizeof y}, {}};
    float* buffers[2] = {stateA, stateB};
    auto step = [&](int n) {
        // The state's input and output buffers swap roles every step.
        args[1] = {buffers[n % 2], sizeof stateA};
        args[3] = {buffers[(n + 1) % 2], sizeof stateA};
        return context.execute(args);
    };
    ASSERT_EQ(step(0), GraphStatus::success) << context.lastError();
    ASSERT_EQ(step(1), GraphStatus::success) << context.lastError();
    GraphStatus status = GraphStatus::success;
    long allocations = 0;
    {
        const testing::AllocationCount counter;
        for (int n = 2; n < 12 && status == GraphStatus::success; ++n) status = step(n);
        allocations = counter.count();
    }
    ASSERT_EQ(status, GraphStatus::success) << context.lastError();
    EXPECT_EQ(allocations, 0);
    // Twelve steps accumulated x twelve times.
    EXPECT_EQ(y[0], 12.0f);
    EXPECT_EQ(y[3], 48.0f);
}

TEST(GgufWriterAllocationTest, WritingAFileStreamsItsTensorsInsteadOfBufferingThem) {
    // 16 MB of weights: neither the writer nor the write may hold another copy of them.
    Tensor weights = Tensor::allocate({1024, 4096}, DataType::float32, false);
    float* values = weights.data<float>();
    for (std::int64_t i = 0; i < weights.count(); ++i) values[i] = static_cast<float>(i % 1000);
    testing::TempDir dir;
    std::size_t largest = 0;
    {
        const testing::AllocationCount counter;
        GgufWriter writer;
        writer.setString("general.architecture", "none");
        writer.addTensor("w", weights);
        writer.addTensor("b", weights.slice(0, 0, 3));
        writer.write(dir / "model.gguf");
        largest = counter.largest();
    }
    EXPECT_LT(largest, std::size_t{1} << 20);
    const GgufFile file = GgufFile::open(dir / "model.gguf");
    EXPECT_EQ(file.requireTensor("w").toFloats(), weights.toFloats());
    EXPECT_EQ(file.requireTensor("b").toFloats(), weights.slice(0, 0, 3).toFloats());
}

}  // namespace
}  // namespace quillmere::runtime
