#include "Audio/LocalVQE/GraphModel.hpp"

#include "Audio/LocalVQE/ReleasedModels.hpp"
#include "Platform/ModelRuntime/Gguf.hpp"
#include "Utilities/DevLogger.hpp"

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <sstream>
#include <thread>

namespace quillmere::localvqe {

namespace {

// The backends this build can run on. The model runtime's kernels are linked in, so the list is
// fixed: the CPU with one device.
struct BackendDevice {
    const char* name;
    const char* description;
    int type;  // 0 CPU, 1 GPU, 2 integrated GPU, 3 accelerator
};
struct Backend {
    const char* name;
    std::vector<BackendDevice> devices;
};

const std::vector<Backend>& registeredBackends() {
    static const std::vector<Backend> backends{{"CPU", {{"CPU", "model runtime CPU kernels (OpenBLAS)", 0}}}};
    return backends;
}

const char* deviceTypeName(int type) {
    switch (type) {
    case 0:
        return "CPU";
    case 1:
        return "GPU";
    case 2:
        return "iGPU";
    case 3:
        return "ACCEL";
    default:
        return "?";
    }
}

void fail(const std::string& message) {
    Log::audio().warning([&] { return message; });
}

std::int32_t metaInt(const runtime::GgufFile& file, std::string_view key, std::int64_t fallback) {
    return static_cast<std::int32_t>(file.integer(key, fallback));
}

}  // namespace

const runtime::Tensor* GraphModel::w(std::string_view name) const {
    const auto found = tensors.find(name);
    return found == tensors.end() ? nullptr : &found->second;
}

void listDevices(std::ostream& out) {
    const auto& backends = registeredBackends();
    out << "Registered backends (" << backends.size() << "):\n";
    for (const auto& backend : backends) {
        const auto count = backend.devices.size();
        out << "  " << (backend.name ? backend.name : "?") << " (" << count << " device" << (count == 1 ? "" : "s")
            << ")\n";
        for (std::size_t i = 0; i < count; ++i) {
            const auto& device = backend.devices[i];
            out << "    [" << i << "] " << (device.name ? device.name : "?") << " — "
                << (device.description ? device.description : "?") << " (" << deviceTypeName(device.type) << ")\n";
        }
    }
}

void freeGraphModel(GraphModel& model) {
    model.tensors.clear();
    model.weights = runtime::Tensor();
}

bool loadGraphModel(const std::string& path, GraphModel& model, const std::string& backend, std::int32_t device,
                    bool verbose, std::int32_t threads) {
    freeGraphModel(model);
    if (!verifyModelHash(path)) return false;

    std::optional<runtime::GgufFile> file;
    try {
        file = runtime::GgufFile::open(path);
    } catch (const std::exception& error) {
        fail("Failed to load: " + path + " (" + error.what() + ")");
        return false;
    }

    try {
        model.nFft = metaInt(*file, "localvqe.n_fft", 0);
        model.hopLength = metaInt(*file, "localvqe.hop_length", 0);
        model.nFreqBins = metaInt(*file, "localvqe.n_freq_bins", 0);
        model.sampleRate = metaInt(*file, "localvqe.sample_rate", 0);
        model.dmax = metaInt(*file, "localvqe.dmax", 0);
        model.alignHidden = metaInt(*file, "localvqe.align_hidden", 0);
        model.powerLawC = static_cast<float>(file->real("localvqe.power_law_c", 0.3));
        model.kernelSizeH = metaInt(*file, "localvqe.kernel_size_h", 4);
        model.kernelSizeW = metaInt(*file, "localvqe.kernel_size_w", 3);
        model.bottleneckHidden = metaInt(*file, "localvqe.bottleneck_hidden", 0);
        model.version = metaInt(*file, "localvqe.version", 1);
        model.dafStandalone = file->boolean("localvqe.daf.standalone", false);
        const auto readList = [&](const std::string& prefix) {
            std::vector<std::int32_t> values;
            const auto count = file->integer(prefix + ".count", 0);
            for (std::int64_t i = 0; i < count && i < 4096; ++i) {
                values.push_back(metaInt(*file, prefix + "." + std::to_string(i), 0));
            }
            return values;
        };
        model.micChannels = readList("localvqe.mic_channels");
        model.farChannels = readList("localvqe.far_channels");
    } catch (const std::exception& error) {
        fail("Failed to load: " + path + " (" + error.what() + ")");
        return false;
    }

    if (verbose) {
        Log::audio().info([&] {
            return "Graph model: " + std::to_string(file->tensorInfos().size()) +
                   " tensors, n_fft=" + std::to_string(model.nFft) + ", dmax=" + std::to_string(model.dmax);
        });
    }

    const Backend* chosen = nullptr;
    for (const auto& candidate : registeredBackends()) {
        if (!backend.empty() && backend == candidate.name) chosen = &candidate;
    }
    if (!chosen) {
        std::ostringstream devices;
        listDevices(devices);
        fail("localvqe: backend '" + backend + "' not registered\n" + devices.str());
        return false;
    }
    const auto deviceCount = static_cast<std::int32_t>(chosen->devices.size());
    if (device < 0 || device >= deviceCount) {
        fail("localvqe: device " + std::to_string(device) + " out of range for backend '" + backend + "' (valid: 0.." +
             std::to_string(deviceCount > 0 ? deviceCount - 1 : 0) + ")");
        return false;
    }
    if (threads < 1) {
        threads = static_cast<std::int32_t>(std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, 4));
    }
    model.backendName = chosen->name;
    model.device = device;
    model.compute = runtime::Compute{static_cast<int>(threads), nullptr};
    if (verbose) {
        const auto& d = chosen->devices[static_cast<std::size_t>(device)];
        Log::audio().info([&] {
            return "localvqe: backend=" + std::string(chosen->name) + " device[" + std::to_string(device) +
                   "]=" + (d.name ? d.name : "?") + " (" + (d.description ? d.description : "?") +
                   ") threads=" + std::to_string(threads);
        });
    }

    // One float32 block for every weight, each tensor at a 16-float (64-byte) boundary.
    const auto& infos = file->tensorInfos();
    std::int64_t total = 0;
    for (const auto& info : infos) total += (runtime::elementCount(info.shape) + 15) / 16 * 16;
    try {
        model.weights = runtime::Tensor::allocate({std::max<std::int64_t>(total, 1)}, runtime::DataType::float32);
    } catch (const std::exception&) {
        fail("Failed to allocate weight buffer");
        freeGraphModel(model);
        return false;
    }
    std::int64_t offset = 0;
    try {
        for (const auto& info : infos) {
            const auto source = file->requireTensor(info.name);
            runtime::Tensor target = model.weights.view(offset, info.shape);
            target.copyFrom(source);
            model.tensors.emplace(info.name, target);
            offset += (runtime::elementCount(info.shape) + 15) / 16 * 16;
        }
    } catch (const std::exception& error) {
        fail("Failed to load: " + path + " (" + error.what() + ")");
        freeGraphModel(model);
        return false;
    }
    return true;
}

}  // namespace quillmere::localvqe
