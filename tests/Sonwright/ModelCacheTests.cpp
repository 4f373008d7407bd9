#include "Sonwright/Shared/Download/DownloadTypes.hpp"
#include "Sonwright/Shared/Download/ModelCache.hpp"

#include "Sonwright/support/LogCapture.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace fs = std::filesystem;
using namespace sonwright;
using quillmere::testing::TempDir;
using sonwright::testing::LogCapture;

namespace {

void writeFile(const fs::path& p, std::size_t size) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
}

TEST(ModelCache, MissingModelsSortedAndVerified) {
    TempDir dir;
    EXPECT_TRUE(ModelCache::missingModels(dir.path(), {}).empty());
    EXPECT_EQ(ModelCache::missingModels(dir.path(), {"b.mlmodelc", "a.mlmodelc"}),
              (std::vector<std::string>{"a.mlmodelc", "b.mlmodelc"}));
    try {
        ModelCache::verifyModelsPresent(dir.path(), {"b.mlmodelc", "a.mlmodelc"});
        FAIL();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::modelNotFound);
        EXPECT_EQ(e.path(), "a.mlmodelc");
    }
    fs::create_directories(dir / "a.mlmodelc");
    fs::create_directories(dir / "b.mlmodelc");
    EXPECT_NO_THROW(ModelCache::verifyModelsPresent(dir.path(), {"b.mlmodelc", "a.mlmodelc"}));
}

TEST(ModelCache, IncompleteFilesAndLayoutValidation) {
    TempDir dir;
    LogCapture logs;
    writeFile(dir / "whole.mlmodelc" / ModelCache::compiledModelMarker, 4);
    writeFile(dir / "partial.mlmodelc" / ModelCache::compiledModelMarker, 4);
    writeFile(dir / "partial.mlmodelc" / "weights" / "deep" / "w.bin.partial", 4);
    fs::create_directories(dir / "nomarker.mlmodelc");
    writeFile(dir / "file.mlmodelc", 1);
    fs::create_directories(dir / "vocab");  // any other name only needs to exist
    auto incomplete =
        ModelCache::incompleteFiles(dir.path(), {"whole.mlmodelc", "partial.mlmodelc", "nomarker.mlmodelc",
                                                 "file.mlmodelc", "vocab", "absent.txt"});
    EXPECT_EQ(incomplete,
              (std::vector<std::string>{"absent.txt", "file.mlmodelc", "nomarker.mlmodelc", "partial.mlmodelc"}));
    EXPECT_EQ(logs.countContaining(std::string("Missing ") + ModelCache::compiledModelMarker + " in nomarker.mlmodelc"),
              1u);

    struct Case {
        std::string name;
        ModelFileError::Code code;
        fs::path path;
        std::string text;
    };
    const Case cases[] = {
        {"gone.mlmodelc", ModelFileError::Code::fileNoSuchFile, dir / "gone.mlmodelc",
         "Model file not found: gone.mlmodelc"},
        {"file.mlmodelc", ModelFileError::Code::fileReadCorruptFile, dir / "file.mlmodelc",
         "Model path is not a directory: file.mlmodelc"},
        {"nomarker.mlmodelc", ModelFileError::Code::fileReadCorruptFile,
         dir / "nomarker.mlmodelc" / ModelCache::compiledModelMarker,
         std::string("Missing ") + ModelCache::compiledModelMarker + " in model: nomarker.mlmodelc"},
    };
    for (const auto& c : cases) {
        try {
            ModelCache::validateCompiledModelLayout(dir / c.name, c.name);
            FAIL() << c.name;
        } catch (const ModelFileError& e) {
            EXPECT_EQ(e.code(), c.code);
            EXPECT_EQ(e.path(), c.path);
            EXPECT_EQ(e.what(), c.text);
        }
    }
    EXPECT_NO_THROW(ModelCache::validateCompiledModelLayout(dir / "whole.mlmodelc", "whole.mlmodelc"));
}

TEST(ModelCache, CreateDirectoryRobustlyReplacesBlockingFiles) {
    TempDir dir;
    LogCapture logs;
    writeFile(dir / "a" / "b", 3);  // a plain file where a folder must go
    ModelCache::createDirectoryRobustly(dir / "a" / "b" / "c" / "d");
    EXPECT_TRUE(fs::is_directory(dir / "a" / "b" / "c" / "d"));
    EXPECT_EQ(logs.countContaining("Removing file blocking directory creation: " + (dir / "a" / "b").string()), 1u);
    writeFile(dir / "target", 1);
    ModelCache::createDirectoryRobustly(dir / "target");
    EXPECT_TRUE(fs::is_directory(dir / "target"));
    EXPECT_NO_THROW(ModelCache::createDirectoryRobustly(dir / "target"));
}

TEST(ModelCache, PurgeAndUndersizedFiles) {
    TempDir dir;
    LogCapture logs;
    ModelCache::purgeCorruptedCache(dir / "nothing-here");
    EXPECT_TRUE(logs.lines().empty());
    writeFile(dir / "repo" / "x.bin", 2);
    ModelCache::purgeCorruptedCache(dir / "repo");
    EXPECT_FALSE(fs::exists(dir / "repo"));
    EXPECT_EQ(logs.countContaining("Successfully deleted corrupted cache at "), 1u);

    writeFile(dir / "model.bin", 40);
    writeFile(dir / "whole.bin", 10);
    auto entries = ModelCache::undersizedFiles(
        {{"sub/model.bin", 100}, {"sub/whole.bin", 10}, {"sub/empty.bin", 0}, {"sub/absent.bin", 5}, {"other/x", -1}},
        dir.path(), std::string("sub"));
    EXPECT_EQ(entries, (std::vector<std::string>{"absent.bin (0/5 bytes)", "model.bin (40/100 bytes)"}));
}

}  // namespace
