// The converter against the tiny archive tools/tiny-nemo/make_tiny_nemo.py wrote with torch: the
// converted set must reproduce the outputs that script computed with plain torch operations, and
// an archive whose configuration and checkpoint disagree must fail, naming the culprit, before
// anything is written.
#include "Platform/ModelRuntime/Gguf.hpp"
#include "Platform/ModelRuntime/Model.hpp"
#include "Sonwright/Convert/ConversionError.hpp"
#include "Sonwright/Convert/NemoConverter.hpp"
#include "Sonwright/Convert/StoredZip.hpp"
#include "Sonwright/Networks/TransducerArchitectures.hpp"

#include "Sonwright/support/ArchiveBuilder.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <fstream>
#include <set>

namespace fs = std::filesystem;
using namespace sonwright;
using namespace sonwright::convert;
using quillmere::runtime::DataType;
using quillmere::runtime::FeatureMap;
using quillmere::runtime::Model;
using quillmere::runtime::Tensor;

namespace {

const fs::path kFixtures = QUILLMERE_SONWRIGHT_FIXTURES;
const fs::path kArchive = kFixtures / "tiny-tdt.nemo";

nlohmann::json reference() {
    std::ifstream in(kFixtures / "tiny-tdt-reference.json");
    return nlohmann::json::parse(in);
}

std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeText(const fs::path& p, const std::string& content) { std::ofstream(p, std::ios::binary) << content; }

std::vector<float> flat(const nlohmann::json& rows) {
    std::vector<float> out;
    for (const auto& row : rows) {
        if (row.is_array()) {
            for (double v : row) out.push_back(static_cast<float>(v));
        } else {
            out.push_back(static_cast<float>(row.get<double>()));
        }
    }
    return out;
}

// Largest difference between a runtime tensor and reference values, both in row-major order.
double maxError(const Tensor& actual, const std::vector<float>& expected) {
    const auto values = actual.toFloats();
    EXPECT_EQ(values.size(), expected.size());
    double worst = 0;
    for (std::size_t i = 0; i < std::min(values.size(), expected.size()); ++i) {
        worst = std::max(worst, std::abs(static_cast<double>(values[i]) - expected[i]));
    }
    return worst;
}

Tensor transposed(const nlohmann::json& rows) {
    // [frames][width] as [1, width, frames]
    const auto frames = static_cast<std::int64_t>(rows.size()), width = static_cast<std::int64_t>(rows[0].size());
    Tensor t = Tensor::allocate({1, width, frames}, DataType::float32);
    for (std::int64_t f = 0; f < frames; ++f) {
        for (std::int64_t c = 0; c < width; ++c) t.at<float>({0, c, f}) = rows[f][c].get<float>();
    }
    return t;
}

std::vector<float> transposedValues(const nlohmann::json& rows) { return transposed(rows).toFloats(); }

Tensor state(const nlohmann::json& rows) {
    const auto layers = static_cast<std::int64_t>(rows.size()), width = static_cast<std::int64_t>(rows[0].size());
    return Tensor::fromValues<float>({layers, 1, width}, flat(rows));
}

std::int32_t scalarInt(const Tensor& t) { return static_cast<std::int32_t>(t.toDoubles().at(0)); }

class NemoConversion : public ::testing::Test {
protected:
    NemoConversion() { networks::registerTransducerArchitectures(); }

    quillmere::testing::TempDir dir;
    nlohmann::json ref = reference();
};

TEST_F(NemoConversion, TheConvertedSetReproducesTheReferenceArithmetic) {
    auto converter = NemoConverter::open(kArchive);
    converter.setEncoderWeightPrecision(std::nullopt);  // the stored types, for the reference comparison
    converter.setStepWeightPrecision(std::nullopt);
    const std::set<std::string> all(NemoConverter::outputNames().begin(), NemoConverter::outputNames().end());
    converter.convert(dir.path(), all);
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        EXPECT_TRUE(all.count(entry.path().filename().string())) << "left behind: " << entry.path();
    }

