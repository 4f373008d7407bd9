#include "Sonwright/support/TransducerTestModels.hpp"

#include "Core/Json.hpp"
#include "Core/JsonEncoder.hpp"
#include "Platform/ModelRuntime/ArchitectureRegistry.hpp"
#include "Platform/ModelRuntime/Gguf.hpp"
#include "Platform/ModelRuntime/ModelFolder.hpp"
#include "Sonwright/Shared/ModelNames.hpp"

#include <fstream>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>

namespace sonwright::testing {

using namespace quillmere::runtime;

namespace {

constexpr std::int64_t kProjection = 640;

struct Gate {
    std::mutex mutex;
    std::condition_variable changed;
    bool closed = false;
    std::size_t permits = 0;
    std::size_t held = 0;
    std::size_t arrivals = 0;

    void pass() {
        std::unique_lock lock(mutex);
        if (!closed) return;
        ++arrivals;
        ++held;
        changed.notify_all();
        changed.wait(lock, [&] { return !closed || permits > 0; });
        if (closed) --permits;
        --held;
        changed.notify_all();
    }
};

Gate& gate() {
    static Gate g;
    return g;
}

std::atomic<std::int64_t> jointRuns{0};
std::atomic<std::int64_t> decoderRuns{0};
std::atomic<int> encoderThreads{0};

float element(const Tensor& t, std::int64_t axis1Index) {
    return static_cast<const float*>(t.data())[axis1Index * t.stride(1)];
}

std::int64_t readInt(const Tensor& t) {
    if (t.dataType() == DataType::int32) return *static_cast<const std::int32_t*>(t.data());
    return static_cast<std::int64_t>(t.toDoubles().at(0));
}

// The plan features of one frame whose block has mean amplitude `a`.
void writePlanForAmplitude(float* features, std::int64_t stride, float a) {
    features[0] = 0;
    features[stride] = 1;  // blank advances one frame
    if (std::fabs(a) < 0.01f) return;
    features[0] = 1;
    features[2 * stride] = static_cast<float>(std::lround((a - 0.05f) * 1e4f));
    features[3 * stride] = 1;
    features[4 * stride] = 0.9f;
}

// Block means of the first `frames` blocks of 1280 samples.
std::vector<float> blockMeans(const Tensor& audio, std::int64_t frames) {
    const std::int64_t n = audio.dim(1);
    const float* x = static_cast<const float*>(audio.data());
    const std::int64_t step = audio.stride(1);
    std::vector<float> means(static_cast<std::size_t>(frames), 0.0f);
    for (std::int64_t f = 0; f < frames; ++f) {
        double sum = 0;
        std::int64_t count = 0;
        for (std::int64_t i = f * kSamplesPerFrame; i < std::min(n, (f + 1) * kSamplesPerFrame); ++i, ++count) {
            sum += x[i * step];
        }
        means[static_cast<std::size_t>(f)] = count ? static_cast<float>(sum / static_cast<double>(count)) : 0.0f;
    }
    return means;
}

std::int64_t framesFor(std::int64_t samples) { return (samples + kSamplesPerFrame - 1) / kSamplesPerFrame; }

void writeLength(Bindings& bindings, const char* name, std::int64_t value) {
    Tensor& out = bindings.output(name, {1});
    *static_cast<std::int32_t*>(out.data()) = static_cast<std::int32_t>(value);
}

void writePlans(Bindings& bindings, const std::vector<float>& means, std::int64_t hidden) {
    const auto frames = static_cast<std::int64_t>(means.size());
    Tensor& out = bindings.output("encoder", {1, hidden, frames});
    out.fill(0);
    float* base = static_cast<float*>(out.data());
    for (std::int64_t f = 0; f < frames; ++f) {
        writePlanForAmplitude(base + f * out.stride(2), out.stride(1), means[static_cast<std::size_t>(f)]);
    }
}

class JointProgram final : public Program {
public:
    JointProgram(JointOptions options, std::int64_t blank) : o_(options), blank_(blank) {}

