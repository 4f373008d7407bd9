#include "Platform/Preferences/PreferenceStore.hpp"

#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace quillmere {
namespace {

using Value = PreferenceStore::Value;

class PreferenceStoreTest : public ::testing::Test {
protected:
    testing::TempDir dir;
    std::filesystem::path file() const { return dir / "prefs" / "app.quillmere.json"; }
};

TEST_F(PreferenceStoreTest, RoundTripsTypesAndPersistsPrivately) {
    {
        PreferenceStore store(file());
        EXPECT_TRUE(store.setBool("b", true));
        EXPECT_TRUE(store.setInteger("i", 42));
        EXPECT_TRUE(store.setDouble("d", 2.5));
        EXPECT_TRUE(store.setString("s", "héllo"));
        EXPECT_TRUE(store.setData("data", std::string("\x00\x01\xff{}", 5)));
        EXPECT_TRUE(store.setDate("when", 1700000000.25));
        EXPECT_TRUE(store.set("list", Value::array({"a", "b"})));
    }
    PreferenceStore reopened(file());
    EXPECT_TRUE(reopened.boolForKey("b"));
    EXPECT_EQ(reopened.integerForKey("i"), 42);
    EXPECT_DOUBLE_EQ(reopened.doubleForKey("d"), 2.5);
    EXPECT_EQ(reopened.stringForKey("s"), "héllo");
    EXPECT_EQ(reopened.dataForKey("data"), std::string("\x00\x01\xff{}", 5));
    EXPECT_EQ(PreferenceStore::dateFromValue(*reopened.object("when")), 1700000000.25);
    EXPECT_EQ(*reopened.object("list"), Value::array({"a", "b"}));
    EXPECT_FALSE(reopened.dataForKey("s").has_value());  // text is not data

    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PreferenceStoreTest, AbsentKeysAndRegisteredDefaults) {
    PreferenceStore store(file());
    EXPECT_FALSE(store.boolForKey("missing"));
    EXPECT_EQ(store.integerForKey("missing"), 0);
    EXPECT_FALSE(store.stringForKey("missing").has_value());

    store.registerDefaults({{"limit", true}, {"percent", 10}});
    EXPECT_TRUE(store.boolForKey("limit"));
    EXPECT_EQ(store.integerForKey("percent"), 10);
    EXPECT_FALSE(store.hasStoredValue("limit"));
    EXPECT_TRUE(store.dictionaryRepresentation().empty());  // defaults are never written

    store.setBool("limit", false);
    EXPECT_FALSE(store.boolForKey("limit"));
    store.removeObject("limit");
    EXPECT_TRUE(store.boolForKey("limit"));
}

TEST(PreferenceStoreConversions, BooleanReadingOfAnyValue) {
    struct Case {
        Value value;
        bool expected;
    } cases[] = {
        {true, true},
        {false, false},
        {0, false},
        {2, true},
        {0.0, false},
        {"YES", true},
        {"yes", true},
        {"true", true},
        {"T", true},
        {"NO", false},
        {"false", false},
        {"0", false},
        {"  0012", true},
        {"-1", true},
        {"", false},
        {"banana", false},
        {Value::array(), false},
    };
    for (const auto& c : cases) EXPECT_EQ(PreferenceStore::booleanReading(c.value), c.expected) << c.value.dump();
}

TEST_F(PreferenceStoreTest, NumericAndTextConversions) {
    PreferenceStore store(file());
    store.set("text", " 17abc");
    store.set("real", 3.9);
    store.set("flag", true);
    store.set("int", 5);
    EXPECT_EQ(store.integerForKey("text"), 17);
    EXPECT_EQ(store.integerForKey("real"), 3);
    EXPECT_EQ(store.integerForKey("flag"), 1);
    EXPECT_DOUBLE_EQ(store.doubleForKey("text"), 17);
    EXPECT_EQ(store.stringForKey("int"), "5");
    EXPECT_EQ(store.stringForKey("real"), "3.8999999999999999");
    EXPECT_FALSE(store.stringForKey("missing"));
}

TEST_F(PreferenceStoreTest, SecondInstanceSeesChangesAndNotifies) {
    PreferenceStore a(file());
    PreferenceStore b(file());
    std::vector<std::string> seenByB;
    b.addObserver([&](const std::string& key) { seenByB.push_back(key); });
    EXPECT_FALSE(b.boolForKey("x"));  // loads the empty domain

    a.setBool("x", true);
    EXPECT_TRUE(b.boolForKey("x"));  // noticed the replaced file
    EXPECT_EQ(seenByB, std::vector<std::string>{"x"});

    // b's own write keeps a's key: every change is read-modify-write.
    b.setInteger("y", 2);
    EXPECT_TRUE(a.boolForKey("x"));
    EXPECT_EQ(a.integerForKey("y"), 2);
    PreferenceStore fresh(file());
    EXPECT_TRUE(fresh.boolForKey("x"));
    EXPECT_EQ(fresh.integerForKey("y"), 2);
}

TEST_F(PreferenceStoreTest, ObserversHearLocalChangesOnlyWhenValuesChange) {
    PreferenceStore store(file());
    std::vector<std::string> seen;
    const auto token = store.addObserver([&](const std::string& key) { seen.push_back(key); });
    store.setBool("k", true);
    store.setBool("k", true);  // no change
    store.removeObject("k");
    store.removeObserver(token);
    store.setBool("k", false);
    EXPECT_EQ(seen, (std::vector<std::string>{"k", "k"}));
}

TEST_F(PreferenceStoreTest, ConcurrentProcessesLoseNoKeys) {
    constexpr int perProcess = 60;
    std::filesystem::create_directories(file().parent_path());
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        PreferenceStore store(file());
        bool ok = true;
        for (int i = 0; i < perProcess; ++i) ok = store.setInteger("child." + std::to_string(i), i) && ok;
        _exit(ok ? 0 : 1);
    }
    PreferenceStore store(file());
    for (int i = 0; i < perProcess; ++i) EXPECT_TRUE(store.setInteger("parent." + std::to_string(i), i));
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);

    PreferenceStore check(file());
    const auto all = check.dictionaryRepresentation();
    EXPECT_EQ(all.size(), static_cast<size_t>(2 * perProcess));
}

