#pragma once

namespace quillmere {

class Connection;

// Seeds the change ledger of every meeting that has edit-journal history but no ledger rows:
// one keyframe per journal entry. Runs inside the migration's transaction.
struct ChangeLogBackfill {
    // Returns the number of meetings seeded; throws the first error that stops the run.
    static int run(Connection& db);
};

}  // namespace quillmere