    // Front end: the reference audio with its real length.
    const auto audio = flat(ref["audio"]);
    const auto n = static_cast<std::int64_t>(audio.size());
    auto preprocessor = Model::load(dir / "Preprocessor.mlmodelc");
    auto mel = preprocessor->predict({{"audio_signal", Tensor::fromValues<float>({1, n}, audio)},
                                      {"audio_length", Tensor::fromValues<std::int32_t>({1}, {ref["audio_length"]})}});
    EXPECT_EQ(scalarInt(mel.at("mel_length")), ref["mel_length"].get<int>());
    EXPECT_LT(maxError(mel.at("mel"), flat(ref["mel"])), 1e-4);

    // One encoder pass over the reference features, in both stored precisions.
    const FeatureMap features{
        {"mel", Tensor::fromValues<float>({1, 16, static_cast<std::int64_t>(ref["mel"][0].size())}, flat(ref["mel"]))},
        {"mel_length", Tensor::fromValues<std::int32_t>({1}, {ref["mel_length"]})}};
    for (const auto& [name, tolerance] :
         std::vector<std::pair<std::string, double>>{{"Encoder.mlmodelc", 2e-5}, {"Encoder_v2.mlmodelc", 1e-2}}) {
        auto encoded = Model::load(dir / name)->predict(features);
        EXPECT_EQ(scalarInt(encoded.at("encoder_length")), ref["encoder_length"].get<int>()) << name;
        EXPECT_LT(maxError(encoded.at("encoder"), transposedValues(ref["encoder"])), tolerance) << name;
    }
    const auto narrow = quillmere::runtime::GgufFile::open(dir / "Encoder_v2.mlmodelc" / "model.gguf");
    EXPECT_FALSE(narrow.has("tdt.encoder.weight_precision"));
    EXPECT_EQ(narrow.findTensor("encoder.layers.1.feed_forward2.linear1.weight")->dataType, DataType::float16);
    EXPECT_EQ(narrow.findTensor("encoder.layers.1.feed_forward2.linear1.bias")->dataType, DataType::float32);

    // The prediction network: the start of a sequence, then one token from that state.
    auto decoder = Model::load(dir / "Decoder.mlmodelc");
    const auto& d = ref["decoder"];
    auto step = [&](int token, const Tensor& h, const Tensor& c) {
        return decoder->predict({{"targets", Tensor::fromValues<std::int32_t>({1, 1}, {token})},
                                 {"target_length", Tensor::fromValues<std::int32_t>({1}, {1})},
                                 {"h_in", h},
                                 {"c_in", c}});
    };
    const Tensor zeros = Tensor::allocate({2, 1, 24}, DataType::float32);
    auto start = step(70, zeros, zeros.clone());
    EXPECT_LT(maxError(start.at("decoder"), flat(d["start"])), 1e-6);
    EXPECT_LT(maxError(start.at("h_out"), flat(d["h"])), 1e-6);
    auto next = step(d["token"], state(d["h"]), state(d["c"]));
    EXPECT_LT(maxError(next.at("decoder"), flat(d["output"])), 1e-6);
    EXPECT_LT(maxError(next.at("h_out"), flat(d["h_out"])), 1e-6);
    EXPECT_LT(maxError(next.at("c_out"), flat(d["c_out"])), 1e-6);

    // The joint on one reference encoder frame and that prediction, with and without top-K.
    const auto& j = ref["joint"];
    const auto& frame = ref["encoder"][j["frame"].get<int>()];
    const FeatureMap step2{{"encoder_step", Tensor::fromValues<float>({1, 32, 1}, flat(frame))},
                           {"decoder_step", Tensor::fromValues<float>({1, 24, 1}, flat(d["output"]))}};
    auto decision = Model::load(dir / "JointDecision.mlmodelc")->predict(step2);
    EXPECT_EQ(scalarInt(decision.at("token_id")), j["token"].get<int>());
    EXPECT_NEAR(decision.at("token_prob").toFloats()[0], j["probability"].get<double>(), 1e-5);
    EXPECT_EQ(scalarInt(decision.at("duration")), j["duration"].get<int>());
    auto top = Model::load(dir / "JointDecisionv3.mlmodelc")->predict(step2);
    std::vector<int> ids;
    for (double id : top.at("top_k_ids").toDoubles()) ids.push_back(static_cast<int>(id));
    EXPECT_EQ(ids, j["top_k_ids"].get<std::vector<int>>());
    EXPECT_LT(maxError(top.at("top_k_logits"), flat(j["top_k_logits"])), 1e-5);

