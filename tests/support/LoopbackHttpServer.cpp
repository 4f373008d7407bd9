#include "support/LoopbackHttpServer.hpp"

#include <httplib.h>

#include <stdexcept>

namespace quillmere::testing {

LoopbackHttpServer::LoopbackHttpServer() : server_(std::make_unique<httplib::Server>()) {}

LoopbackHttpServer::~LoopbackHttpServer() { stop(); }

void LoopbackHttpServer::start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        throw std::runtime_error("loopback server could not bind");
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // This httplib has no readiness wait; the socket already listens after bind, so
    // connections queue until the loop runs. Spin briefly so stop() never races start().
    while (!server_->is_running()) {
        std::this_thread::yield();
    }
}

void LoopbackHttpServer::stop() {
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

std::string LoopbackHttpServer::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

}  // namespace quillmere::testing
