#include "joint-model/PlaceholderJoint.hpp"

#include "Platform/ModelRuntime/Gguf.hpp"
#include "Platform/ModelRuntime/ModelFolder.hpp"
#include "Platform/ModelRuntime/Tensor.hpp"
#include "Sonwright/Networks/JointNetwork.hpp"

namespace quillmere::tools {

void writePlaceholderJoint(const std::filesystem::path& jointFolder) {
    using runtime::DataType;
    using runtime::Tensor;
    const sonwright::networks::JointNetworkConfig config;  // the version-3 shapes, no top-K outputs
    runtime::GgufWriter writer;
    config.description().writeTo(writer);
    for (const auto& [key, value] : config.metadata()) writer.set(key, value);
    writer.set(sonwright::networks::jointPlaceholderMetadataKey, runtime::GgufValue::ofBool(true));
    for (const auto& [name, shape] : config.tensorShapes()) {
        const bool bias = name.ends_with(".bias");
        Tensor tensor = Tensor::allocate(shape, bias ? DataType::float32 : DataType::float16, true);
        if (name == "joint.joint_net.2.bias") {
            float* logits = tensor.data<float>();
            logits[config.numClasses] = 1.0f;         // the blank
            logits[config.tokenLogits() + 1] = 1.0f;  // duration class 1: one frame
        }
        writer.addTensor(name, tensor);
    }
    std::filesystem::create_directories(jointFolder);
    writer.write(runtime::modelWeightsPath(jointFolder));
}

}  // namespace quillmere::tools
