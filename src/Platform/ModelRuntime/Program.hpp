#pragma once

#include "Platform/ModelRuntime/ModelDescription.hpp"
#include "Platform/ModelRuntime/Tensor.hpp"
#include "Platform/ModelRuntime/ThreadPool.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace quillmere::runtime {

// Scratch memory of one execution context. Requests are carved from reusable aligned blocks;
// reset() hands everything back. After the first run at a given size no run allocates again
// (a run that needed more than one block is given one block of the combined size next time).
class Workspace {
public:
    Workspace() = default;
    explicit Workspace(std::size_t initialBytes);
    Workspace(const Workspace&) = delete;
    Workspace& operator=(const Workspace&) = delete;
    Workspace(Workspace&&) noexcept;
    Workspace& operator=(Workspace&&) noexcept;
    ~Workspace();

    // Aligned to 64 bytes, valid until reset(); contents are unspecified.
    void* bytes(std::size_t count);
    float* floats(std::size_t count) { return static_cast<float*>(bytes(count * sizeof(float))); }
    void reset();
    std::size_t capacity() const noexcept;

private:
    struct Block {
        void* data = nullptr;
        std::size_t size = 0;
    };
    std::vector<Block> blocks_;
    std::size_t current_ = 0;  // block being filled
    std::size_t used_ = 0;     // bytes used in it
    std::size_t peak_ = 0;     // bytes requested since the last reset
};

// How a program reaches the features of one call. Inputs are read-only; outputs are obtained
// with the shape the program computed (the caller's buffer when it provided one, checked against
// that shape, or new storage); states are read and updated in place. The references stay valid
// until the call returns; a program writes through them and never assigns another tensor to
// them. Handing out references (not copies) lets a graph context run a step without allocating.
class Bindings {
public:
    virtual ~Bindings() = default;
    virtual const Tensor& input(std::string_view name) = 0;
    virtual Tensor& output(std::string_view name, const Shape& shape) = 0;
    virtual Tensor& state(std::string_view name) = 0;
};

struct RunContext {
    Compute compute;
    Workspace& workspace;
};

class Program;

// Another way into a program's computation over the same weights (the stages of a step taken
// apart so that a caller can run each as often as it needs, say), with features of its own. Its
// program may refer to the one that offered it, so whoever runs it keeps that one alive.
struct ProgramEntry {
    ModelDescription description;
    std::shared_ptr<const Program> program;
};

// A model's computation, built once from its weights by its architecture. Immutable and shared
// by every context that runs it, on any thread.
class Program {
public:
    virtual ~Program() = default;
    virtual void run(RunContext& context, Bindings& bindings) const = 0;
    // Scratch bytes a context should reserve up front (a hint; the workspace grows on demand).
    virtual std::size_t workspaceHint() const { return 0; }
    // The entry of that name, or none when the program offers no such entry.
    virtual std::optional<ProgramEntry> entry(std::string_view name) const {
        (void)name;
        return std::nullopt;
    }
};

}  // namespace quillmere::runtime
