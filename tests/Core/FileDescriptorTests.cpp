#include "Core/FileDescriptor.hpp"

#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

using namespace quillmere;
using quillmere::testing::TempDir;

namespace {

bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(FileDescriptor, ClosesWhatItOwnsExactlyOnce) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    {
        FileDescriptor read(fds[0]);
        FileDescriptor write(fds[1]);
        FileDescriptor moved(std::move(write));
        EXPECT_FALSE(write.valid());
        EXPECT_EQ(moved.get(), fds[1]);
        moved = std::move(read);  // closes the write end, takes the read end
        EXPECT_FALSE(isOpen(fds[1]));
        EXPECT_TRUE(isOpen(fds[0]));
        const int released = moved.release();
        EXPECT_EQ(released, fds[0]);
    }
    EXPECT_TRUE(isOpen(fds[0]));  // released, so not closed
    FileDescriptor again(fds[0]);
    EXPECT_EQ(again.close(), 0);
    EXPECT_FALSE(isOpen(fds[0]));
    EXPECT_EQ(again.close(), 0);  // nothing left to close
}

TEST(FileDescriptor, OpenAndWriteAllReportErrorsAsErrno) {
    TempDir dir;
    const auto missing = FileDescriptor::open(dir.path() / "no" / "such", O_RDONLY);
    EXPECT_FALSE(missing.valid());
    EXPECT_EQ(errno, ENOENT);

    auto file = FileDescriptor::open(dir.path() / "a.txt", O_WRONLY | O_CREAT, 0600);
    ASSERT_TRUE(file.valid());
    EXPECT_TRUE(::fcntl(file.get(), F_GETFD) & FD_CLOEXEC);
    EXPECT_EQ(file.writeAll("hello"), 0);
    EXPECT_EQ(file.close(), 0);
    EXPECT_EQ(FileDescriptor().writeAll("x"), EBADF);

    // A full non-blocking pipe fails with EAGAIN instead of spinning.
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_NONBLOCK), 0);
    FileDescriptor reader(fds[0]), writer(fds[1]);
    const std::string big(1 << 20, 'x');
    EXPECT_EQ(writer.writeAll(big), EAGAIN);
}

// Writes through a pipe while another thread keeps interrupting the writer with a signal whose
// handler does not restart system calls: the write returns short or fails with EINTR, and every
// byte must still arrive once and in order.
TEST(FileDescriptor, WriteAllSurvivesInterruptionsAndShortWrites) {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART
    struct sigaction previous {};
    ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    FileDescriptor reader(fds[0]), writer(fds[1]);
    std::string payload(4 << 20, '\0');
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);

    std::atomic<bool> writing{true};
    int result = -1;
    std::thread writerThread([&] {
        result = writer.writeAll(payload);
        writer.close();
        writing = false;
    });
    const pthread_t target = writerThread.native_handle();
    std::thread interrupter([&] {
        while (writing) {
            pthread_kill(target, SIGUSR1);
            std::this_thread::yield();
        }
    });
    std::string received;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(reader.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        received.append(buffer, static_cast<std::size_t>(n));
    }
    // The interrupter first: the writer's handle stays valid until it is joined.
    interrupter.join();
    writerThread.join();
    ::sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(received == payload) << "received " << received.size() << " of " << payload.size() << " bytes";
}

}  // namespace
