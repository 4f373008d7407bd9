#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <thread>

#include "Core/AtomicFile.hpp"
#include "support/TempDirFixture.hpp"

using namespace quillmere;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

mode_t modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
}

}  // namespace

TEST(AtomicFileTest, WritesReplacesAndSetsTheExactMode) {
    quillmere::testing::TempDir dir;
    const fs::path file = dir / "settings.json";
    const mode_t oldMask = ::umask(077);
    writeFileAtomically(file, std::string_view("first"));
    EXPECT_EQ(readFile(file), "first");
    EXPECT_EQ(modeOf(file), 0600u);

    const std::string big(1 << 20, 'x');
    writeFileAtomically(file, std::string_view(big), fs::perms(0644));
    ::umask(oldMask);
    EXPECT_EQ(readFile(file), big);
    EXPECT_EQ(modeOf(file), 0644u);  // not narrowed by the umask
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"settings.json"});

    const std::vector<std::uint8_t> bytes{0, 1, 2, 0xFF};
    writeFileAtomically(file, std::span<const std::uint8_t>(bytes));
    EXPECT_EQ(readFile(file), std::string("\0\1\2\xFF", 4));
    writeFileAtomically(file, std::string_view());
    EXPECT_EQ(readFile(file), "");
}

TEST(AtomicFileTest, FailedWriteLeavesTheOldFileAndNoTemporary) {
    quillmere::testing::TempDir dir;
    const fs::path file = dir / "data.bin";
    writeFileAtomically(file, std::string_view("old contents"));

    // A file-size limit makes the write itself fail part-way (works for root too). Done in a
    // child so the limit and the ignored signal do not leak into the test process.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{4, 4};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        try {
            writeFileAtomically(file, std::string_view("new contents that do not fit"));
        } catch (const FileError& e) {
            ::_exit(e.kind() == FileError::Kind::writeFailed && e.errorNumber() == EFBIG ? 0 : 2);
        } catch (...) {
            ::_exit(3);
        }
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(readFile(file), "old contents");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"data.bin"});
}

TEST(AtomicFileTest, StreamedContentLandsWholeOrNotAtAll) {
    quillmere::testing::TempDir dir;
    const fs::path file = dir / "data.bin";
    writeFileAtomically(file, [](const FileSink& sink) {
        sink("first ");
        sink("");
        sink("second");
    });
    EXPECT_EQ(readFile(file), "first second");
    // A producer failing half-way leaves the old file and no temporary.
    EXPECT_THROW(writeFileAtomically(file,
                                     [](const FileSink& sink) {
                                         sink("partial");
                                         throw std::runtime_error("producer failed");
                                     }),
                 std::runtime_error);
    EXPECT_EQ(readFile(file), "first second");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"data.bin"});
}

TEST(AtomicFileTest, ErrorsCarryTheReason) {
    quillmere::testing::TempDir dir;
    // Renaming over a folder fails: the folder stays, the temporary file goes.
    fs::create_directory(dir / "folder");
    std::ofstream(dir / "folder" / "keep") << "x";
    try {
        writeFileAtomically(dir / "folder", std::string_view("data"));
        FAIL() << "wrote over a folder";
    } catch (const FileError& e) {
        EXPECT_EQ(e.kind(), FileError::Kind::writeFailed);
        EXPECT_NE(std::string(e.what()).find("folder"), std::string::npos);
    }
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"folder"});

    EXPECT_THROW(writeFileAtomically(dir / "missing" / "f", std::string_view("x")), FileError);
    EXPECT_EQ(readFile(dir / "missing" / "f"), std::nullopt);
    EXPECT_THROW(readFile(dir / "folder"), FileError);
}

TEST(AtomicFileTest, EnsureDirectoryCreatesParentsWithTheMode) {
    quillmere::testing::TempDir dir;
    const fs::path nested = dir / "a" / "b" / "c";
    const mode_t oldMask = ::umask(022);
    ensureDirectory(nested, fs::perms(0700));
    ensureDirectory(nested, fs::perms(0755));  // existing: left as it is
    ::umask(oldMask);
    EXPECT_TRUE(fs::is_directory(nested));
    EXPECT_EQ(modeOf(dir / "a"), 0700u);
    EXPECT_EQ(modeOf(nested), 0700u);

    writeFileAtomically(dir / "file", std::string_view("x"));
    try {
        ensureDirectory(dir / "file");
        FAIL();
    } catch (const FileError& e) {
        EXPECT_EQ(e.kind(), FileError::Kind::createDirectoryFailed);
        EXPECT_EQ(e.errorNumber(), ENOTDIR);
    }
    EXPECT_THROW(ensureDirectory(dir / "file" / "sub"), FileError);
}

TEST(AtomicFileTest, NamesAsLongAsTheFileSystemAllows) {
    quillmere::testing::TempDir dir;
    const fs::path file = dir / std::string(255, 'n');
    writeFileAtomically(file, std::string_view("long"));
    EXPECT_EQ(readFile(file), "long");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{std::string(255, 'n')});
}

TEST(AtomicFileTest, ConcurrentWritersEachLeaveAWholeFile) {
    quillmere::testing::TempDir dir;
    const fs::path file = dir / "shared.json";
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) writeFileAtomically(file, std::string(4096, static_cast<char>('a' + t)));
        });
    }
    for (auto& w : writers) w.join();
    const auto contents = readFile(file);
    ASSERT_TRUE(contents);
    ASSERT_EQ(contents->size(), 4096u);
    EXPECT_EQ(std::count(contents->begin(), contents->end(), contents->front()), 4096);
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"shared.json"});
}
