#include "Utilities/AppPaths.hpp"
#include "Utilities/AppResources.hpp"
#include "Utilities/BenchSandbox.hpp"
#include "Utilities/DevLogger.hpp"

#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace quillmere {
namespace {

namespace fs = std::filesystem;

unsigned modeOf(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

class AppPathsTest : public testing::XdgSandboxTest {};

TEST_F(AppPathsTest, DataFolderIsCreatedPrivateAndNarrowedOnEveryCall) {
    const fs::path folder = AppPaths::dataDirectory();
    EXPECT_EQ(folder, dataHome() / "quillmere");
    EXPECT_EQ(modeOf(folder), 0700u);
    fs::permissions(folder, fs::perms(0755), fs::perm_options::replace);
    EXPECT_EQ(AppPaths::dataDirectory(), folder);
    EXPECT_EQ(modeOf(folder), 0700u);
}

TEST_F(AppPathsTest, SandboxFolderReplacesTheDataFolder) {
    testing::ScopedEnv sandbox("QUILLMERE_DATA_DIR", (root() / "sandbox" / "nested").string());
    EXPECT_EQ(AppPaths::dataDirectory(), root() / "sandbox" / "nested");
    EXPECT_EQ(modeOf(root() / "sandbox" / "nested"), 0700u);
    EXPECT_FALSE(fs::exists(dataHome() / "quillmere"));
}

TEST_F(AppPathsTest, ASandboxFolderIsNeverNarrowedAndAFileIsRefused) {
    const fs::path shared = root() / "shared";
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms(01777), fs::perm_options::replace);
    EXPECT_EQ(AppPaths::prepareDataFolder(shared, false), shared);
    EXPECT_EQ(modeOf(shared), 0777u);
    struct stat st {};
    ::stat(shared.c_str(), &st);
    EXPECT_TRUE(st.st_mode & S_ISVTX) << "the sticky bit stays";
    const fs::path file = root() / "notes.txt";
    std::ofstream(file) << "mine";
    fs::permissions(file, fs::perms(0644), fs::perm_options::replace);
    for (bool owned : {false, true}) EXPECT_THROW(AppPaths::prepareDataFolder(file, owned), fs::filesystem_error);
    EXPECT_EQ(modeOf(file), 0644u);
    // Folders made for a new sandbox are private even under an open umask.
    const mode_t previous = ::umask(0);
    AppPaths::prepareDataFolder(root() / "new" / "deeper", false);
    ::umask(previous);
    EXPECT_EQ(modeOf(root() / "new"), 0700u);
    EXPECT_EQ(modeOf(root() / "new" / "deeper"), 0700u);
}

TEST_F(AppPathsTest, UnusableDataHomeThrows) {
    fs::remove_all(dataHome());
    std::ofstream(dataHome()) << "not a folder";
    EXPECT_THROW(AppPaths::dataDirectory(), fs::filesystem_error);
}

TEST(BenchSandboxTest, ResolutionRules) {
    using S = BenchSandbox::Source;
    struct Case {
        std::vector<std::string> args;
        const char* env;
        std::optional<std::string> root;
        S source;
    } cases[] = {
        {{"q"}, nullptr, std::nullopt, S::environment},
        {{"q", "--data-dir", "/tmp/a/"}, "/tmp/env", "/tmp/a", S::argument},
        {{"q", "--data-dir", "--verbose"}, "/tmp/env", "/tmp/env", S::environment},  // a flag is no value
        {{"q", "--data-dir"}, nullptr, std::nullopt, S::environment},
        {{"q"}, "  rel/dir \n", "/work/dir/rel/dir", S::environment},
        {{"q"}, "   ", std::nullopt, S::environment},
        {{"q", "--data-dir", "../x/./y"}, nullptr, "/work/x/y", S::argument},
    };
    for (const auto& c : cases) {
        const auto r = BenchSandbox::resolve(c.args, c.env, "/work/dir");
        ASSERT_EQ(r.has_value(), c.root.has_value()) << (c.env ? c.env : "null");
        if (r) {
            EXPECT_EQ(r->rootPath, *c.root);
            EXPECT_EQ(r->source, c.source);
        }
    }
    // First 12 hex digits of SHA-256("/tmp/a").
    const std::string suite = BenchSandbox::defaultsSuiteName("/tmp/a");
    EXPECT_EQ(suite.rfind("app.quillmere.sandbox.", 0), 0u);
    EXPECT_EQ(suite.size(), std::string("app.quillmere.sandbox.").size() + 12);
    EXPECT_NE(suite, BenchSandbox::defaultsSuiteName("/tmp/b"));
}

TEST(AppResourceBundleTest, SearchesBesideAndAboveTheExecutable) {
    testing::TempDir dir;
    const fs::path exe = dir / "build" / "bin" / "quillmere";
    fs::create_directories(exe.parent_path());
    EXPECT_EQ(AppResourceBundle::find(exe), std::nullopt);
    EXPECT_EQ(AppIconLoader::loadFromBundle(std::nullopt), std::nullopt);

    fs::create_directories(dir / "build" / AppResourceBundle::folderName);  // one level above
    EXPECT_EQ(AppResourceBundle::find(exe), dir / "build" / AppResourceBundle::folderName);
    fs::create_directories(exe.parent_path() / AppResourceBundle::folderName);  // nearer wins
    EXPECT_EQ(AppResourceBundle::find(exe), exe.parent_path() / AppResourceBundle::folderName);

    const auto bundle = AppResourceBundle::find(exe);
    EXPECT_EQ(AppIconLoader::loadFromBundle(bundle), std::nullopt);  // no icon yet
    std::ofstream(*bundle / "app_icon.png") << "not a png";
    EXPECT_EQ(AppIconLoader::loadFromBundle(bundle), std::nullopt);
    const std::string png("\x89PNG\r\n\x1a\nrest", 12);
    std::ofstream(*bundle / "app_icon.png", std::ios::binary | std::ios::trunc) << png;
    EXPECT_EQ(AppIconLoader::loadFromBundle(bundle), png);
}

class LaunchAtLoginTest : public testing::XdgSandboxTest {};

TEST_F(LaunchAtLoginTest, WritesAndRemovesTheAutostartEntry) {
    const fs::path entry = configHome() / "autostart" / "quillmere.desktop";
    EXPECT_EQ(LaunchAtLogin::autostartEntryPath(), entry);
    LaunchAtLogin::applyLaunchAtLoginSetting(false);  // never on: nothing to remove, no harm
    LaunchAtLogin::applyLaunchAtLoginSetting(true);
    ASSERT_TRUE(fs::exists(entry));
    std::ifstream in(entry);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("Exec=\"" + AppResourceBundle::executablePath().string() + "\""), std::string::npos);
    LaunchAtLogin::applyLaunchAtLoginSetting(false);
    EXPECT_FALSE(fs::exists(entry));
}

