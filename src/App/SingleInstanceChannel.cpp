#include "App/SingleInstanceChannel.hpp"

#include "Utilities/DevLogger.hpp"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace quillmere {

namespace {

bool peerIsSameUser(QLocalSocket* socket) {
    struct ucred credentials {};
    socklen_t length = sizeof(credentials);
    const auto fd = static_cast<int>(socket->socketDescriptor());
    if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
    return credentials.uid == ::getuid();
}

// The items as one JSON line within the size cap. Text that is not UTF-8 is repaired (a link
// from the command line can hold any bytes); items past the cap are left out, with a warning.
std::string handOverMessage(const std::vector<std::string>& urls) {
    nlohmann::json list = nlohmann::json::array();
    std::size_t size = 3;
    for (const auto& url : urls) {
        const auto item = nlohmann::json(url).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        if (size + item.size() + 1 > static_cast<std::size_t>(SingleInstanceChannel::kMaxMessageBytes)) {
            Log::app().warning(fmt::format("Single-instance channel: {} item(s) too large to hand over were left out",
                                           urls.size() - list.size()));
            break;
        }
        size += item.size() + 1;
        list.push_back(nlohmann::json::parse(item));
    }
    return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

}  // namespace

struct SingleInstanceChannel::Impl {
    QLocalServer server;
    ItemsHandler handler;
    int connections = 0;
};

SingleInstanceChannel::SingleInstanceChannel() : impl_(std::make_unique<Impl>()) {}
SingleInstanceChannel::~SingleInstanceChannel() = default;

SingleInstanceChannel::Claim SingleInstanceChannel::claimOrHandOver(const InstanceLock::Paths& paths,
                                                                    const std::vector<std::string>& urls,
                                                                    int waitMilliseconds) {
    Claim claim;
    QDeadlineTimer deadline(waitMilliseconds);
    for (;;) {
        claim.lock = InstanceLock::tryAcquire(paths.lockFile, &claim.lockUnavailable);
        if (claim.lock || claim.lockUnavailable) return claim;
        // Another process holds the lock: it is the instance, though it may not listen yet.
        if (!paths.socket.empty() &&
            forwardToRunningInstance(paths.socket.string(), urls,
                                     static_cast<int>(std::min<qint64>(2000, deadline.remainingTime())))) {
            claim.handedOver = true;
            return claim;
        }
        if (deadline.hasExpired()) return claim;
        QThread::msleep(static_cast<unsigned long>(std::min<qint64>(50, deadline.remainingTime())));
    }
}

bool SingleInstanceChannel::forwardToRunningInstance(const std::string& socketPath,
                                                     const std::vector<std::string>& urls, int timeoutMilliseconds) {
    QLocalSocket socket;
    socket.connectToServer(QString::fromStdString(socketPath));
    if (!socket.waitForConnected(timeoutMilliseconds)) return false;
    const auto message = handOverMessage(urls);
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
    QLocalServer::removeServer(path);
    if (!impl_->server.listen(path)) {
        Log::app().warning("Single-instance channel unavailable: " + impl_->server.errorString().toStdString());
        return false;
    }
    auto* impl = impl_.get();
    QObject::connect(&impl->server, &QLocalServer::newConnection, &impl->server, [impl] {
        while (auto* socket = impl->server.nextPendingConnection()) {
            if (impl->connections >= kMaxConnections || !peerIsSameUser(socket)) {
                if (impl->connections < kMaxConnections)
                    Log::app().warning("Single-instance channel: refused a peer of another user");
                socket->abort();
                socket->deleteLater();
                continue;
            }
            ++impl->connections;
            QObject::connect(socket, &QObject::destroyed, &impl->server, [impl] { --impl->connections; });
            QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            // A peer that connects and then says nothing, or too little, is cut off.
            QTimer::singleShot(kConnectionTimeLimitMilliseconds, socket, [socket] {
                socket->abort();
                socket->deleteLater();
            });
            QObject::connect(socket, &QLocalSocket::readyRead, socket, [impl, socket] {
                if (!socket->canReadLine()) {
                    if (socket->bytesAvailable() > kMaxMessageBytes) {
                        socket->abort();
                        socket->deleteLater();
                    }
                    return;
                }
                const auto line = socket->readLine(kMaxMessageBytes + 1);
                const auto parsed =
                    nlohmann::json::parse(line.constData(), line.constData() + line.size(), nullptr, false);
                std::vector<std::string> urls;
                if (parsed.is_array()) {
                    for (const auto& item : parsed) {
                        if (item.is_string()) urls.push_back(item.get<std::string>());
                    }
                }
                socket->write(parsed.is_array() ? "ok\n" : "refused\n");
                socket->flush();
                socket->disconnectFromServer();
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
        if (url.isLocalFile() && !url.host().isEmpty() && url.host().compare("localhost", Qt::CaseInsensitive) != 0) {
            // A file on another machine is not one this process can open; it must not become
            // the local path of the same name.
            Log::app().warning("[openWith] ignored a file link naming another host", true);
            continue;
        }
        // Relative paths (plain or in a file link) are resolved here, against the folder the
        // launch was started in, before anything uses them.
        const QString local = !url.isLocalFile()     ? text
                              : url.host().isEmpty() ? url.toLocalFile()
                                                     : url.path(QUrl::FullyDecoded);
        const auto path = QFileInfo(local).absoluteFilePath();
        items.push_back(QUrl::fromLocalFile(QDir::cleanPath(path)).toString(QUrl::FullyEncoded).toStdString());
    }
    return items;
}

}  // namespace quillmere