    void run(RunContext&, Bindings& bindings) const override {
        ++jointRuns;
        const Tensor& e = bindings.input("encoder_step");
        const Tensor& d = bindings.input("decoder_step");
        const auto last = static_cast<std::int64_t>(std::lround(element(d, 0)));
        const auto k = static_cast<std::int64_t>(std::lround(element(e, 0)));
        const auto blankClass = static_cast<std::int64_t>(std::lround(element(e, 1)));
        std::int64_t next = 0;
        for (std::int64_t i = 0; i < k; ++i) {
            if (std::lround(element(e, 2 + 3 * i)) == last) next = i + 1;
        }
        std::int64_t token = blank_, durationClass = blankClass;
        float probability = 0.95f;
        if (next < k) {
            token = std::lround(element(e, 2 + 3 * next));
            durationClass = std::lround(element(e, 3 + 3 * next));
            probability = element(e, 4 + 3 * next);
        }
        if (o_.probabilityNaN) probability = NAN;
        Tensor& id = bindings.output("token_id", {1, 1, o_.tokenIdElements});
        for (std::int64_t i = 0; i < o_.tokenIdElements; ++i)
            static_cast<std::int32_t*>(id.data())[i * id.stride(2)] = static_cast<std::int32_t>(token);
        *static_cast<float*>(bindings.output("token_prob", {1, 1, 1}).data()) = probability;
        *static_cast<std::int32_t*>(bindings.output("duration", {1, 1, 1}).data()) =
            static_cast<std::int32_t>(durationClass);
        if (o_.topK > 0) {
            Tensor& ids = bindings.output("top_k_ids", {1, 1, o_.topK});
            for (std::int64_t i = 0; i < o_.topK; ++i)
                static_cast<std::int32_t*>(ids.data())[i * ids.stride(2)] = static_cast<std::int32_t>(token + i);
            if (!o_.omitTopKLogits) {
                const std::int64_t n = o_.topKLogitCount < 0 ? o_.topK : o_.topKLogitCount;
                Tensor& logits = bindings.output("top_k_logits", {1, 1, n});
                for (std::int64_t i = 0; i < n; ++i)
                    static_cast<float*>(logits.data())[i * logits.stride(2)] = static_cast<float>(3 - i);
            }
        }
    }

private:
    JointOptions o_;
    std::int64_t blank_;
};

class DecoderProgram final : public Program {
public:
    void run(RunContext&, Bindings& bindings) const override {
        ++decoderRuns;
        const auto target = readInt(bindings.input("targets"));
        // Read the whole state before writing: the outputs may be the caller's buffers.
        Tensor h = bindings.input("h_in").clone();
        Tensor c = bindings.input("c_in").clone();
        const float count = h.at<float>({0, 0, 1}) + 1;
        h.at<float>({0, 0, 0}) = static_cast<float>(target);
        h.at<float>({0, 0, 1}) = count;
        c.at<float>({0, 0, 0}) += 1;
        Tensor& projection = bindings.output("decoder", {1, kProjection, 1});
        projection.fill(0);
        projection.at<float>({0, 0, 0}) = static_cast<float>(target);
        projection.at<float>({0, 1, 0}) = count;
        bindings.output("h_out", h.shape()).copyFrom(h);
        bindings.output("c_out", c.shape()).copyFrom(c);
    }
};

class PreprocessorProgram final : public Program {
public:
    PreprocessorProgram(bool fused, std::int64_t hidden) : fused_(fused), hidden_(hidden) {}

    void run(RunContext&, Bindings& bindings) const override {
        gate().pass();
        const Tensor& audio = bindings.input("audio_signal");
        const std::int64_t length = readInt(bindings.input("audio_length"));
        const std::int64_t frames = framesFor(audio.dim(1));
        const auto means = blockMeans(audio, frames);
        const std::int64_t valid = std::min(frames, framesFor(length));
        if (fused_) {
            writePlans(bindings, means, hidden_);
            writeLength(bindings, "encoder_length", valid);
            return;
        }
        Tensor& mel = bindings.output("mel", {1, 1, frames});
        for (std::int64_t f = 0; f < frames; ++f) mel.at<float>({0, 0, f}) = means[static_cast<std::size_t>(f)];
        writeLength(bindings, "mel_length", valid);
    }

private:
    bool fused_;
    std::int64_t hidden_;
};

class EncoderProgram final : public Program {
public:
    explicit EncoderProgram(std::int64_t hidden) : hidden_(hidden) {}

