#pragma once

#include <filesystem>

namespace quillmere::tools {

// Writes the joint network folder the application ships among its resources
// ("JointDecision.mlmodelc/model.gguf", docs/model-format.md, architecture tdt.joint) with the
// shapes of the version-3 recognition models. No trained weights can be reached when the build
// runs, so the network is a placeholder: every weight is zero and the biases make it decide the
// blank with a duration of one frame everywhere, so a decoder that loads it emits no text rather
// than invented text. Its weights file says so (sonwright::networks::jointPlaceholderMetadataKey), so the
// application fetches the real joint rather than installing this one.
void writePlaceholderJoint(const std::filesystem::path& jointFolder);

}  // namespace quillmere::tools
