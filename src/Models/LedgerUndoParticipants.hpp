#pragma once

#include "Core/Instant.hpp"
#include "Core/Uuid.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace quillmere {

class Connection;

// One unit of undo reconciliation handed back by an identity undo store.
struct UndoReconcileWork {
    enum class Direction { undo, reapply };

    Instant createdAt;
    int storeRank = 0;
    Direction direction = Direction::undo;
    std::function<void(Connection&)> run;
};

// What a ledger seek asks of the identity undo stores (profile merges, voice changes,
// retroactive enrolment) and of identity persistence. Those subsystems install their own
// implementation; until they exist the default one logs that it is not built yet and does
// nothing, which is exact while no such store keeps any record.
class LedgerUndoParticipants {
public:
    virtual ~LedgerUndoParticipants() = default;

    virtual std::vector<UndoReconcileWork> retroEnrollPendingWork(Connection& db, const Uuid& meetingId,
                                                                  int targetPosition,
                                                                  const std::vector<std::int64_t>& activeSeqs) = 0;
    virtual std::vector<UndoReconcileWork> profileMergePendingWork(Connection& db, const Uuid& meetingId,
                                                                   int targetPosition,
                                                                   const std::vector<std::int64_t>& activeSeqs) = 0;
    virtual std::vector<UndoReconcileWork> profileVoicePendingWork(Connection& db, const Uuid& meetingId,
                                                                   int targetPosition,
                                                                   const std::vector<std::int64_t>& activeSeqs) = 0;
    // Runs the work: all undo items first, then all re-apply items; throws the first error.
    virtual void converge(std::vector<UndoReconcileWork> work, Connection& db) = 0;
    // Brings profile-linked speaker names up to the saved profiles' current names.
    virtual void reconcileGlobalIdentity(Connection& db, const Uuid& meetingId) = 0;

    static std::shared_ptr<LedgerUndoParticipants> current();
    // Installs the participants every later seek uses; nullptr restores the default.
    static void install(std::shared_ptr<LedgerUndoParticipants> participants);
};

}  // namespace quillmere
