#pragma once

// Internal to the kernels. Hot loops are compiled twice, for AVX2/FMA processors and a plain
// x86-64 fallback, and the loader picks one at start-up.
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__)
#define QM_VECTOR_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#else
#define QM_VECTOR_CLONES
#endif

#include "Platform/ModelRuntime/RuntimeError.hpp"

#include <string>

namespace quillmere::runtime::kernels::detail {

[[noreturn]] inline void badArgument(const std::string& message) {
    throw RuntimeError(RuntimeError::Kind::invalidArgument, message);
}

} // namespace quillmere::runtime::kernels::detail
