// Launches of the real executable (and of a launch reduced to its single-instance step) as
// separate processes, the way a desktop starts them.
#include "Utilities/AppResources.hpp"
#include "support/TempDirFixture.hpp"

#include <QPixmap>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace quillmere {
namespace {

namespace fs = std::filesystem;

struct Launch {
    pid_t pid = -1;
    fs::path out;
    fs::path err;
};

std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Starts `program` with exactly `environment`, standard input empty, the outputs to files.
Launch start(const fs::path& folder, const std::string& name, const std::vector<std::string>& arguments,
             const std::vector<std::string>& environment) {
    Launch launch{-1, folder / (name + ".out"), folder / (name + ".err")};
    std::vector<char*> argv;
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    launch.pid = ::fork();
    if (launch.pid == 0) {
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(launch.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = ::open(launch.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    return launch;
}

int finish(const Launch& launch) {
    int status = 0;
    ::waitpid(launch.pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// Five launches at once, and five whose instance takes a while to listen: exactly one
// becomes the instance and every other hands its item to it.
TEST(InstanceLaunches, SimultaneousLaunchesMakeOneInstanceThatGetsEveryItem) {
    constexpr int count = 5;
    for (const char* listenDelay : {"0", "400"}) {
        SCOPED_TRACE(listenDelay);
        testing::TempDir dir;
        std::vector<Launch> launches;
        for (int i = 0; i < count; ++i) {
            launches.push_back(start(dir.path(), "launch" + std::to_string(i),
                                     {INSTANCE_CLAIM_CHILD, (dir / "data").string(), dir.path().string(),
                                      "item-" + std::to_string(i), std::to_string(count - 1), listenDelay},
                                     {}));
        }
        int instances = 0;
        int handedOver = 0;
        std::vector<std::string> delivered;
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(finish(launches[i]), 0) << slurp(launches[i].err);
            const auto output = lines(slurp(launches[i].out));
            ASSERT_FALSE(output.empty());
            if (output[0] == "instance") {
                ++instances;
                delivered.assign(output.begin() + 1, output.end());
                delivered.push_back("item-" + std::to_string(i));
            } else if (output[0] == "handed-over") {
                ++handedOver;
            }
        }
        EXPECT_EQ(instances, 1);
        EXPECT_EQ(handedOver, count - 1);
        std::sort(delivered.begin(), delivered.end());
        EXPECT_EQ(delivered, (std::vector<std::string>{"item-0", "item-1", "item-2", "item-3", "item-4"}));
    }
}

// The modes that serve programs run with no display at all, leave the application's shutdown
// state alone, and in MCP mode keep standard output for the protocol.
TEST(HeadlessLaunches, RunWithoutADisplayAndLeaveTheShutdownStateAlone) {
    struct Case {
        const char* flag;
        int status;
        bool quietStdout;
    };
    for (const Case& c : {Case{"--enable-diagnostics", 0, false}, Case{"--disable-diagnostics", 0, false},
                          Case{"--mcp-server", 1, true}, Case{"--test-transcription", 1, false}}) {
        SCOPED_TRACE(c.flag);
        testing::TempDir dir;
        const auto config = dir / "config";
        const auto sandbox = dir / "sandbox";
        fs::create_directories(sandbox);
        const std::vector<std::string> environment = {"HOME=" + (dir / "home").string(),
                                                      "XDG_CONFIG_HOME=" + config.string(),
                                                      "XDG_DATA_HOME=" + (dir / "data").string(),
                                                      "XDG_CACHE_HOME=" + (dir / "cache").string(),
                                                      "TMPDIR=" + dir.path().string(),
                                                      "QUILLMERE_DATA_DIR=" + sandbox.string(),
                                                      "PATH=/usr/bin:/bin"};
        const auto launch = start(dir.path(), "headless", {QUILLMERE_BINARY, c.flag}, environment);
        EXPECT_EQ(finish(launch), c.status) << slurp(launch.err);
        if (c.quietStdout) {
            EXPECT_EQ(slurp(launch.out), "");
        }
        const auto banner = slurp(c.quietStdout ? launch.err : launch.out);
        EXPECT_NE(banner.find("[BenchSandbox]"), std::string::npos);
        std::error_code error;
        for (fs::recursive_directory_iterator it(config, error), end; !error && it != end; it.increment(error)) {
            const auto& entry = *it;
            if (entry.path().extension() == ".json") {
                EXPECT_EQ(slurp(entry.path()).find("CleanShutdown"), std::string::npos) << entry.path();
            }
        }
    }
}

// A settings file that does not parse is kept under a dated name and reported, not replaced.
TEST(HeadlessLaunches, AnUnreadableSettingsFileIsKeptAndLogged) {
    testing::TempDir dir;
    const auto config = dir / "config" / "quillmere";
    fs::create_directories(config);
    std::ofstream(config / "app.quillmere.json") << R"({"userName": "Ada", "hasCompletedOnboarding": true,})";
    const std::vector<std::string> environment = {"HOME=" + (dir / "home").string(),
                                                  "XDG_CONFIG_HOME=" + (dir / "config").string(),
                                                  "XDG_DATA_HOME=" + (dir / "data").string(),
                                                  "XDG_CACHE_HOME=" + (dir / "cache").string(),
                                                  "TMPDIR=" + dir.path().string(),
                                                  "QUILLMERE_DEV=1",
                                                  "PATH=/usr/bin:/bin"};
    const auto launch = start(dir.path(), "diagnostics", {QUILLMERE_BINARY, "--enable-diagnostics"}, environment);
    EXPECT_EQ(finish(launch), 0) << slurp(launch.err);
    EXPECT_NE(slurp(launch.err).find("could not be read"), std::string::npos) << slurp(launch.err);
    int kept = 0;
    for (const auto& entry : fs::directory_iterator(config)) {
        if (entry.path().filename().string().rfind("app.quillmere.json.unreadable-", 0) == 0) {
            ++kept;
            EXPECT_NE(slurp(entry.path()).find("Ada"), std::string::npos);
        }
    }
    EXPECT_EQ(kept, 1);
}

// The icon the resources name ships with the build: the bundle's image beside the executable,
// and the themed icon (SVG and PNG sizes) the desktop entry names.
TEST(ApplicationIcon, TheBuildShipsTheIconTheResourcesName) {
    const auto bundle = fs::path(QUILLMERE_BINARY).parent_path() / AppResourceBundle::folderName;
    const auto bytes = AppIconLoader::loadFromBundle(bundle);
    ASSERT_TRUE(bytes);
    QPixmap image;
    ASSERT_TRUE(image.loadFromData(reinterpret_cast<const uchar*>(bytes->data()), static_cast<uint>(bytes->size())));
    EXPECT_EQ(image.size(), QSize(256, 256));

    const auto packaging = fs::path(QUILLMERE_SOURCE_DIR) / "packaging";
    EXPECT_NE(slurp(packaging / "app.quillmere.desktop").find("\nIcon=quillmere\n"), std::string::npos);
    EXPECT_NE(slurp(packaging / "icons" / "quillmere.svg").find("<svg"), std::string::npos);
    for (int size : {16, 32, 48, 64, 128, 256}) {
        QPixmap png;
        ASSERT_TRUE(png.load(
            QString::fromStdString((packaging / "icons" / ("quillmere-" + std::to_string(size) + ".png")).string())));
        EXPECT_EQ(png.size(), QSize(size, size));
    }
}

}  // namespace
}  // namespace quillmere
