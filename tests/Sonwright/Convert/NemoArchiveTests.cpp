// The readers of the archive, its zip and its pickle refuse what is damaged or hostile with a
// ConversionError, and never read outside the file.
#include "Sonwright/Convert/ConversionError.hpp"
#include "Sonwright/Convert/NemoArchive.hpp"
#include "Sonwright/Convert/StateDictPickle.hpp"
#include "Sonwright/Convert/StoredZip.hpp"

#include "Sonwright/support/ArchiveBuilder.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;
using namespace sonwright::convert;
using sonwright::testing::TarMember;
using Kind = ConversionError::Kind;

namespace {

const fs::path kArchive = fs::path(QUILLMERE_SONWRIGHT_FIXTURES) / "tiny-tdt.nemo";

std::span<const std::uint8_t> bytesOf(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <class F>
void expectRefused(F&& read, Kind kind, const std::string& mentions, const std::string& what) {
    try {
        read();
        ADD_FAILURE() << what << ": accepted";
    } catch (const ConversionError& e) {
        EXPECT_EQ(e.kind(), kind) << what << ": " << e.what();
        EXPECT_NE(std::string(e.what()).find(mentions), std::string::npos) << what << ": " << e.what();
    }
}

TEST(NemoArchive, IndexesThePublicLayoutInPlace) {
    const auto archive = NemoArchive::open(kArchive);
    std::vector<std::string> names;
    for (const auto& m : archive.members()) names.push_back(m.name);
    EXPECT_EQ(names, (std::vector<std::string>{"3f2a9c0d5e6b47a1b8c9d0e1f2a3b4c5_tokenizer.model",
                                               "3f2a9c0d5e6b47a1b8c9d0e1f2a3b4c5_tokenizer.vocab",
                                               "3f2a9c0d5e6b47a1b8c9d0e1f2a3b4c5_vocab.txt", "model_config.yaml",
                                               "model_weights.ckpt"}));
    const auto& ckpt = archive.member("model_weights.ckpt");
    EXPECT_GE(ckpt.data.data(), archive.file().bytes().data());
    EXPECT_LE(ckpt.data.data() + ckpt.data.size(), archive.file().bytes().data() + archive.file().bytes().size());
    expectRefused([&] { archive.member("model.ckpt"); }, Kind::missingMember, "model.ckpt", "an absent member");
}

TEST(NemoArchive, BadArchivesFailCleanly) {
    quillmere::testing::TempDir dir;
    const std::string good = readText(kArchive);
    const TarMember config{"./model_config.yaml", "encoder: {}\n"};
    std::string badChecksum = sonwright::testing::tarArchive({config});
    badChecksum[0] = 'X';
    std::string gzip = "\x1f\x8b\x08";
    gzip.resize(1024);

    struct Case {
        const char* what;
        std::string bytes;
        Kind kind;
        std::string mentions;
    };
    const std::vector<Case> cases{
        {"cut inside a header", good.substr(0, 700), Kind::malformedArchive, "truncated"},
        {"cut inside the checkpoint", good.substr(0, good.size() / 2), Kind::malformedArchive, "truncated"},
        {"cut before its end block", good.substr(0, good.find(std::string(1024, '\0'), 3000 + 318461)),
         Kind::malformedArchive, "truncated"},
        {"empty", "", Kind::malformedArchive, "truncated"},
        {"a member climbing out", sonwright::testing::tarArchive({config, {"./../evil.yaml", "x"}}),
         Kind::malformedArchive, "'./../evil.yaml', that would leave"},
        {"an absolute member", sonwright::testing::tarArchive({{"/etc/passwd", "x"}}), Kind::malformedArchive,
         "'/etc/passwd', that would leave"},
        {"a link", sonwright::testing::tarArchive({config, {"./model_weights.ckpt", "", '2', "/etc/shadow"}}),
         Kind::malformedArchive, "link or a device"},
        {"a member named twice", sonwright::testing::tarArchive({config, config}), Kind::malformedArchive, "twice"},
        {"a damaged header", badChecksum, Kind::malformedArchive, "checksum"},
        {"compressed", gzip, Kind::unsupportedContent, "compressed"},
    };
    for (const auto& c : cases) {
        const fs::path path = dir / "case.nemo";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
        expectRefused([&] { NemoArchive::open(path); }, c.kind, c.mentions, c.what);
    }
}

TEST(StoredZip, ReadsBothEndRecordFormsAndRefusesTheRest) {
    const std::vector<std::pair<std::string, std::string>> entries{{"archive/data.pkl", "abc"},
                                                                   {"archive/data/0", std::string(100, 'x')}};
    for (bool zip64 : {false, true}) {
        const std::string bytes = sonwright::testing::storedZip(entries, zip64);
        const StoredZip zip(bytesOf(bytes), "w.ckpt");
        ASSERT_EQ(zip.entries().size(), 2u) << zip64;
        const auto* data = zip.find("archive/data/0");
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(data->data.data()), data->data.size()),
                  std::string(100, 'x'));
        EXPECT_NO_THROW(zip.verify(*data));
    }

