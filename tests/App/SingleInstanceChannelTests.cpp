#include "App/SingleInstanceChannel.hpp"

#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace quillmere {
namespace {

TEST(SingleInstanceChannel, SecondLaunchHandsItsItemsToTheRunningOne) {
    quillmere::testing::TempDir dir;
    const auto socket = (dir / "instance.sock").string();
    EXPECT_FALSE(SingleInstanceChannel::forwardToRunningInstance(socket, {"x"}, 200)) << "nobody listens yet";

    SingleInstanceChannel channel;
    std::vector<std::string> received;
    ASSERT_TRUE(channel.listen(socket, [&](const std::vector<std::string>& urls) {
        received = urls;
        QCoreApplication::exit(0);
    }));
    const std::vector<std::string> items = {"quillmere://settings/ai", "file:///tmp/a%20b.mp3"};
    bool forwarded = false;
    std::thread second([&] { forwarded = SingleInstanceChannel::forwardToRunningInstance(socket, items); });
    QTimer::singleShot(10000, [] { QCoreApplication::exit(99); });
    EXPECT_EQ(QApplication::exec(), 0);
    second.join();
    EXPECT_TRUE(forwarded);
    EXPECT_EQ(received, items);
}

// Runs the event loop until `done` holds or a generous bound passes (a hang, not a timing).
template <class F>
bool spinUntil(F done) {
    QDeadlineTimer bound(20000);
    while (!done() && !bound.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return done();
}

int connectRaw(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The holder of the lock owns the socket: a launch that finds the lock taken hands over and
// never removes or replaces it; once the holder is gone, the next one takes both.
TEST(SingleInstanceChannel, TheLockHoldersSocketIsNeverTakenOver) {
    quillmere::testing::TempDir dir;
    const auto paths = InstanceLock::pathsFor(dir / "data", dir.path());
    auto first = SingleInstanceChannel::claimOrHandOver(paths, {}, 0);
    ASSERT_TRUE(first.lock);
    SingleInstanceChannel running;
    std::vector<std::string> received;
    ASSERT_TRUE(running.listen(paths.socket.string(), [&](const std::vector<std::string>& urls) { received = urls; }));

    std::optional<SingleInstanceChannel::Claim> second;
    std::thread launch([&] { second = SingleInstanceChannel::claimOrHandOver(paths, {"quillmere://meetings"}); });
    ASSERT_TRUE(spinUntil([&] { return !received.empty(); }));
    launch.join();
    EXPECT_TRUE(second->handedOver);
    EXPECT_FALSE(second->lock);
    EXPECT_TRUE(std::filesystem::exists(paths.socket));

    // Another data folder is another instance.
    EXPECT_TRUE(SingleInstanceChannel::claimOrHandOver(InstanceLock::pathsFor(dir / "other", dir.path()), {}, 0).lock);

    first.lock.reset();
    auto next = SingleInstanceChannel::claimOrHandOver(paths, {}, 0);
    EXPECT_TRUE(next.lock);
}

TEST(SingleInstanceChannel, IdleAndOversizedConnectionsAreCutOffAndTheChannelStaysOpen) {
    quillmere::testing::TempDir dir;
    const auto socket = (dir / "instance.sock").string();
    SingleInstanceChannel channel;
    std::vector<std::vector<std::string>> received;
    ASSERT_TRUE(channel.listen(socket, [&](const std::vector<std::string>& urls) { received.push_back(urls); }));

    // More idle peers than the channel serves at once: the excess is closed at once, the rest
    // when their time runs out.
    std::vector<int> idle;
    for (int i = 0; i < SingleInstanceChannel::kMaxConnections + 8; ++i) idle.push_back(connectRaw(socket));
    const auto closedByPeer = [](int fd) {
        char byte;
        return ::recv(fd, &byte, 1, MSG_DONTWAIT) == 0;
    };
    EXPECT_TRUE(spinUntil([&] { return std::all_of(idle.begin(), idle.end(), closedByPeer); }));
    for (int fd : idle) ::close(fd);

    // A peer that sends more than the cap without ending its line is dropped.
    const int flood = connectRaw(socket);
    const std::string chunk(64 * 1024, 'x');
    std::size_t sent = 0;
    while (sent <= static_cast<std::size_t>(SingleInstanceChannel::kMaxMessageBytes)) {
        QCoreApplication::processEvents();
        const auto n = ::send(flood, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) sent += static_cast<std::size_t>(n);
        if (n < 0 && errno != EAGAIN) break;
    }
    EXPECT_TRUE(spinUntil([&] { return closedByPeer(flood) || ::send(flood, "x", 1, MSG_NOSIGNAL) < 0; }));
    ::close(flood);

    // Items larger than the cap in all, and text that is not UTF-8, still arrive as far as
    // they fit.
    const std::vector<std::string> items = {"quillmere://meeting/\xff\xfe", std::string(700 * 1024, 'a'),
                                            std::string(700 * 1024, 'b')};
    bool forwarded = false;
    std::thread launch([&] { forwarded = SingleInstanceChannel::forwardToRunningInstance(socket, items, 10000); });
    ASSERT_TRUE(spinUntil([&] { return !received.empty(); }));
    launch.join();
    EXPECT_TRUE(forwarded);
    ASSERT_EQ(received[0].size(), 2u);
    EXPECT_EQ(received[0][0], "quillmere://meeting/\uFFFD\uFFFD");
    EXPECT_EQ(received[0][1], items[1]);
    EXPECT_EQ(received.size(), 1u);
}

TEST(SingleInstanceChannel, AnAnswerThatNeverEndsItsLineDoesNotHoldTheLaunch) {
    quillmere::testing::TempDir dir;
    const auto socket = (dir / "instance.sock").string();
    const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socket.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    // Trickles bytes with no line end for as long as the other side stays connected.
    std::thread trickler([listener] {
        const int peer = ::accept(listener, nullptr, nullptr);
        if (peer < 0) return;
        while (::send(peer, "o", 1, MSG_NOSIGNAL) == 1) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        ::close(peer);
    });
    EXPECT_FALSE(SingleInstanceChannel::forwardToRunningInstance(socket, {"x"}, 200));
    trickler.join();
    ::close(listener);
}

TEST(SingleInstanceChannel, ArgumentsBecomeLinksAndAbsoluteFileUrls) {
    const auto cwd = QDir::currentPath().toStdString();
    const auto items =
        SingleInstanceChannel::itemsFromArguments({"quillmere://meeting/0F8FAD5B-D9CB-469F-A165-70867728950E",
                                                   "talk one.mp3", "/abs/x.wav", "-psn_0_1", "file:///abs/y.m4a"});
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0], "quillmere://meeting/0F8FAD5B-D9CB-469F-A165-70867728950E");
    EXPECT_EQ(items[1], "file://" + cwd + "/talk%20one.mp3");
    EXPECT_EQ(items[2], "file:///abs/x.wav");
    EXPECT_EQ(items[3], "file:///abs/y.m4a");

    // A file on another host is not made a local path; relative links resolve against here.
    const auto parent = QDir::cleanPath(QDir::current().absoluteFilePath("..")).toStdString();
    EXPECT_EQ(SingleInstanceChannel::itemsFromArguments(
                  {"file://otherhost/abs/z.mp3", "file://localhost/abs/w.mp3", "file:../up.mp3", "../up two.mp3"}),
              (std::vector<std::string>{"file:///abs/w.mp3", "file://" + parent + "/up.mp3",
                                        "file://" + parent + "/up%20two.mp3"}));
}

}  // namespace
}  // namespace quillmere