// Another writer's file can look unchanged by size, time and inode (a rename onto a recycled
// inode within one clock tick); a write here must still start from what is on disk.
TEST_F(PreferenceStoreTest, WriteKeepsAnotherWritersChangeThatLooksUnchanged) {
    PreferenceStore store(file());
    ASSERT_TRUE(store.setInteger("theirs", 1));
    struct stat before {};
    ASSERT_EQ(::stat(file().c_str(), &before), 0);
    {
        std::ofstream other(file(), std::ios::trunc);  // same inode, same size
        other << Value{{"theirs", 2}}.dump();
    }
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), times, 0), 0);
    struct stat after {};
    ASSERT_EQ(::stat(file().c_str(), &after), 0);
    ASSERT_EQ(after.st_size, before.st_size);

    ASSERT_TRUE(store.setInteger("mine", 3));
    PreferenceStore fresh(file());
    EXPECT_EQ(fresh.integerForKey("theirs"), 2);
    EXPECT_EQ(fresh.integerForKey("mine"), 3);
}

TEST_F(PreferenceStoreTest, WriteFailureIsReportedAndTheChangeGoesOutLater) {
    // A store whose folder cannot be created still answers from memory but reports the failure.
    std::ofstream(dir / "blocker") << "x";
    PreferenceStore blocked(dir / "blocker" / "domain.json");
    EXPECT_FALSE(blocked.setBool("k", true));
    EXPECT_TRUE(blocked.boolForKey("k"));

    // Once the folder can be made, the next write carries the change that could not go out.
    std::filesystem::remove(dir / "blocker");
    EXPECT_TRUE(blocked.setBool("later", true));
    PreferenceStore fresh(dir / "blocker" / "domain.json");
    EXPECT_TRUE(fresh.boolForKey("k"));
    EXPECT_TRUE(fresh.boolForKey("later"));
}

// Holds the process's descriptor limit at the lowest free number, so no file can be opened.
class NoNewDescriptors {
public:
    NoNewDescriptors() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        const int lowest = ::dup(0);
        ::close(lowest);
        rlimit narrowed = saved_;
        narrowed.rlim_cur = static_cast<rlim_t>(lowest);
        ::setrlimit(RLIMIT_NOFILE, &narrowed);
    }
    ~NoNewDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

private:
    rlimit saved_{};
};

TEST_F(PreferenceStoreTest, ChangeThatCouldNotBeWrittenSurvivesAnotherWriter) {
    PreferenceStore mine(file());
    PreferenceStore theirs(file());
    ASSERT_TRUE(mine.setString("name", "Ada"));
    {
        NoNewDescriptors full;
        EXPECT_FALSE(mine.setString("name", "Grace"));
        EXPECT_FALSE(mine.removeObject("gone"));
    }
    ASSERT_TRUE(theirs.setBool("onboarded", true));
    // Reading here after the other write must not drop the change still waiting.
    EXPECT_EQ(mine.stringForKey("name"), "Grace");
    EXPECT_TRUE(mine.boolForKey("onboarded"));

    ASSERT_TRUE(mine.setBool("other", true));
    PreferenceStore check(file());
    EXPECT_EQ(check.stringForKey("name"), "Grace");
    EXPECT_TRUE(check.boolForKey("onboarded"));
    EXPECT_TRUE(check.boolForKey("other"));
}

