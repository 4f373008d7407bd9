#include "Audio/AudioSignal.hpp"
#include "Audio/BaseMeetingWorkerSupport.hpp"
#include "Utilities/AppPaths.hpp"
#include "Utilities/WavHeaderRepair.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

extern char** environ;

namespace quillmere {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// Starts the recorder child with its standard output on a pipe; returns its pid and the read end.
std::pair<pid_t, int> spawnRecorder(const std::filesystem::path& sessions, double seconds) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) return {0, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipeEnds[0]);
    const std::string program = MEETING_RECORDER_CHILD, folder = sessions.string(), length = std::to_string(seconds);
    std::vector<char*> argv{const_cast<char*>(program.c_str()), const_cast<char*>(folder.c_str()),
                            const_cast<char*>(length.c_str()), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);
    if (spawned != 0) {
        ::close(pipeEnds[0]);
        return {0, -1};
    }
    return {pid, pipeEnds[0]};
}

// The child's report: four lines, read until they are all there or the child ended.
std::vector<std::string> readLines(int fd, std::size_t count) {
    std::string text;
    char chunk[512];
    while (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) < count) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class BaseMeetingWorkerCrashTest : public testing::XdgSandboxTest {
protected:
    ScopedEnv unhashed{"LOCALVQE_ALLOW_UNHASHED", "1"};
    ScopedEnv noOverride{"QUILLMERE_LOCALVQE_MODEL_PATH", std::nullopt};
    TempDir sessions;
};

TEST_F(BaseMeetingWorkerCrashTest, ARecordingKilledMidMeetingLeavesWavFilesReadableUpToTheLastBuffer) {
    testing::installTinyEchoModel(AppPaths::dataDirectory());
    const auto [pid, output] = spawnRecorder(sessions.path(), 3.0);
    ASSERT_GT(pid, 0);
    const auto report = readLines(output, 4);
    ::close(output);
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(report.size(), 4u);
    const std::filesystem::path micFile = report[0], systemFile = report[1];
    const long micFrames = std::stol(report[2]), systemFrames = std::stol(report[3]);
    EXPECT_EQ(systemFrames, 3 * 16000);
    EXPECT_GT(micFrames, 2 * 16000);

    for (const auto& [file, frames] : {std::pair(micFile, micFrames), std::pair(systemFile, systemFrames)}) {
        EXPECT_TRUE(WavHeaderRepair::repairInPlace(file)) << file;
        EXPECT_EQ(static_cast<long>(testing::readWav(file).size()), frames) << file;
    }
    const auto system = testing::readWav(systemFile);
    const auto far = testing::sineWave(300, 0.3, 16000, 3 * 16000);
    EXPECT_EQ(system, far);
}

}  // namespace
}  // namespace quillmere