    void run(RunContext& context, Bindings& bindings) const override {
        encoderThreads = context.compute.threads;
        const Tensor& mel = bindings.input("mel");
        const std::int64_t frames = mel.dim(2);
        std::vector<float> means(static_cast<std::size_t>(frames));
        for (std::int64_t f = 0; f < frames; ++f) means[static_cast<std::size_t>(f)] = mel.at<float>({0, 0, f});
        writePlans(bindings, means, hidden_);
        writeLength(bindings, "encoder_length", readInt(bindings.input("mel_length")));
    }

private:
    std::int64_t hidden_;
};

FeatureDescription input(std::string name, DataType type, Shape shape) {
    return {std::move(name), FeatureRole::input, type, std::move(shape)};
}
FeatureDescription output(std::string name, DataType type, Shape shape) {
    return {std::move(name), FeatureRole::output, type, std::move(shape)};
}

void write(const std::filesystem::path& folder, const ModelDescription& description,
           const std::map<std::string, std::int64_t>& settings = {}) {
    std::filesystem::create_directories(folder);
    GgufWriter writer;
    description.writeTo(writer);
    for (const auto& [key, value] : settings) writer.setInt64(key, value);
    writer.write(modelWeightsPath(folder));
}

}  // namespace

void registerTransducerTestArchitectures() {
    static std::once_flag once;
    std::call_once(once, [] {
        auto& registry = ArchitectureRegistry::shared();
        registry.add("test.tdt.joint", [](const GgufFile& weights, const ModelDescription&) {
            JointOptions o;
            o.topK = weights.integer("test.topK", 0);
            o.topKLogitCount = weights.integer("test.topKLogitCount", -1);
            o.omitTopKLogits = weights.integer("test.omitTopKLogits", 0) != 0;
            o.tokenIdElements = weights.integer("test.tokenIdElements", 1);
            o.probabilityNaN = weights.integer("test.probabilityNaN", 0) != 0;
            return std::make_shared<JointProgram>(o, weights.integer("test.blank", kBlank));
        });
        registry.add("test.tdt.decoder",
                     [](const GgufFile&, const ModelDescription&) { return std::make_shared<DecoderProgram>(); });
        registry.add("test.tdt.preprocessor", [](const GgufFile& weights, const ModelDescription&) {
            return std::make_shared<PreprocessorProgram>(weights.integer("test.fused", 0) != 0,
                                                         weights.integer("test.hidden", 1024));
        });
        registry.add("test.tdt.encoder", [](const GgufFile& weights, const ModelDescription&) {
            return std::make_shared<EncoderProgram>(weights.integer("test.hidden", 1024));
        });
    });
}

Tensor planTensor(const std::vector<FramePlan>& frames, std::int64_t hidden, bool timeMajor) {
    const auto count = static_cast<std::int64_t>(frames.size());
    Tensor t = timeMajor ? Tensor::allocate({1, count, hidden}, DataType::float32)
                         : Tensor::allocate({1, hidden, count}, DataType::float32);
    const std::int64_t hiddenAxis = timeMajor ? 2 : 1;
    const std::int64_t timeAxis = timeMajor ? 1 : 2;
    float* base = static_cast<float*>(t.data());
    for (std::int64_t f = 0; f < count; ++f) {
        float* features = base + f * t.stride(timeAxis);
        const std::int64_t s = t.stride(hiddenAxis);
        const auto& plan = frames[static_cast<std::size_t>(f)];
        features[0] = static_cast<float>(plan.tokens.size());
        features[s] = static_cast<float>(plan.blankDurationClass);
        for (std::size_t i = 0; i < plan.tokens.size(); ++i) {
            features[(2 + 3 * static_cast<std::int64_t>(i)) * s] = static_cast<float>(plan.tokens[i].id);
            features[(3 + 3 * static_cast<std::int64_t>(i)) * s] = static_cast<float>(plan.tokens[i].durationClass);
            features[(4 + 3 * static_cast<std::int64_t>(i)) * s] = plan.tokens[i].probability;
        }
    }
    return t;
}

void writeJoint(const std::filesystem::path& folder, const JointOptions& options) {
    ModelDescription d;
    d.architecture = "test.tdt.joint";
    d.inputs = {input("encoder_step", DataType::float32, {1, options.hidden, 1}),
                input("decoder_step", DataType::float32, {1, kProjection, 1})};
    d.outputs = {output("token_id", DataType::int32, {1, 1, options.tokenIdElements}),
                 output("token_prob", DataType::float32, {1, 1, 1}), output("duration", DataType::int32, {1, 1, 1})};
    if (options.topK > 0) {
        d.outputs.push_back(output("top_k_ids", DataType::int32, {1, 1, options.topK}));
        if (!options.omitTopKLogits) d.outputs.push_back(output("top_k_logits", DataType::float32, {1, 1, -1}));
    }
    write(folder, d,
          {{"test.topK", options.topK},
           {"test.topKLogitCount", options.topKLogitCount},
           {"test.omitTopKLogits", options.omitTopKLogits},
           {"test.tokenIdElements", options.tokenIdElements},
           {"test.probabilityNaN", options.probabilityNaN},
           {"test.blank", options.blank}});
}

void writeDecoder(const std::filesystem::path& folder, std::int64_t layers) {
    ModelDescription d;
    d.architecture = "test.tdt.decoder";
    d.inputs = {input("targets", DataType::int32, {1, 1}), input("target_length", DataType::int32, {1}),
                input("h_in", DataType::float32, {layers, 1, kProjection}),
                input("c_in", DataType::float32, {layers, 1, kProjection})};
    d.outputs = {output("decoder", DataType::float32, {1, kProjection, 1}),
                 output("h_out", DataType::float32, {layers, 1, kProjection}),
                 output("c_out", DataType::float32, {layers, 1, kProjection})};
    write(folder, d);
}

void writePreprocessor(const std::filesystem::path& folder, bool fused, std::int64_t hidden) {
    ModelDescription d;
    d.architecture = "test.tdt.preprocessor";
    d.inputs = {input("audio_signal", DataType::float32, {1, -1}), input("audio_length", DataType::int32, {1})};
    if (fused) {
        d.outputs = {output("encoder", DataType::float32, {1, hidden, -1}),
                     output("encoder_length", DataType::int32, {1})};
    } else {
        d.outputs = {output("mel", DataType::float32, {1, 1, -1}), output("mel_length", DataType::int32, {1})};
    }
    write(folder, d, {{"test.fused", fused}, {"test.hidden", hidden}});
}

void writeEncoder(const std::filesystem::path& folder, std::int64_t hidden, bool needsAudioLength,
                  const std::string& extraInput) {
    ModelDescription d;
    d.architecture = "test.tdt.encoder";
    d.inputs = {input("mel", DataType::float32, {1, 1, -1}), input("mel_length", DataType::int32, {1})};
    if (needsAudioLength) d.inputs.push_back(input("audio_length", DataType::int32, {1}));
    if (!extraInput.empty()) d.inputs.push_back(input(extraInput, DataType::int32, {1}));
    d.outputs = {output("encoder", DataType::float32, {1, hidden, -1}), output("encoder_length", DataType::int32, {1})};
    write(folder, d, {{"test.hidden", hidden}});
}

std::shared_ptr<Model> load(const std::filesystem::path& folder) {
    registerTransducerTestArchitectures();
    return Model::load(folder);
}

namespace FrontEndGate {
void close() {
    std::lock_guard lock(gate().mutex);
    gate().closed = true;
    gate().permits = 0;
    gate().arrivals = 0;
}
void open() {
    std::lock_guard lock(gate().mutex);
    gate().closed = false;
    gate().changed.notify_all();
}
void releaseOne() {
    std::lock_guard lock(gate().mutex);
    ++gate().permits;
    gate().changed.notify_all();
}
std::size_t waiting() {
    std::lock_guard lock(gate().mutex);
    return gate().held;
}
void waitForArrivals(std::size_t count) {
    std::unique_lock lock(gate().mutex);
    gate().changed.wait(lock, [&] { return gate().arrivals >= count; });
}
}  // namespace FrontEndGate

RecordingSampleSource::RecordingSampleSource(std::vector<float> samples, std::optional<std::size_t> failReadLongerThan,
                                             std::size_t failAtLongRead)
    : samples_(std::move(samples)), failLongerThan_(failReadLongerThan), failAt_(failAtLongRead) {}

std::ptrdiff_t RecordingSampleSource::sampleCount() const { return samples_.sampleCount(); }

void RecordingSampleSource::copySamples(float* destination, std::ptrdiff_t offset, std::ptrdiff_t count) const {
    {
        std::lock_guard lock(mutex_);
        reads_.emplace_back(offset, count);
        if (failLongerThan_ && count > static_cast<std::ptrdiff_t>(*failLongerThan_)) {
            std::size_t longReads = 0;
            for (const auto& [o, c] : reads_) longReads += c > static_cast<std::ptrdiff_t>(*failLongerThan_);
            if (longReads == failAt_) throw std::runtime_error("The recording could not be read.");
        }
    }
    samples_.copySamples(destination, offset, count);
}

std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>> RecordingSampleSource::reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>> RecordingSampleSource::windowReads() const {
    std::vector<std::pair<std::ptrdiff_t, std::ptrdiff_t>> out;
    for (const auto& r : reads()) {
        if (r.second > 100000) out.push_back(r);
    }
    return out;
}

std::int64_t jointPredictions() { return jointRuns.load(); }
int lastEncoderThreads() { return encoderThreads.load(); }
std::int64_t decoderPredictions() { return decoderRuns.load(); }

float amplitudeForToken(std::int64_t token) { return 0.05f + static_cast<float>(token) * 1e-4f; }

std::vector<float> speechAudio(const std::vector<std::int64_t>& blockTokens) {
    std::vector<float> audio;
    audio.reserve(blockTokens.size() * kSamplesPerFrame);
    for (auto token : blockTokens) audio.insert(audio.end(), kSamplesPerFrame, token ? amplitudeForToken(token) : 0.0f);
    return audio;
}

Vocabulary vocabulary(std::int64_t count, const std::map<std::int64_t, std::string>& pieces) {
    Vocabulary v;
    for (std::int64_t i = 0; i < count; ++i) v[i] = "\u2581w" + std::to_string(i);
    for (const auto& [id, piece] : pieces) v[id] = piece;
    return v;
}

std::string vocabularyJson(const Vocabulary& vocabulary) {
    quillmere::Json j = quillmere::Json::object();
    for (const auto& [id, piece] : vocabulary) j[std::to_string(id)] = piece;
    return quillmere::JsonEncoder().encode(j);
}

void writeModelSet(const std::filesystem::path& folder, AsrModelVersion version, ParakeetEncoderPrecision precision,
                   const Vocabulary& pieces) {
    const std::int64_t hidden = AsrModelVersions::encoderHiddenSize(version);
    const bool fused = AsrModelVersions::hasFusedEncoder(version);
    writePreprocessor(folder / ModelNames::ASR::preprocessorFile, fused, hidden);
    if (!fused) writeEncoder(folder / AsrModels::encoderFileName(version, precision), hidden);
    writeDecoder(folder / AsrModels::decoderFileName(version), AsrModelVersions::decoderLayers(version));
    JointOptions joint;
    joint.hidden = hidden;
    joint.blank = AsrModelVersions::blankId(version);
    joint.topK = 4;
    writeJoint(folder / AsrModels::jointFileName(version), joint);
    std::ofstream(folder / AsrModels::vocabularyFileName(version))
        << vocabularyJson(pieces.empty() ? vocabulary(1000) : pieces);
}

AsrModels loadModelSet(const std::filesystem::path& folder, AsrModelVersion version,
                       ParakeetEncoderPrecision precision) {
    AsrModels models;
    models.version = version;
    models.preprocessor = load(folder / ModelNames::ASR::preprocessorFile);
    if (!AsrModelVersions::hasFusedEncoder(version))
        models.encoder = load(folder / AsrModels::encoderFileName(version, precision));
    models.decoder = load(folder / AsrModels::decoderFileName(version));
    models.joint = load(folder / AsrModels::jointFileName(version));
    models.configuration = AsrModels::defaultConfiguration();
    models.vocabulary = AsrModels::loadVocabulary(folder, version);
    return models;
}

}  // namespace sonwright::testing
