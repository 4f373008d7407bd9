#include "Platform/ModelRuntime/ArchitectureRegistry.hpp"
#include "Platform/ModelRuntime/CompiledGraph.hpp"
#include "Platform/ModelRuntime/Gguf.hpp"
#include "Platform/ModelRuntime/Model.hpp"
#include "Platform/ModelRuntime/ModelFolder.hpp"

#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <random>
#include <thread>

namespace quillmere::runtime {
namespace {

// A two-layer reference network 3 -> 4 -> 2 with tanh between the layers.
struct Weights {
    std::vector<float> w0, b0, w1, b1;
};

Weights makeWeights() {
    std::mt19937 random(99);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    Weights w;
    for (int i = 0; i < 12; ++i) w.w0.push_back(dist(random));
    for (int i = 0; i < 4; ++i) w.b0.push_back(dist(random));
    for (int i = 0; i < 8; ++i) w.w1.push_back(dist(random));
    for (int i = 0; i < 2; ++i) w.b1.push_back(dist(random));
    return w;
}

std::vector<float> reference(const Weights& w, const std::vector<float>& x, std::size_t rows) {
    std::vector<float> out;
    for (std::size_t r = 0; r < rows; ++r) {
        double hidden[4];
        for (int j = 0; j < 4; ++j) {
            double s = w.b0[j];
            for (int i = 0; i < 3; ++i) s += w.w0[j * 3 + i] * x[r * 3 + i];
            hidden[j] = std::tanh(s);
        }
        for (int j = 0; j < 2; ++j) {
            double s = w.b1[j];
            for (int i = 0; i < 4; ++i) s += w.w1[j * 4 + i] * hidden[i];
            out.push_back(static_cast<float>(s));
        }
    }
    return out;
}

struct FolderOptions {
    bool stateful = false;
    Shape inputShape{-1, 3};
    DataType outputType = DataType::float32;
    std::vector<std::string> arguments = {};
    std::string architecture = "reference.mlp";
    bool dropSecondBias = false;
};

std::filesystem::path writeModel(const std::filesystem::path& folder, const Weights& w,
                                 const FolderOptions& options = {}) {
    std::filesystem::create_directories(folder);
    ModelDescription description;
    description.architecture = options.architecture;
    description.inputs = {{"input", FeatureRole::input, DataType::float32, options.inputShape}};
    description.outputs = {{"output", FeatureRole::output, options.outputType, {-1, 2}}};
    if (options.stateful) description.states = {{"memory", FeatureRole::state, DataType::float32, {2}}};
    description.arguments = options.arguments;
    GgufWriter writer;
    description.writeTo(writer);
    writer.setUInt32("reference.mlp.layers", 2);
    writer.setString("reference.mlp.activation", "tanh");
    writer.addTensor("layers.0.weight", Tensor::fromValues<float>({4, 3}, std::span<const float>(w.w0)));
    writer.addTensor("layers.0.bias", Tensor::fromValues<float>({4}, std::span<const float>(w.b0)));
    // Stored as float16 on purpose: the architecture widens weights it reads.
    writer.addTensor("layers.1.weight",
                     Tensor::fromValues<float>({2, 4}, std::span<const float>(w.w1)).converted(DataType::float16));
    if (!options.dropSecondBias)
        writer.addTensor("layers.1.bias", Tensor::fromValues<float>({2}, std::span<const float>(w.b1)));
    writer.write(modelWeightsPath(folder));
    return folder;
}

// float16 storage of the second layer's weights.
Weights roundedWeights(Weights w) {
    for (auto& v : w.w1) v = halfToFloat(floatToHalf(v));
    return w;
}

void expectNear(const std::vector<float>& a, const std::vector<float>& b, float tolerance = 1e-5f) {
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t i = 0; i < a.size(); ++i) ASSERT_NEAR(a[i], b[i], tolerance) << i;
}

class ModelInterfaceTest : public ::testing::Test {
protected:
    testing::TempDir dir;
    Weights weights = makeWeights();
    std::vector<float> x = {0.1f, -0.2f, 0.3f, 1.0f, 0.5f, -0.7f, -1.5f, 2.0f, 0.0f};
};

TEST_F(ModelInterfaceTest, LoadsFolderDescribesAndPredicts) {
    const auto folder = writeModel(dir / "Reference.mlmodelc", weights);
    EXPECT_TRUE(modelFolderLooksComplete(folder));
    EXPECT_FALSE(modelFolderLooksComplete(dir / "Nothing.mlmodelc"));
    for (auto units : {ComputeUnits::cpuOnly, ComputeUnits::all}) {
        auto model = Model::load(folder, ModelConfiguration{units});
        EXPECT_EQ(model->description().architecture, "reference.mlp");
        ASSERT_EQ(model->description().inputs.size(), 1u);
        EXPECT_EQ(model->description().inputs[0].shape, (Shape{-1, 3}));
        EXPECT_EQ(model->configuration().effectiveThreads(), units == ComputeUnits::cpuOnly ? 1 : hardwareThreads());

        FeatureMap inputs{{"input", Tensor::fromValues<float>({3, 3}, std::span<const float>(x))}};
        auto outputs = model->predict(inputs);
        ASSERT_EQ(outputs.count("output"), 1u);
        EXPECT_EQ(outputs["output"].shape(), (Shape{3, 2}));
        expectNear(outputs["output"].toFloats(), reference(roundedWeights(weights), x, 3));

        // Flexible rows: one row works as well, and float64 input is converted.
        auto single = model->predict({{"input", Tensor::fromValues<double>({1, 3}, {0.1, -0.2, 0.3})}});
        expectNear(single["output"].toFloats(), reference(roundedWeights(weights), x, 1));
    }
}

TEST_F(ModelInterfaceTest, WritesIntoCallerBackingsAndReadsStridedInputs) {
    auto model = Model::load(writeModel(dir / "Reference.mlmodelc", weights, {.outputType = DataType::float16}));
    // The input is a transposed view of a [3, 3] array.
    Tensor base = Tensor::fromValues<float>({3, 3}, std::span<const float>(x));
    Tensor transposed = base.transposed(0, 1);
    Tensor backingStorage = Tensor::allocate({3, 4}, DataType::float16);
    Tensor backing = backingStorage.view(0, {3, 2}, {4, 1});
    PredictionOptions options;
    options.outputBackings["output"] = backing;
    auto outputs = model->predict({{"input", transposed}}, options);
    EXPECT_TRUE(outputs["output"].sharesStorageWith(backingStorage));
    const auto expected = reference(roundedWeights(weights), transposed.contiguous().toFloats(), 3);
    expectNear(backing.toFloats(), expected, 2e-3f);

    options.outputBackings["output"] = Tensor::allocate({2, 2}, DataType::float16);
    EXPECT_THROW(model->predict({{"input", transposed}}, options), RuntimeError);
}

TEST_F(ModelInterfaceTest, StatefulPredictionCarriesStateBetweenCalls) {
    auto model = Model::load(writeModel(dir / "Stateful.mlmodelc", weights, {.stateful = true}));
    EXPECT_THROW(model->predict({{"input", Tensor::fromValues<float>({1, 3}, {0, 0, 0})}}), RuntimeError);
    auto state = model->makeState();
    const auto plain = reference(roundedWeights(weights), x, 3);
    auto first = model->predict({{"input", Tensor::fromValues<float>({3, 3}, std::span<const float>(x))}}, *state);
    expectNear(first["output"].toFloats(), plain);  // memory starts at zero
    expectNear(state->tensor("memory").toFloats(), {plain[4], plain[5]});
    auto second = model->predict({{"input", Tensor::fromValues<float>({1, 3}, {0.1f, -0.2f, 0.3f})}}, *state);
    expectNear(second["output"].toFloats(), {plain[0] + plain[4], plain[1] + plain[5]});
    state->reset();
    expectNear(state->tensor("memory").toFloats(), {0, 0});
    EXPECT_THROW(Model::load(writeModel(dir / "Plain.mlmodelc", weights))->makeState(), RuntimeError);
}

TEST_F(ModelInterfaceTest, RefusesBadInputsAndBadFolders) {
    auto model = Model::load(writeModel(dir / "Reference.mlmodelc", weights, {.inputShape = {2, 3}}));
    struct Case {
        const char* name;
        FeatureMap inputs;
        RuntimeError::Kind kind;
    };
    const Case cases[] = {
        {"missing", {{"other", Tensor::allocate({2, 3}, DataType::float32)}}, RuntimeError::Kind::missingFeature},
        {"shape", {{"input", Tensor::allocate({3, 3}, DataType::float32)}}, RuntimeError::Kind::featureMismatch},
        {"rank", {{"input", Tensor::allocate({6}, DataType::float32)}}, RuntimeError::Kind::featureMismatch},
        {"type", {{"input", Tensor::allocate({2, 3}, DataType::int32)}}, RuntimeError::Kind::featureMismatch},
    };
    for (const auto& c : cases) {
        try {
            model->predict(c.inputs);
            ADD_FAILURE() << c.name;
        } catch (const RuntimeError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.what();
        }
    }

    struct FolderCase {
        const char* name;
        FolderOptions options;
        RuntimeError::Kind kind;
    };
    const FolderCase folders[] = {
        {"architecture", {.architecture = "nobody.registered"}, RuntimeError::Kind::unknownArchitecture},
        {"tensor", {.dropSecondBias = true}, RuntimeError::Kind::missingTensor},
        {"features", {.inputShape = {-1, 5}}, RuntimeError::Kind::featureMismatch},
        {"arguments", {.arguments = {"input", "ghost"}}, RuntimeError::Kind::malformedFile},
    };
    for (const auto& c : folders) {
        const auto folder = dir / (std::string(c.name) + ".mlmodelc");
        try {
            Model::load(writeModel(folder, weights, c.options));
            ADD_FAILURE() << c.name;
        } catch (const RuntimeError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.name << ": " << e.what();
            // Whatever failed, the message says which model folder it was.
            EXPECT_NE(std::string(e.what()).find(folder.string()), std::string::npos) << e.what();
        }
    }
    EXPECT_THROW(Model::load(dir / "Absent.mlmodelc"), RuntimeError);
    std::filesystem::create_directories(dir / "Empty.mlmodelc");
    std::ofstream(dir / "Empty.mlmodelc" / "model.gguf") << "not a gguf";
    try {
        Model::load(dir / "Empty.mlmodelc");
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_EQ(e.kind(), RuntimeError::Kind::malformedFile);
    }
}

TEST_F(ModelInterfaceTest, ConcurrentPredictionsAgree) {
    auto model = Model::load(writeModel(dir / "Reference.mlmodelc", weights), ModelConfiguration{ComputeUnits::all});
    const auto expected = reference(roundedWeights(weights), x, 3);
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                auto out = model->predict({{"input", Tensor::fromValues<float>({3, 3}, std::span<const float>(x))}});
                const auto values = out["output"].toFloats();
                for (std::size_t k = 0; k < values.size(); ++k) {
                    if (std::fabs(values[k] - expected[k]) > 1e-5f) ++mismatches;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(ModelInterfaceTest, GraphInterfaceRunsOverCallerBuffers) {
    // Positions in a declared order with an unnamed slot and a name given twice.
    const auto folder = writeModel(dir / "Graph.mlmodelc", weights,
                                   {.stateful = true, .arguments = {"output", "", "memory", "input", "memory"}});
    auto graph = CompiledGraph::compile(folder, true);
    EXPECT_EQ(graph->argumentCount(), 5);
    EXPECT_EQ(graph->position("output"), 0);
    EXPECT_EQ(graph->position("memory"), 4);  // the later position wins
    EXPECT_EQ(graph->position("input"), 3);
    EXPECT_FALSE(graph->position("nothing").has_value());

    auto context = std::make_unique<GraphContext>(graph);
    graph.reset();  // the context keeps its graph alive
    std::vector<float> output(6, -1.0f), memory(2, 0.0f), input = x;
    std::vector<GraphArgument> args(5);
    args[0] = {output.data(), output.size() * 4};
    args[3] = {input.data(), input.size() * 4};
    args[4] = {memory.data(), memory.size() * 4};
    ASSERT_EQ(context->execute(args.data()), GraphStatus::success) << context->lastError();
    const auto plain = reference(roundedWeights(weights), x, 3);
    expectNear(output, plain);
    expectNear(memory, {plain[4], plain[5]});

    // The same buffers with new contents: the input's row count comes from its size.
    input.assign({0.1f, -0.2f, 0.3f});
    args[3].size = 3 * 4;
    ASSERT_EQ(context->execute(args.data()), GraphStatus::success) << context->lastError();
    EXPECT_NEAR(output[0], plain[0] + plain[4], 1e-5f);

    auto small = args;
    small[0].size = 4;
    EXPECT_EQ(context->execute(small.data()), GraphStatus::argumentTooSmall);
    auto missing = args;
    missing[3].data = nullptr;
    EXPECT_EQ(context->execute(missing.data()), GraphStatus::missingArgument);
    EXPECT_NE(context->lastError().find("input"), std::string::npos);
    EXPECT_EQ(context->execute(nullptr), GraphStatus::missingArgument);
    EXPECT_EQ(context->execute(args.data()), GraphStatus::success);

    try {
        CompiledGraph::compile(dir / "Missing.mlmodelc", true);
        FAIL();
    } catch (const RuntimeError& e) {
        EXPECT_NE(std::string(e.what()).find((dir / "Missing.mlmodelc").string()), std::string::npos);
    }
}

TEST(ArchitectureRegistryTest, RegistersAndReplacesArchitectures) {
    ArchitectureRegistry registry;
    EXPECT_FALSE(registry.contains("reference.mlp"));
    registerReferenceArchitecture(registry);
    EXPECT_TRUE(registry.contains("reference.mlp"));
    EXPECT_TRUE(ArchitectureRegistry::shared().contains("reference.mlp"));
    int calls = 0;
    registry.add("custom", [&](const GgufFile&, const ModelDescription&) -> std::shared_ptr<const Program> {
        ++calls;
        return nullptr;
    });
    EXPECT_EQ(registry.names(), (std::vector<std::string>{"custom", "reference.mlp"}));
    GgufWriter writer;
    ModelDescription description;
    description.architecture = "custom";
    description.writeTo(writer);
    auto file = GgufFile::fromBytes(writer.bytes());
    EXPECT_THROW(registry.build(file, ModelDescription::fromGguf(file)), RuntimeError);  // built nothing
    EXPECT_EQ(calls, 1);
}

TEST(ModelDescriptionTest, MalformedDescriptionsAreRefused) {
    auto base = [] {
        GgufWriter writer;
        writer.setString("general.architecture", "reference.mlp");
        writer.set("model.inputs", GgufValue::ofStrings({"x"}));
        writer.set("model.outputs", GgufValue::ofStrings({"y"}));
        writer.setString("model.feature.x.type", "float32");
        writer.set("model.feature.x.shape", GgufValue::ofInt64s({-1, 3}));
        writer.setString("model.feature.y.type", "int32");
        writer.set("model.feature.y.shape", GgufValue::ofInt64s({1}));
        return writer;
    };
    {
        auto file = GgufFile::fromBytes(base().bytes());
        const auto description = ModelDescription::fromGguf(file);
        EXPECT_EQ(description.arguments, (std::vector<std::string>{"x", "y"}));
        EXPECT_TRUE(description.inputs[0].accepts({7, 3}));
        EXPECT_FALSE(description.inputs[0].accepts({7, 4}));
        EXPECT_EQ(description.output("y")->dataType, DataType::int32);
    }
    struct Case {
        const char* name;
        void (*damage)(GgufWriter&);
    };
    const Case cases[] = {
        {"no architecture", [](GgufWriter& w) { w.setString("general.architecture", ""); }},
        {"architecture type", [](GgufWriter& w) { w.setUInt32("general.architecture", 3); }},
        {"inputs not names", [](GgufWriter& w) { w.set("model.inputs", GgufValue::ofInt64s({1})); }},
        {"unknown type", [](GgufWriter& w) { w.setString("model.feature.x.type", "bfloat16"); }},
        {"bad dimension", [](GgufWriter& w) { w.set("model.feature.x.shape", GgufValue::ofInt64s({-2})); }},
        {"missing shape",
         [](GgufWriter& w) {
             w.set("model.outputs", GgufValue::ofStrings({"y", "z"}));
         }},
        {"repeated name", [](GgufWriter& w) { w.set("model.outputs", GgufValue::ofStrings({"x"})); }},
        {"unaddressable shape",
         [](GgufWriter& w) {
             w.set("model.feature.y.shape", GgufValue::ofInt64s({1ll << 40, 0, 1ll << 40}));
         }},
    };
    for (const auto& c : cases) {
        auto writer = base();
        c.damage(writer);
        auto file = GgufFile::fromBytes(writer.bytes());
        try {
            ModelDescription::fromGguf(file);
            ADD_FAILURE() << c.name;
        } catch (const RuntimeError& e) {
            EXPECT_EQ(e.kind(), RuntimeError::Kind::malformedFile) << c.name << ": " << e.what();
        }
    }
    EXPECT_THROW(GgufWriter(3), RuntimeError);
    GgufWriter writer;
    writer.addTensor("t", Tensor::allocate({1}, DataType::float32));
    EXPECT_THROW(writer.addTensor("t", Tensor::allocate({1}, DataType::float32)), RuntimeError);
}

TEST(WorkspaceTest, GrowsThenSettlesIntoOneBlock) {
    Workspace workspace(64);
    float* a = workspace.floats(10);
    float* b = workspace.floats(100);
    EXPECT_NE(a, b);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % 64, 0u);
    workspace.reset();
    const auto capacity = workspace.capacity();
    EXPECT_GE(capacity, 64u + 448u);
    workspace.floats(10);
    workspace.floats(100);
    workspace.reset();
    EXPECT_EQ(workspace.capacity(), capacity);  // no further growth at the same size
}

}  // namespace
}  // namespace quillmere::runtime
