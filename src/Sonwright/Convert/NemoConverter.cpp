#include "Sonwright/Convert/NemoConverter.hpp"

#include "Core/AtomicFile.hpp"
#include "Core/Json.hpp"
#include "Core/Uuid.hpp"
#include "Platform/ModelRuntime/Gguf.hpp"
#include "Sonwright/Convert/ConversionError.hpp"
#include "Sonwright/Convert/SentencePieceVocabulary.hpp"
#include "Sonwright/Shared/AppLogger.hpp"
#include "Sonwright/Shared/Cancellation.hpp"
#include "Sonwright/Shared/ModelNames.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <map>

namespace fs = std::filesystem;

namespace sonwright::convert {

using quillmere::runtime::DataType;
using quillmere::runtime::GgufWriter;
using quillmere::runtime::ModelDescription;
using quillmere::runtime::Shape;
using TensorList = std::vector<std::pair<std::string, Shape>>;

namespace {

const AppLogger& logger() {
    static const auto* value = new AppLogger("NemoConverter");  // outlives late loggers at exit
    return *value;
}

constexpr const char* kConfigMember = "model_config.yaml";
constexpr const char* kWeightsMember = "model_weights.ckpt";
constexpr const char* kStagingPrefix = ".converting-";
// The joint with its top-K outputs gives this many tokens (fewer for a smaller vocabulary).
constexpr std::int64_t kJointTopK = 64;
// The top-level modules whose tensors the networks read; anything else in a checkpoint (a loss,
// an auxiliary head) is not theirs and is left alone.
const char* const kNetworkPrefixes[] = {"preprocessor.", "encoder.", "decoder.", "joint."};

std::string text(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool startsWith(const std::string& s, std::string_view prefix) { return s.rfind(prefix, 0) == 0; }
bool endsWith(const std::string& s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

const ArchiveMember& tokenizerMember(const NemoArchive& archive, const std::optional<std::string>& named) {
    if (named) {
        if (const auto* m = archive.find(*named)) return *m;
        throw ConversionError(ConversionError::Kind::missingMember, "The model archive " +
                                                                        archive.path().filename().string() +
                                                                        " holds no " + *named + ", its tokenizer");
    }
    const ArchiveMember* found = nullptr;
    for (const auto& m : archive.members()) {
        if (!endsWith(m.name, "tokenizer.model")) continue;
        if (found) {
            throw ConversionError(ConversionError::Kind::invalidTokenizer,
                                  "The model archive " + archive.path().filename().string() +
                                      " holds several tokenizers and model_config.yaml names none");
        }
        found = &m;
    }
    if (!found) {
        throw ConversionError(ConversionError::Kind::missingMember,
                              "The model archive " + archive.path().filename().string() + " holds no tokenizer");
    }
    return *found;
}

// The output layer of the joint is expected as index 2 of its sequence.
const std::string kJointOutputWithDropout = "joint.joint_net.2.";
const std::string kJointOutputWithoutDropout = "joint.joint_net.1.";

TensorList expectedTensors(const NemoModelConfig& c) {
    TensorList all;
    for (auto list :
         {c.preprocessor.tensorShapes(), c.encoder.tensorShapes(), c.decoder.tensorShapes(), c.joint.tensorShapes()}) {
        all.insert(all.end(), list.begin(), list.end());
    }
    return all;
}

std::string shapeText(const Shape& shape) { return quillmere::runtime::shapeText(shape); }

// Removes staging folders that an interrupted conversion left behind.
void sweepStaging(const fs::path& folder) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (startsWith(it->path().filename().string(), kStagingPrefix)) {
            std::error_code ignored;
            fs::remove_all(it->path(), ignored);
        }
    }
}

struct StagingFolder {
    fs::path path;
    ~StagingFolder() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

}  // namespace

const std::vector<std::string>& NemoConverter::outputNames() {
    static const std::vector<std::string> names{ModelNames::ASR::preprocessorFile, ModelNames::ASR::encoderFile,
                                                ModelNames::ASR::encoderV2File,    ModelNames::ASR::encoderInt4File,
                                                ModelNames::ASR::decoderFile,      ModelNames::ASR::jointFile,
                                                ModelNames::ASR::jointV3File,      ModelNames::ASR::vocabularyFile};
    return names;
}

NemoConverter::NemoConverter(NemoArchive archive, NemoModelConfig config, TorchCheckpoint checkpoint,
                             std::vector<std::string> pieces)
    : archive_(std::move(archive)), config_(std::move(config)), checkpoint_(std::move(checkpoint)),
      pieces_(std::move(pieces)) {}

NemoConverter NemoConverter::open(const fs::path& path) {
    NemoArchive archive = NemoArchive::open(path);
    NemoModelConfig config = NemoModelConfig::parse(text(archive.member(kConfigMember).data));

    const ArchiveMember& tokenizer = tokenizerMember(archive, config.tokenizerModel);
    std::vector<std::string> pieces = readSentencePieces(tokenizer.data, tokenizer.name);
    if (static_cast<std::int64_t>(pieces.size()) != config.decoder.vocabSize) {
        throw ConversionError(ConversionError::Kind::invalidTokenizer,
                              fmt::format("The tokenizer {} has {} pieces but decoder.vocab_size is {}", tokenizer.name,
                                          pieces.size(), config.decoder.vocabSize));
    }

    TorchCheckpoint checkpoint(archive.member(kWeightsMember).data, archive.file().keepAlive(), kWeightsMember);
    NemoConverter converter(std::move(archive), std::move(config), std::move(checkpoint), std::move(pieces));
    converter.checkTensors();
    return converter;
}

std::string NemoConverter::checkpointName(const std::string& expected) const {
    if (startsWith(expected, kJointOutputWithDropout) && !checkpoint_.has(expected)) {
        std::string alternative = kJointOutputWithoutDropout + expected.substr(kJointOutputWithDropout.size());
        if (checkpoint_.has(alternative)) return alternative;
    }
    return expected;
}

void NemoConverter::checkTensors() const {
    const std::string& label = checkpoint_.label();
    std::map<std::string, Shape> expected;
    for (const auto& [name, shape] : expectedTensors(config_)) expected.emplace(checkpointName(name), shape);

    for (const auto& [name, shape] : expected) {
        if (!checkpoint_.has(name)) {
            throw ConversionError(ConversionError::Kind::tensorMismatch, "The checkpoint " + label +
                                                                             " lacks the tensor " + name +
                                                                             ", which model_config.yaml implies");
        }
        const auto& found = checkpoint_.describe(name);
        if (found.shape != shape) {
            throw ConversionError(ConversionError::Kind::tensorMismatch,
                                  "The tensor " + name + " has the shape " + shapeText(found.shape) + " in " + label +
                                      ", but model_config.yaml implies " + shapeText(shape));
        }
        const auto type = checkpoint_.dataType(name);
        if (!type || (*type != DataType::float32 && *type != DataType::float16 && *type != DataType::float64)) {
            throw ConversionError(ConversionError::Kind::tensorMismatch, "The tensor " + name + " of " + label +
                                                                             " is stored as " + found.storageType +
                                                                             ", not as floating-point values");
        }
    }
    for (const auto& name : checkpoint_.names()) {
        const bool ours = std::any_of(std::begin(kNetworkPrefixes), std::end(kNetworkPrefixes),
                                      [&](const char* prefix) { return startsWith(name, prefix); });
        if (!ours || expected.count(name) || endsWith(name, ".num_batches_tracked")) continue;
        throw ConversionError(ConversionError::Kind::tensorMismatch,
                              "The checkpoint " + label + " holds the tensor " + name +
                                  ", which model_config.yaml does not account for");
    }
}

void NemoConverter::writeNetwork(const fs::path& modelFolder, const ModelDescription& description,
                                 const networks::Metadata& metadata, const TensorList& tensors,
                                 bool narrowProducts) const {
    GgufWriter writer;
    description.writeTo(writer);
    for (const auto& [key, value] : metadata) writer.set(key, value);
    for (const auto& [expectedName, shape] : tensors) {
        const std::string name = checkpointName(expectedName);
        // Product weights (matrices and convolution kernels) may be narrowed; norms, biases,
        // statistics and positional biases keep float32, as small as they are.
        const bool product = endsWith(name, ".weight") && shape.size() >= 2;
        writer.addTensor(name, checkpoint_.tensor(name),
                         narrowProducts && product ? DataType::float16 : DataType::float32);
    }
    fs::create_directories(modelFolder);
    writer.write(modelFolder / "model.gguf");
}

void NemoConverter::writeVocabulary(const fs::path& file) const {
    quillmere::Json vocabulary = quillmere::Json::object();
    for (std::size_t id = 0; id < pieces_.size(); ++id) vocabulary[std::to_string(id)] = pieces_[id];
    quillmere::writeFileAtomically(file, vocabulary.dump(),
                                   fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                       fs::perms::others_read);
}

void NemoConverter::convert(const fs::path& folder, const std::set<std::string>& names, std::stop_token stop) {
    const auto& known = outputNames();
    for (const auto& name : names) {
        if (std::find(known.begin(), known.end(), name) == known.end()) {
            throw ConversionError(ConversionError::Kind::unknownOutput,
                                  "A NeMo transducer archive cannot become " + name);
        }
    }
    const auto started = std::chrono::steady_clock::now();

    // Every tensor an output copies is checked against its checksum before anything is written.
    std::vector<std::string> copied;
    auto uses = [&](const TensorList& tensors) {
        for (const auto& t : tensors) copied.push_back(checkpointName(t.first));
    };
    if (names.count(ModelNames::ASR::preprocessorFile)) uses(config_.preprocessor.tensorShapes());
    if (names.count(ModelNames::ASR::encoderFile) || names.count(ModelNames::ASR::encoderV2File) ||
        names.count(ModelNames::ASR::encoderInt4File)) {
        uses(config_.encoder.tensorShapes());
    }
    if (names.count(ModelNames::ASR::decoderFile)) uses(config_.decoder.tensorShapes());
    if (names.count(ModelNames::ASR::jointFile) || names.count(ModelNames::ASR::jointV3File)) {
        uses(config_.joint.tensorShapes());
    }
    for (const auto& name : copied) {
        checkCancellation(stop);
        checkpoint_.verify(name);
        checkpoint_.tensor(name);  // its layout fits its storage
    }

    fs::create_directories(folder);
    sweepStaging(folder);
    StagingFolder staging{folder / (kStagingPrefix + quillmere::Uuid::random().lowercaseString())};
    fs::create_directories(staging.path);

    for (const auto& name : known) {
        if (!names.count(name)) continue;
        checkCancellation(stop);
        const fs::path out = staging.path / name;
        if (name == ModelNames::ASR::preprocessorFile) {
            writeNetwork(out, config_.preprocessor.description(), config_.preprocessor.metadata(),
                         config_.preprocessor.tensorShapes(), false);
        } else if (name == ModelNames::ASR::encoderFile || name == ModelNames::ASR::encoderV2File ||
                   name == ModelNames::ASR::encoderInt4File) {
            networks::FastConformerConfig encoder = config_.encoder;
            encoder.weightPrecision = encoderWeightPrecision_;
            writeNetwork(out, encoder.description(), encoder.metadata(), encoder.tensorShapes(),
                         name != ModelNames::ASR::encoderFile);
        } else if (name == ModelNames::ASR::decoderFile) {
            networks::PredictionNetworkConfig decoder = config_.decoder;
            decoder.weightPrecision = stepWeightPrecision_;
            writeNetwork(out, decoder.description(), decoder.metadata(), decoder.tensorShapes(), false);
        } else if (name == ModelNames::ASR::jointFile || name == ModelNames::ASR::jointV3File) {
            networks::JointNetworkConfig joint = config_.joint;
            joint.topK = name == ModelNames::ASR::jointV3File ? std::min(kJointTopK, joint.tokenLogits()) : 0;
            joint.weightPrecision = stepWeightPrecision_;
            writeNetwork(out, joint.description(), joint.metadata(), joint.tensorShapes(), false);
        } else {
            writeVocabulary(out);
        }
    }

    // Into place, one rename each: a reader sees an output whole or not at all.
    for (const auto& name : known) {
        if (!names.count(name)) continue;
        const fs::path target = folder / name;
        if (fs::exists(fs::symlink_status(target))) fs::remove_all(target);
        fs::rename(staging.path / name, target);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    logger().info(fmt::format("Wrote {} output(s) of {} into {} in {:.1f} s", names.size(),
                              archive_.path().filename().string(), folder.string(), seconds));
}

}  // namespace sonwright::convert
