// The v3 and v2 model sets on this platform: the download fetches the public NeMo archive
// through the hub client (listing, resume, retries, validation) and converts it into the set's
// folders, which the recognizer then loads. The archive is the tiny fixture the converter's
// tests use, served by the loopback hub under the public repositories' names.
#include "Sonwright/ASR/AsrModels.hpp"
#include "Sonwright/Shared/Download/DownloadTypes.hpp"
#include "Sonwright/Shared/Download/ModelHub.hpp"

#include "Sonwright/support/HubTestBase.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace sonwright;
using namespace sonwright::testing;
using quillmere::runtime::DataType;

namespace {

using V = AsrModelVersion;
using P = ParakeetEncoderPrecision;

const fs::path kArchive = fs::path(QUILLMERE_SONWRIGHT_FIXTURES) / "tiny-tdt.nemo";

class CheckpointDownload : public HubTestBase {
protected:
    fs::path root = dir / "Models";
    fs::path folder(V version) const { return root / AsrModelVersions::repo(version).folderName(); }

    static std::string repository(V version) {
        return version == V::v3 ? "nvidia/parakeet-tdt-0.6b-v3" : "nvidia/parakeet-tdt-0.6b-v2";
    }
    static std::string archiveName(V version) {
        return version == V::v3 ? "parakeet-tdt-0.6b-v3.nemo" : "parakeet-tdt-0.6b-v2.nemo";
    }
    void serve(V version, std::string bytes = read(kArchive)) {
        hub.addFile(repository(version), archiveName(version), std::move(bytes));
    }
    std::size_t archiveFetches(V version) const {
        return hub.count("/" + repository(version) + "/resolve/main/" + archiveName(version));
    }
    std::vector<std::string> contents(V version) const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder(version))) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    quillmere::testing::ScopedEnv data{"XDG_DATA_HOME", (dir / "data").string()};
};

TEST_F(CheckpointDownload, FetchesThePublicArchiveAndConvertsItIntoTheSet) {
    for (V version : {V::v3, V::v2}) {
        serve(version);
        std::vector<double> fractions;
        AsrModels::download(folder(version), false, version, P::int8V2,
                            [&](const DownloadProgress& p) { fractions.push_back(p.fractionCompleted); });
        EXPECT_EQ(archiveFetches(version), 1u);
        EXPECT_TRUE(AsrModels::modelsExist(folder(version), version, P::int8V2));
        // The archive is gone once converted, and no staging folder is left.
        const std::vector<std::string> expected =
            version == V::v3
                ? std::vector<std::string>{"Decoder.mlmodelc",       "Encoder_v2.mlmodelc",
                                           "JointDecision.mlmodelc", "JointDecisionv3.mlmodelc",
                                           "Preprocessor.mlmodelc",  "parakeet_vocab.json"}
                : std::vector<std::string>{"Decoder.mlmodelc", "Encoder.mlmodelc", "JointDecision.mlmodelc",
                                           "Preprocessor.mlmodelc", "parakeet_vocab.json"};
        EXPECT_EQ(contents(version), expected);
        // The archive's bytes come in under the download half of the progress.
        EXPECT_TRUE(std::any_of(fractions.begin(), fractions.end(), [](double f) { return f > 0 && f < 0.5; }));
        ASSERT_FALSE(fractions.empty());
        EXPECT_DOUBLE_EQ(fractions.back(), 1.0);
    }
    EXPECT_EQ(logs.countContaining("Converted parakeet-tdt-0.6b-v3.nemo into "), 1u);

    // The recognizer's loader takes the converted set, and its models run one after the other.
    // (The recognizer itself wants the full-size widths of v3, which this tiny archive lacks.)
    auto models = AsrModels::load(folder(V::v3), std::nullopt, V::v3, P::int8V2);
    EXPECT_EQ(models.vocabulary.size(), 70u);
    EXPECT_EQ(models.vocabulary.at(3), "\u2581w3");
    using quillmere::runtime::Tensor;
    const auto mel = models.preprocessor->predict({{"audio_signal", Tensor::allocate({1, 16000}, DataType::float32)},
                                                   {"audio_length", Tensor::fromValues<std::int32_t>({1}, {16000})}});
    const auto encoded = models.encoder->predict({{"mel", mel.at("mel")}, {"mel_length", mel.at("mel_length")}});
    const auto frames = encoded.at("encoder");
    const auto prediction = models.decoder->predict({{"targets", Tensor::fromValues<std::int32_t>({1, 1}, {70})},
                                                     {"target_length", Tensor::fromValues<std::int32_t>({1}, {1})},
                                                     {"h_in", Tensor::allocate({2, 1, 24}, DataType::float32)},
                                                     {"c_in", Tensor::allocate({2, 1, 24}, DataType::float32)}});
    const auto decision = models.joint->predict(
        {{"encoder_step", frames.slice(2, 0, 1).contiguous()}, {"decoder_step", prediction.at("decoder")}});
    EXPECT_LE(decision.at("token_id").toDoubles()[0], 70.0);
    EXPECT_EQ(decision.at("top_k_ids").shape(), (quillmere::runtime::Shape{1, 1, 64}));

    // Another encoder precision later: the archive is fetched again for that file alone.
    const auto decoderWritten = fs::last_write_time(folder(V::v3) / "Decoder.mlmodelc" / "model.gguf");
    AsrModels::download(folder(V::v3), false, V::v3, P::int8);
    EXPECT_EQ(archiveFetches(V::v3), 2u);
    EXPECT_EQ(logs.countContaining("Converted parakeet-tdt-0.6b-v3.nemo into Encoder.mlmodelc"), 1u);
    EXPECT_EQ(fs::last_write_time(folder(V::v3) / "Decoder.mlmodelc" / "model.gguf"), decoderWritten);

    // So does a lost vocabulary.
    fs::remove(folder(V::v3) / "parakeet_vocab.json");
    AsrModels::download(folder(V::v3), false, V::v3, P::int8);
    EXPECT_EQ(logs.countContaining("Converted parakeet-tdt-0.6b-v3.nemo into parakeet_vocab.json"), 1u);
    EXPECT_TRUE(AsrModels::modelsExist(folder(V::v3), V::v3, P::int8));
}