TEST(LaunchAtLoginEntry, ExecutablePathIsQuoted) {
    const std::string text = LaunchAtLogin::autostartEntry("/opt/my apps/$q\"x");
    EXPECT_NE(text.find("Exec=\"/opt/my apps/\\\\$q\\\\\"x\"\n"), std::string::npos) << text;

    // A percent sign is not a field code; a line break cannot start a key of its own.
    const std::string odd = LaunchAtLogin::autostartEntry("/opt/100%/q\nHidden=true");
    EXPECT_NE(odd.find("Exec=\"/opt/100%%/q\\nHidden=true\"\n"), std::string::npos) << odd;
    EXPECT_EQ(odd.find("\nHidden=true"), std::string::npos) << odd;
}

class CaptureErrors final : public LogOutput {
public:
    void systemLog(LogLevel level, const std::string& category, const std::string& message, bool) override {
        if (level == LogLevel::error) errors.push_back(category + ": " + message);
    }
    void mirror(const std::string&) override {}
    void file(const std::string&, const char*, const std::string&) override {}
    bool hasFile() const override { return false; }
    std::vector<std::string> errors;
};

TEST_F(LaunchAtLoginTest, FailureIsLoggedOnTheAppCategory) {
    CaptureErrors out;
    Log::ScopedOverride scope(LogSwitches{}, out);
    fs::create_directories(configHome());
    std::ofstream(configHome() / "autostart") << "a file, not a folder";
    LaunchAtLogin::applyLaunchAtLoginSetting(true);
    ASSERT_EQ(out.errors.size(), 1u);
    EXPECT_EQ(out.errors[0].rfind("app: Failed to enable launch at login: ", 0), 0u) << out.errors[0];
}

}  // namespace
}  // namespace quillmere