    // The vocabulary, from the tokenizer the archive carries.
    const auto vocabulary = nlohmann::json::parse(readText(dir / "parakeet_vocab.json"));
    ASSERT_EQ(vocabulary.size(), ref["vocabulary"].size());
    for (std::size_t id = 0; id < vocabulary.size(); ++id) {
        EXPECT_EQ(vocabulary[std::to_string(id)], ref["vocabulary"][id]);
    }
}

// The fixture's members, to be altered and written back as a new archive.
struct AlteredArchive {
    std::vector<sonwright::testing::TarMember> members;
    std::vector<std::pair<std::string, std::string>> checkpoint;

    AlteredArchive() {
        const auto archive = NemoArchive::open(kArchive);
        for (const auto& m : archive.members()) {
            const std::string bytes(reinterpret_cast<const char*>(m.data.data()), m.data.size());
            if (m.name == "model_weights.ckpt") {
                const StoredZip zip(m.data, m.name);
                for (const auto& e : zip.entries()) {
                    checkpoint.emplace_back(e.name,
                                            std::string(reinterpret_cast<const char*>(e.data.data()), e.data.size()));
                }
            } else {
                members.push_back({"./" + m.name, bytes});
            }
        }
    }
    std::string& member(const std::string& name) {
        for (auto& m : members) {
            if (m.name == "./" + name) return m.content;
        }
        throw std::out_of_range(name);
    }
    std::string& entry(const std::string& name) {
        for (auto& e : checkpoint) {
            if (e.first == name) return e.second;
        }
        throw std::out_of_range(name);
    }
    fs::path write(const fs::path& at) const {
        auto all = members;
        all.push_back({"./model_weights.ckpt", sonwright::testing::storedZip(checkpoint)});
        writeText(at, sonwright::testing::tarArchive(all));
        return at;
    }
};

void replace(std::string& text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
}

TEST_F(NemoConversion, ConfigurationAndCheckpointMustAgree) {
    struct Case {
        const char* what;
        std::function<void(AlteredArchive&)> alter;
        ConversionError::Kind kind;
        std::string named;
    };
    const auto yaml = [](std::string from, std::string to) {
        return [=](AlteredArchive& a) { replace(a.member("model_config.yaml"), from, to); };
    };
    const std::vector<Case> cases{
        {"a layer more than the checkpoint holds", yaml("  n_layers: 2\n", "  n_layers: 3\n"),
         ConversionError::Kind::tensorMismatch, "encoder.layers.2."},
        {"a layer less", yaml("  n_layers: 2\n", "  n_layers: 1\n"), ConversionError::Kind::tensorMismatch,
         "encoder.layers.1."},
        {"another joint width", yaml("\n    joint_hidden: 20\n", "\n    joint_hidden: 21\n"),
         ConversionError::Kind::tensorMismatch, "joint."},
        {"a field left out", yaml("  xscaling: true\n", ""), ConversionError::Kind::invalidConfiguration,
         "encoder.xscaling"},
        {"a field of the wrong kind", yaml("  n_heads: 4\n", "  n_heads: four\n"),
         ConversionError::Kind::invalidConfiguration, "encoder.n_heads"},
        {"widths that do not chain", yaml("    encoder_hidden: 32\n", "    encoder_hidden: 33\n"),
         ConversionError::Kind::invalidConfiguration, "joint.jointnet.encoder_hidden"},
        {"a tokenizer of another size",
         [](AlteredArchive& a) {
             replace(a.member("model_config.yaml"), "  vocab_size: 70\n", "  vocab_size: 69\n");
             replace(a.member("model_config.yaml"), "  num_classes: 70\n", "  num_classes: 69\n");
         },
         ConversionError::Kind::invalidTokenizer, "decoder.vocab_size"},
        {"a renamed tensor",
         [](AlteredArchive& a) { replace(a.entry("model_weights/data.pkl"), "joint.enc.bias", "joint.enc.bia2"); },
         ConversionError::Kind::tensorMismatch, "joint.enc.bias"},
        {"no configuration",
         [](AlteredArchive& a) { std::erase_if(a.members, [](auto& m) { return m.name == "./model_config.yaml"; }); },
         ConversionError::Kind::missingMember, "model_config.yaml"},
    };
    for (const auto& c : cases) {
        AlteredArchive altered;
        c.alter(altered);
        const fs::path archive = altered.write(dir / "altered.nemo");
        try {
            NemoConverter::open(archive);
            ADD_FAILURE() << c.what << ": converted";
        } catch (const ConversionError& e) {
            EXPECT_EQ(e.kind(), c.kind) << c.what << ": " << e.what();
            EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << c.what << ": " << e.what();
        }
    }

    // The archive rebuilt unaltered converts: the cases above fail for their alteration alone.
    EXPECT_NO_THROW(NemoConverter::open(AlteredArchive().write(dir / "unaltered.nemo")));
}

