#pragma once

namespace quillmere {

class Connection;

// Gives every meeting edited before original snapshots existed its original snapshot, built
// from the oldest entry of its edit journal. Runs inside the migration's transaction.
struct OriginalSnapshotBackfill {
    // Returns the number of snapshots written; throws the first error that stops the run.
    static int run(Connection& db);
};

}  // namespace quillmere