TEST_F(PreferenceStoreTest, UnreadableFileIsSetAsideBeforeAnythingIsWritten) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"truncated", R"({"userName": "Ada", "onboardingComplete": tr)"},
        {"trailing comma", R"({"userName": "Ada",})"},
        {"random bytes", std::string("\x89PNG\r\n\x1a\n\x00\xff\xfe", 11)},
        {"top-level array", R"(["userName", "Ada"])"},
    };
    for (const auto& [label, contents] : cases) {
        SCOPED_TRACE(label);
        std::filesystem::remove_all(file().parent_path());
        std::filesystem::create_directories(file().parent_path());
        std::ofstream(file(), std::ios::binary) << contents;

        PreferenceStore store(file());
        store.registerDefaults({{"limitSystemVolumeWhileRecording", true}});
        std::vector<PreferenceStore::UnreadableFile> heard;
        EXPECT_FALSE(store.boolForKey("onboardingComplete"));  // starts from the defaults
        EXPECT_TRUE(store.boolForKey("limitSystemVolumeWhileRecording"));
        ASSERT_TRUE(store.setBool("migrationDone", true));

        // The notice waits for a handler, so a logger that reads this store can come first.
        store.setUnreadableFileHandler([&](const PreferenceStore::UnreadableFile& f) { heard.push_back(f); });
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_EQ(heard[0].original, file());
        EXPECT_EQ(heard[0].copy.parent_path(), file().parent_path());
        EXPECT_EQ(heard[0].copy.filename().string().rfind("app.quillmere.json.unreadable-", 0), 0u);
        EXPECT_FALSE(heard[0].reason.empty());
        std::ifstream kept(heard[0].copy, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), contents);

        PreferenceStore fresh(file());
        EXPECT_EQ(fresh.dictionaryRepresentation(), (std::map<std::string, Value>{{"migrationDone", true}}));
    }
}

TEST_F(PreferenceStoreTest, FileBrokenWhileRunningIsSetAsideAndTheHeldValuesWrittenAgain) {
    PreferenceStore store(file());
    std::vector<PreferenceStore::UnreadableFile> heard;
    store.setUnreadableFileHandler([&](const PreferenceStore::UnreadableFile& f) { heard.push_back(f); });
    ASSERT_TRUE(store.setString("name", "Ada"));
    std::ofstream(file(), std::ios::trunc) << "{not json";
    EXPECT_FALSE(store.synchronize());
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(store.stringForKey("name"), "Ada");
    EXPECT_TRUE(store.synchronize());  // nothing unreadable left
    ASSERT_TRUE(store.setBool("k", true));
    PreferenceStore fresh(file());
    EXPECT_EQ(fresh.stringForKey("name"), "Ada");
    EXPECT_EQ(heard.size(), 1u);
}

TEST_F(PreferenceStoreTest, WriteSweepsTemporariesAnInterruptedWriteLeft) {
    std::filesystem::create_directories(file().parent_path());
    const auto folder = file().parent_path();
    for (const char* name : {".app.quillmere.json.tmp-Ab12Cd", ".app.quillmere.json.tmp-zzzzzz",
                             ".other.json.tmp-Ab12Cd", ".app.quillmere.json.tmp-keep-me", "notes.txt"})
        std::ofstream(folder / name) << "{";
    PreferenceStore store(file());
    ASSERT_TRUE(store.setBool("k", true));
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{".app.quillmere.json.tmp-keep-me", ".other.json.tmp-Ab12Cd",
                                              "app.quillmere.json", "app.quillmere.json.lock", "notes.txt"}));
}

TEST_F(PreferenceStoreTest, TheSettingsFolderIsCreatedPrivateWhateverTheUmask) {
    const mode_t previous = ::umask(0);
    PreferenceStore store(dir / "config" / "quillmere" / "app.quillmere.json");
    const bool written = store.setBool("k", true);
    ::umask(previous);
    ASSERT_TRUE(written);
    for (const auto& folder : {dir / "config", dir / "config" / "quillmere"}) {
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
    }
}

TEST(PreferenceStorePaths, DomainFileLivesUnderConfigHome) {
    testing::ScopedEnv env("XDG_CONFIG_HOME", "/tmp/cfg-home");
    EXPECT_EQ(PreferenceStore::domainFile("app.quillmere"), "/tmp/cfg-home/quillmere/app.quillmere.json");
}

}  // namespace
}  // namespace quillmere

namespace quillmere {
namespace {

TEST_F(PreferenceStoreTest, WatchingHearsAnotherWriterWithoutAReadHere) {
    PreferenceStore watched(file());
    EXPECT_FALSE(watched.boolForKey("k"));  // loaded
    std::mutex m;
    std::condition_variable cv;
    std::vector<std::string> seen;
    watched.addObserver([&](const std::string& key) {
        std::lock_guard lock(m);
        seen.push_back(key);
        cv.notify_all();
    });
    watched.startWatching();
    watched.startWatching();  // idempotent

    PreferenceStore other(file());
    other.setBool("k", true);
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return !seen.empty(); }));
    EXPECT_EQ(seen.front(), "k");
    lock.unlock();
    watched.stopWatching();
}

}  // namespace
}  // namespace quillmere