TEST_F(NemoConversion, ADamagedTensorFailsBeforeAnythingIsWritten) {
    // One byte of the encoder's last weight flipped in place: the pickle still reads, the
    // storage no longer matches its checksum.
    std::string bytes = readText(kArchive);
    {
        const auto archive = NemoArchive::open(kArchive);
        const auto& ckpt = archive.member("model_weights.ckpt");
        TorchCheckpoint checkpoint(ckpt.data, archive.file().keepAlive(), ckpt.name);
        const auto& t = checkpoint.describe("encoder.layers.1.norm_out.bias");
        const StoredZip zip(ckpt.data, ckpt.name);
        const auto* entry = zip.find("model_weights/data/" + t.storageKey);
        bytes[static_cast<std::size_t>(entry->data.data() - archive.file().bytes().data())] ^= 0x40;
    }
    writeText(dir / "damaged.nemo", bytes);
    auto converter = NemoConverter::open(dir / "damaged.nemo");

    const fs::path out = dir / "models";
    converter.convert(out, {"Decoder.mlmodelc"});  // does not copy the damaged tensor
    try {
        converter.convert(out, {"Preprocessor.mlmodelc", "Encoder.mlmodelc"});
        FAIL() << "converted a damaged tensor";
    } catch (const ConversionError& e) {
        EXPECT_EQ(e.kind(), ConversionError::Kind::malformedArchive);
        EXPECT_NE(std::string(e.what()).find("checksum"), std::string::npos) << e.what();
    }
    std::vector<std::string> present;
    for (const auto& entry : fs::directory_iterator(out)) present.push_back(entry.path().filename().string());
    EXPECT_EQ(present, std::vector<std::string>{"Decoder.mlmodelc"});
    EXPECT_THROW(converter.convert(out, {"Decoder.mlmodelc", "Weights.bin"}), ConversionError);
}

// Every encoder variant the application selects is meant to run on int8 products: without the
// key a float32 folder would prepare 2.4 GB of float32 weights and run at half the speed. The
// prediction network and the joint likewise: in float32 their steps cost half the encoder's time.
TEST_F(NemoConversion, ConvertedFoldersAskForInt8Products) {
    auto converter = NemoConverter::open(kArchive);
    const std::pair<const char*, const char*> folders[] = {{"Encoder.mlmodelc", "tdt.encoder.weight_precision"},
                                                           {"Encoder_v2.mlmodelc", "tdt.encoder.weight_precision"},
                                                           {"EncoderInt4.mlmodelc", "tdt.encoder.weight_precision"},
                                                           {"Decoder.mlmodelc", "tdt.decoder.weight_precision"},
                                                           {"JointDecision.mlmodelc", "tdt.joint.weight_precision"},
                                                           {"JointDecisionv3.mlmodelc", "tdt.joint.weight_precision"}};
    std::set<std::string> names;
    for (const auto& [name, key] : folders) names.insert(name);
    converter.convert(dir.path(), names);
    for (const auto& [name, key] : folders) {
        const auto file = quillmere::runtime::GgufFile::open(dir / name / "model.gguf");
        EXPECT_EQ(file.string(key), "int8") << name;
        EXPECT_NO_THROW(Model::load(dir / name)) << name;
    }
}

}  // namespace