TEST_F(CheckpointDownload, AnInterruptedTransferResumesWhereItStopped) {
    const std::string bytes = read(kArchive);
    serve(V::v3, bytes);
    LoopbackHub::Scripted cut;
    cut.truncateAfter = bytes.size() / 3;
    hub.script("/nvidia/parakeet-tdt-0.6b-v3/resolve/main/parakeet-tdt-0.6b-v3.nemo", cut);
    AsrModels::download(folder(V::v3), false, V::v3, P::int8V2);
    EXPECT_TRUE(AsrModels::modelsExist(folder(V::v3), V::v3, P::int8V2));
    bool resumed = false;
    for (const auto& r : hub.requests())
        resumed = resumed || (r.path.find(".nemo") != std::string::npos && !r.range.empty());
    EXPECT_TRUE(resumed);
}

TEST_F(CheckpointDownload, AFailedConversionFailsLikeADownloadAndLeavesNothingPresent) {
    // An archive whose checkpoint is cut off: it downloads whole, but does not convert.
    const std::string bytes = read(kArchive);
    serve(V::v3, bytes.substr(0, bytes.size() / 2) + std::string(1024, '\0'));
    try {
        AsrModels::download(folder(V::v3), false, V::v3, P::int8V2);
        FAIL() << "a broken archive converted";
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::downloadFailed);
        EXPECT_NE(std::string(e.what()).find("parakeet-tdt-0.6b-v3.nemo"), std::string::npos) << e.what();
    }
    // As for any failed download: one purge and a fresh fetch, then the error.
    EXPECT_EQ(archiveFetches(V::v3), 2u);
    EXPECT_EQ(logs.countContaining("First load failed: "), 1u);
    EXPECT_EQ(logs.countContaining("Load-failure size diagnosis unavailable: parakeet-tdt-0.6b-v3 is converted"), 1u);
    EXPECT_FALSE(AsrModels::modelsExist(folder(V::v3), V::v3, P::int8V2));
    EXPECT_TRUE(contents(V::v3).empty());

    // A damaged converted model is purged and converted afresh once, like a damaged download.
    hub.removeFile("nvidia/parakeet-tdt-0.6b-v3", "parakeet-tdt-0.6b-v3.nemo");
    serve(V::v3);
    AsrModels::download(folder(V::v3), false, V::v3, P::int8V2);
    write(folder(V::v3) / "Decoder.mlmodelc" / "model.gguf", "damaged");
    auto models = AsrModels::load(folder(V::v3), std::nullopt, V::v3, P::int8V2);
    EXPECT_TRUE(models.decoder);
    EXPECT_EQ(logs.countContaining("First load failed: "), 2u);
    EXPECT_EQ(archiveFetches(V::v3), 4u);
}

}  // namespace
