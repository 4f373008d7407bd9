#pragma once

namespace sonwright {

// Where the Pocket synthesizer's bundles run; each placement needs its own bundle set.
enum class PocketTtsModelPlacement { gpu, ane, aneState };

}  // namespace sonwright
