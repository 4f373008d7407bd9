#include "Sonwright/Shared/AssetDownloader.hpp"

#include "Sonwright/support/HubTestBase.hpp"

namespace fs = std::filesystem;
using namespace sonwright;
using sonwright::testing::HubTestBase;
using sonwright::testing::LoopbackHub;

namespace {

class AssetDownloaderTest : public HubTestBase {
protected:
    AssetDownloader::Descriptor descriptor(AssetDownloader::TransferMode mode, bool skip = false) {
        return {"lexicon", hub.baseUrl() + "/o/m/resolve/main/lexicon.json", dir / "assets" / "lexicon.json", skip,
                std::move(mode)};
    }
    quillmere::http::HttpClient session;
    AppLogger logger{"AssetDownloader"};
};

TEST_F(AssetDownloaderTest, BothModesReplaceWhatIsThere) {
    hub.addFile("o/m", "lexicon.json", "{\"words\":1}");
    for (auto mode : {AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter),
                      AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover)}) {
        write(dir / "assets" / "lexicon.json", "old");
        auto path = AssetDownloader::ensure(descriptor(mode), session, logger);
        EXPECT_EQ(path, dir / "assets" / "lexicon.json");
        EXPECT_EQ(read(path), "{\"words\":1}");
    }
    EXPECT_EQ(logs.countContaining("Downloading lexicon…"), 2u);
    EXPECT_EQ(logs.countContaining("Cached lexicon to " + (dir / "assets" / "lexicon.json").string()), 2u);
}

TEST_F(AssetDownloaderTest, SkipsAnythingAlreadyThere) {
    fs::create_directories(dir / "assets" / "lexicon.json");  // even a folder
    AssetDownloader::ensure(descriptor(AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter), true),
                            session, logger);
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(logs.lines().empty());
}

TEST_F(AssetDownloaderTest, StatusesDecideWhatIsWritten) {
    hub.script("/o/m/resolve/main/lexicon.json", LoopbackHub::answer(404, "{}"));
    write(dir / "assets" / "lexicon.json", "keep");
    try {
        AssetDownloader::ensure(descriptor(AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter)),
                                session, logger);
        FAIL();
    } catch (const AssetDownloader::Error& e) {
        EXPECT_STREQ(e.what(), "Unexpected response (status 404) while downloading lexicon");
    }
    EXPECT_EQ(read(dir / "assets" / "lexicon.json"), "keep");

    hub.script("/o/m/resolve/main/lexicon.json", LoopbackHub::answer(204, ""));
    AssetDownloader::ensure(descriptor(AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter)),
                            session, logger);
    EXPECT_EQ(fs::file_size(dir / "assets" / "lexicon.json"), 0u);

    // A file URL answers without HTTP: refused with status -1 although the bytes arrived.
    write(dir / "source.txt", "bytes");
    try {
        AssetDownloader::fetchData("file://" + (dir / "source.txt").string(), "local", session, logger);
        FAIL();
    } catch (const AssetDownloader::Error& e) {
        EXPECT_EQ(e.statusCode(), -1);
    }
    hub.addFile("o/m", "voice.bin", "vvv");
    EXPECT_EQ(AssetDownloader::fetchData(hub.baseUrl() + "/o/m/resolve/main/voice.bin", "voice", session, logger),
              "vvv");
}

}  // namespace
