// A launch reduced to its single-instance step, for the tests that start several at once:
//   instance_claim_child <data folder> <runtime folder> <item> <items to wait for> <listen delay ms>
// Prints "instance" and then every item handed to it, or "handed-over", or "no-answer".
#include "App/InstanceLock.hpp"
#include "App/SingleInstanceChannel.hpp"

#include <QCoreApplication>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 6) return 64;
    QCoreApplication app(argc, argv);
    const auto paths = quillmere::InstanceLock::pathsFor(argv[1], std::filesystem::path(argv[2]));
    const std::size_t expected = std::strtoul(argv[4], nullptr, 10);
    auto claim = quillmere::SingleInstanceChannel::claimOrHandOver(paths, {argv[3]}, 15000);
    if (claim.handedOver) {
        std::puts("handed-over");
        return 0;
    }
    if (!claim.lock) {
        std::puts("no-answer");
        return 2;
    }
    std::puts("instance");
    std::fflush(stdout);
    // A slow launch: the others must wait for it rather than start a second instance.
    QThread::msleep(std::strtoul(argv[5], nullptr, 10));
    quillmere::SingleInstanceChannel channel;
    std::vector<std::string> received;
    channel.listen(paths.socket.string(), [&](const std::vector<std::string>& urls) {
        received.insert(received.end(), urls.begin(), urls.end());
        if (received.size() >= expected) {
            for (const auto& item : received) std::puts(item.c_str());
            QCoreApplication::exit(0);
        }
    });
    QTimer::singleShot(30000, [] { QCoreApplication::exit(3); });
    return QCoreApplication::exec();
}
