#include "Audio/LocalVQE/LocalVQEContext.hpp"

#include "Utilities/DevLogger.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace quillmere::localvqe {

namespace {

void say(const std::string& line) {
    Log::audio().notice([&] { return line; });
}

void complain(const std::string& line) {
    Log::audio().warning([&] { return line; });
}

}  // namespace

int LocalVQEOptions::setModelPath(std::string_view path) {
    if (path.empty()) return kBadArgument;
    modelPath = std::string(path);
    return kOk;
}

int LocalVQEOptions::setThreads(std::int32_t count) {
    if (static_cast<std::uint32_t>(count) > 32u) return kBadArgument;
    threads = count;
    return kOk;
}

std::unique_ptr<LocalVQEContext> LocalVQEContext::create(const LocalVQEOptions& options) {
    if (options.modelPath.empty()) {
        complain("localvqe: options missing model_path");
        return nullptr;
    }
    std::unique_ptr<LocalVQEContext> ctx(new (std::nothrow) LocalVQEContext());
    if (!ctx) return nullptr;
    ctx->daf_.gccEnabled = true;

    std::int32_t threads = options.threads;
    if (threads == 0) {
        if (const char* text = std::getenv("GGML_NTHREADS")) threads = static_cast<std::int32_t>(std::atoi(text));
    }
    if (!loadGraphModel(options.modelPath, ctx->model_, options.backend, options.device, true, threads)) return nullptr;

    const GraphModel& model = ctx->model_;
    const std::int32_t hop = model.hopLength, nFft = model.nFft;
    // The analysis window is two hops, so the model must say so.
    if (hop < 1 || nFft != 2 * hop) {
        complain("localvqe: n_fft (" + std::to_string(nFft) + ") is not twice hop_length (" + std::to_string(hop) +
                 ")");
        return nullptr;
    }
    ctx->standalone_ = model.dafStandalone;
    if (!ctx->standalone_ && !ctx->graph_.build(model)) return nullptr;

    const bool frontEnd = ctx->daf_.init(model);
    if (frontEnd && hop % DafFrontend::kBlock != 0) {
        complain("localvqe: hop_length " + std::to_string(hop) + " is not a multiple of the front-end's " +
                 std::to_string(DafFrontend::kBlock) + "-sample blocks");
        return nullptr;
    }
    if (ctx->standalone_ && frontEnd) {
        say("localvqe: front-end-only build (2.7K adaptive filter)");
    } else if (ctx->standalone_) {
        complain("localvqe: daf.standalone set but no daf.* tensors");
        return nullptr;
    } else if (frontEnd) {
        say("localvqe: DAF front-end active (203K cascade)");
    }

    const auto h = static_cast<std::size_t>(hop), n = static_cast<std::size_t>(nFft);
    ctx->dafMicOut_.assign(h, 0.0f);
    ctx->dafRefOut_.assign(h, 0.0f);
    ctx->prevMic_.assign(h, 0.0f);
    ctx->prevRef_.assign(h, 0.0f);
    ctx->winMic_.assign(n, 0.0f);
    ctx->winRef_.assign(n, 0.0f);
    ctx->frameOut_.assign(n, 0.0f);
    ctx->ola_.assign(n, 0.0f);
    return ctx;
}

LocalVQEContext::~LocalVQEContext() {
    graph_.release();
    freeGraphModel(model_);
}

void LocalVQEContext::streamOneFrame(const float* mic, const float* ref, float* out) {
    const std::size_t hop = prevMic_.size(), n = ola_.size();
    if (standalone_) {
        daf_.process(mic, ref, static_cast<std::int64_t>(hop), dafMicOut_.data(), dafRefOut_.data());
        std::memcpy(out, dafMicOut_.data(), hop * sizeof(float));
    } else {
        if (daf_.active) {
            daf_.process(mic, ref, static_cast<std::int64_t>(hop), dafMicOut_.data(), dafRefOut_.data());
            mic = dafMicOut_.data();
            ref = dafRefOut_.data();
        }
        std::memcpy(winMic_.data(), prevMic_.data(), hop * sizeof(float));
        std::memcpy(winMic_.data() + hop, mic, hop * sizeof(float));
        std::memcpy(prevMic_.data(), mic, hop * sizeof(float));
        std::memcpy(winRef_.data(), prevRef_.data(), hop * sizeof(float));
        std::memcpy(winRef_.data() + hop, ref, hop * sizeof(float));
        std::memcpy(prevRef_.data(), ref, hop * sizeof(float));
        graph_.processFrame(winMic_.data(), winRef_.data(), frameOut_.data());
        for (std::size_t i = 0; i < n; ++i) ola_[i] += frameOut_[i];
        // The overlap-added frames of a generation-1 model sum to twice the signal.
        const float scale = model_.version < 2 ? 0.5f : 1.0f;
        for (std::size_t i = 0; i < hop; ++i) out[i] = scale * ola_[i];
        std::memmove(ola_.data(), ola_.data() + hop, (n - hop) * sizeof(float));
        std::fill(ola_.begin() + static_cast<std::ptrdiff_t>(n - hop), ola_.end(), 0.0f);
    }
    if (gateEnabled_) {
        double squares = 0.0;
        for (std::size_t i = 0; i < hop; ++i) squares += static_cast<double>(out[i]) * out[i];
        const double mean = squares / static_cast<double>(hop);
        if (10.0 * std::log10(mean + 1e-30) <= gateThresholdDb_) std::fill(out, out + hop, 0.0f);
    }
}

int LocalVQEContext::processFrame(const float* mic, const float* ref, std::int32_t count, float* out) {
    if (count != model_.hopLength) return kBadArgument;
    streamOneFrame(mic, ref, out);
    return kOk;
}

int LocalVQEContext::process(const float* mic, const float* ref, std::int32_t count, float* out) {
    lastError_.clear();
    if (count < model_.nFft) {
        lastError_ = "Input too short: need at least " + std::to_string(model_.nFft) + " samples";
        return kBadArgument;
    }
    if (!standalone_) graph_.reset();
    if (daf_.active) daf_.reset();
    if (standalone_ && daf_.active) daf_.primeDelay(mic, ref, count);
    std::fill(prevMic_.begin(), prevMic_.end(), 0.0f);
    std::fill(prevRef_.begin(), prevRef_.end(), 0.0f);
    std::fill(ola_.begin(), ola_.end(), 0.0f);
    const std::int64_t hop = model_.hopLength;
    const std::int64_t hops = count / hop;
    for (std::int64_t k = 0; k < hops; ++k) streamOneFrame(mic + k * hop, ref + k * hop, out + k * hop);
    std::fill(out + hops * hop, out + count, 0.0f);
    return kOk;
}

void LocalVQEContext::reset() {
    if (!standalone_) graph_.reset();
    if (daf_.active) daf_.reset();
    std::fill(prevMic_.begin(), prevMic_.end(), 0.0f);
    std::fill(prevRef_.begin(), prevRef_.end(), 0.0f);
    std::fill(ola_.begin(), ola_.end(), 0.0f);
}

int LocalVQEContext::setNoiseGate(bool enabled, float thresholdDb) {
    gateEnabled_ = enabled;
    gateThresholdDb_ = thresholdDb;
    return kOk;
}

}  // namespace quillmere::localvqe
