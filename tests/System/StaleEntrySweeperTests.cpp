#include "System/PrivateTempDirectory.hpp"
#include "System/StaleEntrySweeper.hpp"

#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <fstream>

namespace quillmere {
namespace {

namespace fs = std::filesystem;
using Clock = StaleEntrySweeper::Clock;

class StaleEntrySweeperTest : public ::testing::Test {
protected:
    quillmere::testing::TempDir dir;
    const Clock::time_point now = Clock::now();

    // A folder with one file, last modified `hours` ago.
    void entry(const fs::path& root, const std::string& name, double hours) {
        fs::create_directories(root / name);
        std::ofstream(root / name / "audio.wav") << "x";
        fs::last_write_time(root / name, now - std::chrono::duration_cast<Clock::duration>(
                                                   std::chrono::duration<double>(hours * 3600)));
    }
    std::vector<std::string> remaining(const fs::path& root) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(root)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(StaleEntrySweeperTest, DayBasedSweepKeepsYoungExcludedHiddenAndUndatedEntries) {
    const auto root = dir / "InterruptedRecordings";
    entry(root, "FIFTEEN", 15 * 24);
    entry(root, "THIRTEEN", 13 * 24);
    entry(root, "IMPORTING", 30 * 24);
    entry(root, ".hidden", 30 * 24);
    fs::create_symlink(root / "gone", root / "undated");  // its date cannot be read
    const auto removed = StaleEntrySweeper::sweepStaleFolders(root, "interrupted-recording", 14, {"IMPORTING"}, now);
    EXPECT_EQ(removed, std::vector<std::string>{"FIFTEEN"});
    EXPECT_EQ(remaining(root), (std::vector<std::string>{".hidden", "IMPORTING", "THIRTEEN", "undated"}));

    // Retention decides: ten days survive a 14-day sweep and not a 7-day one.
    const auto dumps = dir / "dumps";
    entry(dumps, "ten", 10 * 24);
    EXPECT_TRUE(StaleEntrySweeper::sweepStaleFolders(dumps, "raw-mic-dump", 14, {}, now).empty());
    EXPECT_EQ(StaleEntrySweeper::sweepStaleFolders(dumps, "dictation-dump", 7, {}, now),
              std::vector<std::string>{"ten"});

    // A missing folder is skipped silently.
    EXPECT_TRUE(StaleEntrySweeper::sweepStaleFolders(dir / "missing", "x", 1, {}, now).empty());
}

TEST_F(StaleEntrySweeperTest, TemporarySweepTouchesOnlyKnownPrefixesPastTheirHours) {
    const auto root = dir / "tmp";
    entry(root, "quillmere-session-old", 25);
    entry(root, "quillmere-session-new", 23);
    entry(root, "diar-old", 48);
    entry(root, "quillmere-wavrepair-old", 30);
    entry(root, "quillmere-audio-export-old", 30);
    entry(root, "someone-elses-old", 500);
    const auto removed =
        StaleEntrySweeper::sweepOrphanedTempEntries(root, StaleEntrySweeper::temporarySessionPrefixes(), 24.0, now);
    EXPECT_EQ(removed.size(), 4u);
    EXPECT_EQ(remaining(root), (std::vector<std::string>{"quillmere-session-new", "someone-elses-old"}));

    // A stale link inside the swept folder goes; the old folder it points to elsewhere stays whole.
    entry(dir.path(), "outside", 500);
    fs::create_symlink(dir / "outside", root / "quillmere-session-link");
    EXPECT_EQ(
        StaleEntrySweeper::sweepOrphanedTempEntries(root, StaleEntrySweeper::temporarySessionPrefixes(), 24.0, now),
        std::vector<std::string>{"quillmere-session-link"});
    EXPECT_TRUE(fs::exists(dir / "outside" / "audio.wav"));
}

TEST(PrivateTempDirectory, CreatedClosedAndNeverAPlantedLinkOrOpenFolder) {
    quillmere::testing::TempDir parent;
    const auto folder = PrivateTempDirectory::pathUnder(parent.path());
    ASSERT_TRUE(folder.has_value());
    struct stat info {};
    ASSERT_EQ(::stat(folder->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_EQ(PrivateTempDirectory::pathUnder(parent.path()), folder) << "reused on the next call";

    ::chmod(folder->c_str(), 0777);
    EXPECT_FALSE(PrivateTempDirectory::pathUnder(parent.path()).has_value());
    fs::remove(*folder);

    quillmere::testing::TempDir elsewhere;
    fs::create_directory_symlink(elsewhere.path(), *folder);
    EXPECT_FALSE(PrivateTempDirectory::pathUnder(parent.path()).has_value());
}

}  // namespace
}  // namespace quillmere
