#include "Models/LedgerUndoParticipants.hpp"

#include "Utilities/DevLogger.hpp"

#include <algorithm>
#include <mutex>

namespace quillmere {

namespace {

void noteNotBuilt(const char* operation) {
    Log::system().debug([&] { return std::string(operation) + ": not built yet; nothing to reconcile"; });
}

class NotBuiltParticipants final : public LedgerUndoParticipants {
public:
    std::vector<UndoReconcileWork> retroEnrollPendingWork(Connection&, const Uuid&, int,
                                                          const std::vector<std::int64_t>&) override {
        noteNotBuilt("RetroEnrollUndoStore.pendingWork");
        return {};
    }
    std::vector<UndoReconcileWork> profileMergePendingWork(Connection&, const Uuid&, int,
                                                           const std::vector<std::int64_t>&) override {
        noteNotBuilt("ProfileMergeUndoStore.pendingWork");
        return {};
    }
    std::vector<UndoReconcileWork> profileVoicePendingWork(Connection&, const Uuid&, int,
                                                           const std::vector<std::int64_t>&) override {
        noteNotBuilt("ProfileVoiceUndoStore.pendingWork");
        return {};
    }
    void converge(std::vector<UndoReconcileWork> work, Connection& db) override {
        std::stable_partition(work.begin(), work.end(), [](const UndoReconcileWork& w) {
            return w.direction == UndoReconcileWork::Direction::undo;
        });
        for (auto& item : work) {
            if (item.run) item.run(db);
        }
    }
    void reconcileGlobalIdentity(Connection&, const Uuid&) override {
        noteNotBuilt("MeetingIdentityPersistence.reconcileGlobalIdentity");
    }
};

std::mutex installLock;
std::shared_ptr<LedgerUndoParticipants>& installed() {
    static std::shared_ptr<LedgerUndoParticipants> value = std::make_shared<NotBuiltParticipants>();
    return value;
}

}  // namespace

std::shared_ptr<LedgerUndoParticipants> LedgerUndoParticipants::current() {
    std::lock_guard guard(installLock);
    return installed();
}

void LedgerUndoParticipants::install(std::shared_ptr<LedgerUndoParticipants> participants) {
    std::lock_guard guard(installLock);
    installed() = participants ? std::move(participants) : std::make_shared<NotBuiltParticipants>();
}

}  // namespace quillmere
