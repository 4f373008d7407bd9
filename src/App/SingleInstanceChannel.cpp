#include "App/SingleInstanceChannel.hpp"

#include "System/PrivateTempDirectory.hpp"
#include "Utilities/DevLogger.hpp"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QUrl>

#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <unistd.h>

namespace quillmere {

namespace {

constexpr qint64 kMaxMessageBytes = 1 << 20;

bool peerIsSameUser(QLocalSocket* socket) {
    struct ucred credentials {};
    socklen_t length = sizeof(credentials);
    const auto fd = static_cast<int>(socket->socketDescriptor());
    if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
    return credentials.uid == ::getuid();
}

bool someoneListens(const QString& path) {
    QLocalSocket probe;
    probe.connectToServer(path);
    const bool connected = probe.waitForConnected(500);
    probe.abort();
    return connected;
}

}  // namespace

struct SingleInstanceChannel::Impl {
    QLocalServer server;
    ItemsHandler handler;
};

SingleInstanceChannel::SingleInstanceChannel() : impl_(std::make_unique<Impl>()) {}
SingleInstanceChannel::~SingleInstanceChannel() = default;

std::optional<std::string> SingleInstanceChannel::defaultSocketPath() {
    const auto folder = PrivateTempDirectory::path();
    if (!folder) return std::nullopt;
    return (*folder / "instance.sock").string();
}

bool SingleInstanceChannel::forwardToRunningInstance(const std::string& socketPath,
                                                     const std::vector<std::string>& urls, int timeoutMilliseconds) {
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(socketPath));
    if (!socket.waitForConnected(timeoutMilliseconds)) return false;
    const auto message = nlohmann::json(urls).dump() + "\n";
    socket.write(message.data(), static_cast<qint64>(message.size()));
    if (!socket.waitForBytesWritten(timeoutMilliseconds)) return false;
    // One deadline for the whole answer: a peer that trickles bytes cannot hold the launch.
    QDeadlineTimer deadline(timeoutMilliseconds);
    while (!socket.canReadLine()) {
        if (deadline.hasExpired() || socket.bytesAvailable() > kMaxMessageBytes) return false;
        if (!socket.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) return false;
    }
    return socket.readLine(kMaxMessageBytes).trimmed() == "ok";
}

bool SingleInstanceChannel::listen(const std::string& socketPath, ItemsHandler handler) {
    impl_->handler = std::move(handler);
    const auto path = QString::fromStdString(socketPath);
    impl_->server.setSocketOptions(QLocalServer::UserAccessOption);
    // A running instance that was too slow to answer keeps its socket: replacing it would leave
    // that instance deaf to every later launch.
    if (someoneListens(path)) {
        Log::app().warning("Single-instance channel: another instance already listens");
        return false;
    }
    if (!impl_->server.listen(path)) {
        // A socket left by an instance that ended without cleaning up.
        QLocalServer::removeServer(path);
        if (!impl_->server.listen(path)) {
            Log::app().warning("Single-instance channel unavailable: " + impl_->server.errorString().toStdString());
            return false;
        }
    }
    auto* impl = impl_.get();
    QObject::connect(&impl->server, &QLocalServer::newConnection, &impl->server, [impl] {
        while (auto* socket = impl->server.nextPendingConnection()) {
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            if (!peerIsSameUser(socket)) {
                Log::app().warning("Single-instance channel: refused a peer of another user");
                socket->abort();
                continue;
            }
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [impl, socket] {
                if (socket->bytesAvailable() > kMaxMessageBytes) {
                    socket->abort();
                    return;
                }
                if (!socket->canReadLine()) return;
                const auto line = socket->readLine(kMaxMessageBytes);
                const auto parsed =
                    nlohmann::json::parse(line.constData(), line.constData() + line.size(), nullptr, false);
                std::vector<std::string> urls;
                if (parsed.is_array()) {
                    for (const auto& item : parsed) {
                        if (item.is_string()) urls.push_back(item.get<std::string>());
                    }
                }
                socket->write("ok\n");
                socket->flush();
                if (parsed.is_array() && impl->handler) impl->handler(urls);
            });
        }
    });
    return true;
}

std::vector<std::string> SingleInstanceChannel::itemsFromArguments(const std::vector<std::string>& arguments) {
    std::vector<std::string> items;
    for (const auto& argument : arguments) {
        if (argument.empty() || argument.front() == '-') continue;
        const auto text = QString::fromStdString(argument);
        const QUrl url(text, QUrl::StrictMode);
        if (url.isValid() && !url.scheme().isEmpty() && url.scheme().size() > 1 && !url.isLocalFile()) {
            items.push_back(argument);
            continue;
        }
        const auto path = url.isLocalFile() ? url.toLocalFile() : QFileInfo(text).absoluteFilePath();
        items.push_back(QUrl::fromLocalFile(QDir::cleanPath(path)).toString(QUrl::FullyEncoded).toStdString());
    }
    return items;
}

}  // namespace quillmere