    const std::string good = sonwright::testing::storedZip(entries);
    std::string compressed = good;
    compressed[8] = 8;  // the first local header says deflate: the directory's copy decides
    const auto directory = good.find("PK\x01\x02");
    compressed[directory + 10] = 8;
    std::string corrupted = good;
    corrupted[good.find(std::string(100, 'x'))] = 'y';
    expectRefused([&] { StoredZip(bytesOf(compressed), "w.ckpt"); }, Kind::unsupportedContent, "compressed",
                  "a compressed entry");
    expectRefused([&] { StoredZip(bytesOf(good.substr(0, good.size() - 5)), "w.ckpt"); }, Kind::malformedArchive,
                  "truncated", "a missing end record");
    expectRefused([&] { StoredZip(bytesOf(good.substr(directory - 20)), "w.ckpt"); }, Kind::malformedArchive,
                  "outside the file", "a directory before the start");
    const StoredZip damaged(bytesOf(corrupted), "w.ckpt");
    expectRefused([&] { damaged.verify(*damaged.find("archive/data/0")); }, Kind::malformedArchive, "checksum",
                  "damaged bytes");
}

// A pickle of protocol 2 as torch.save writes it, around `body`.
std::string pickle(const std::string& body) { return std::string("\x80\x02", 2) + body + "."; }

TEST(StateDictPickle, RefusesWhatAStateDictNeverUses) {
    const std::string dict = "ccollections\nOrderedDict\n)R";
    struct Case {
        const char* what;
        std::string bytes;
        Kind kind;
        std::string mentions;
    };
    const std::vector<Case> cases{
        {"a call of os.system",
         pickle("cos\nsystem\n(X\x02\x00\x00\x00lst"
                "R"),
         Kind::unsupportedContent, "os.system"},
        {"builtins eval by STACK_GLOBAL", pickle(std::string("\x8c\x08") + "builtins" + "\x8c\x04" + "eval" + "\x93"),
         Kind::unsupportedContent, "builtins.eval"},
        {"INST", pickle("(ios\nsystem\n"), Kind::unsupportedContent, "0x69"},
        {"OBJ", pickle(dict + "(o"), Kind::unsupportedContent, "0x6f"},
        {"an extension code", pickle("\x82\x01"), Kind::unsupportedContent, "0x82"},
        {"a text persistent id", pickle("Pfoo\n"), Kind::unsupportedContent, "0x50"},
        {"a storage class called", pickle("ctorch\nFloatStorage\n)R"), Kind::unsupportedContent, "torch.FloatStorage"},
        {"a pickle cut short", std::string("\x80\x02", 2) + dict + "(X\x10\x00\x00\x00short", Kind::malformedArchive,
         "truncated"},
        {"a memo entry never stored", pickle("h\x07"), Kind::malformedArchive, "memo"},
        {"nesting without end", pickle(std::string(200, '(') + std::string(200, 't')), Kind::malformedArchive,
         "deeper"},
        {"no dict at the end", pickle("K\x01"), Kind::malformedArchive, "state dict"},
    };
    for (const auto& c : cases) {
        expectRefused([&] { readStateDictPickle(bytesOf(c.bytes), "w.ckpt"); }, c.kind, c.mentions, c.what);
    }
}

}  // namespace
