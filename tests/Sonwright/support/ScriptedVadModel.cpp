#include "Sonwright/support/ScriptedVadModel.hpp"

#include "Platform/ModelRuntime/ArchitectureRegistry.hpp"
#include "Platform/ModelRuntime/Gguf.hpp"

#include <algorithm>
#include <cctype>

namespace sonwright::testing {

namespace {

using namespace quillmere::runtime;

std::string lowered(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

class ScriptedProgram final : public Program {
public:
    explicit ScriptedProgram(std::vector<FeatureDescription> outputs) : outputs_(std::move(outputs)) {}
    void run(RunContext&, Bindings& bindings) const override {
        const Tensor audio = bindings.input("audio_input").contiguous();
        const Tensor hidden = bindings.input("hidden_state").contiguous();
        const float* a = audio.data<float>();
        const float* h = hidden.data<float>();
        for (const auto& output : outputs_) {
            Tensor& out = bindings.output(output.name, output.shape);
            Tensor values = Tensor::allocate(output.shape, DataType::float32);
            float* v = values.data<float>();
            const std::string name = lowered(output.name);
            if (name.find("vad_output") != std::string::npos) {
                v[0] = output.name == "vad_output" ? a[64] : 0.25f;
            } else if (name.find("hidden") != std::string::npos) {
                for (int j = 0; j < 128; ++j) v[j] = h[j] + 1.0f;
            } else {
                for (int j = 0; j < 64; ++j) v[j] = a[j];
            }
            out.copyFrom(values);
        }
    }

private:
    std::vector<FeatureDescription> outputs_;
};

}  // namespace

std::shared_ptr<const Model> scriptedVadModel(const std::filesystem::path& folder,
                                              const std::vector<std::string>& outputNames) {
    ArchitectureRegistry::shared().add("test.scripted_vad", [](const GgufFile&, const ModelDescription& description) {
        return std::make_shared<ScriptedProgram>(description.outputs);
    });
    ModelDescription description;
    description.architecture = "test.scripted_vad";
    description.inputs = {{"audio_input", FeatureRole::input, DataType::float32, {1, 4160}},
                          {"hidden_state", FeatureRole::input, DataType::float32, {1, 128}},
                          {"cell_state", FeatureRole::input, DataType::float32, {1, 128}}};
    for (const auto& name : outputNames) {
        const bool probability = lowered(name).find("vad_output") != std::string::npos;
        description.outputs.push_back(
            {name, FeatureRole::output, DataType::float32, probability ? Shape{1, 1} : Shape{1, 128}});
    }
    GgufWriter writer;
    description.writeTo(writer);
    std::filesystem::create_directories(folder);
    writer.write(folder / "model.gguf");
    return Model::load(folder, ModelConfiguration{ComputeUnits::cpuOnly});
}

}  // namespace sonwright::testing
