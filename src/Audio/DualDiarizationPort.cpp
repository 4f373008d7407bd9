#include "Audio/DualDiarizationPort.hpp"

#include <mutex>

namespace quillmere {

namespace {

std::mutex sharedMutex;
std::shared_ptr<DualDiarizationPort>& sharedPort() {
    static std::shared_ptr<DualDiarizationPort> port;
    return port;
}

}  // namespace

std::shared_ptr<DualDiarizationPort> DualDiarizationPort::shared() {
    std::lock_guard lock(sharedMutex);
    return sharedPort();
}

void DualDiarizationPort::installShared(std::shared_ptr<DualDiarizationPort> port) {
    std::lock_guard lock(sharedMutex);
    sharedPort() = std::move(port);
}

}  // namespace quillmere
