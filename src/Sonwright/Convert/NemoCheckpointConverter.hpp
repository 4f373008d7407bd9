#pragma once

namespace sonwright::convert {

// Installs the NeMo archive conversion as the hub's checkpoint converter
// (CheckpointSources::setConverter), so that downloading a transducer set that this platform
// makes from its public checkpoint (v3, v2) converts the archive with NemoConverter. The
// recognizer calls it before it downloads or loads a set; calling it again is harmless.
void registerNemoCheckpointConverter();

}  // namespace sonwright::convert
