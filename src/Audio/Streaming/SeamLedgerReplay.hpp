#pragma once

#include "Audio/Streaming/TimestampMerger.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

// Reads a recorded seam ledger back and re-runs, offline and without audio, the window merges it
// recorded: does the merger (under a chosen gap policy) rebuild the committed stream the live run
// had? Bodies are decoded from a line's bytes only when asked for; a key that is missing or of the
// wrong type fails that one line.
struct SeamLedgerReplay {
    SeamLedgerReplay() = delete;

    struct Line {
        std::string kind;
        std::int64_t seq = 0;
        std::string raw;  // the line's bytes without its newline
    };

    struct TokenRun {
        std::vector<std::int64_t> ids;
        std::vector<std::int64_t> fr;
        std::vector<float> cf;
        // One token per index that all three lists have, without a decoder frame.
        TokenList tokens() const;
    };
    struct WindowBody {
        std::int64_t id = 0;
        std::string kind;
        std::int64_t off = 0;
        double ms = 0;
        bool cached = false;
        TokenRun tok;
    };
    struct MergeBody {
        std::int64_t w = 0;
        std::int64_t osf = 0;
        std::string accHash;
        std::int64_t accLen = 0;
        std::string path;
        TokenRun newChunk;
    };
    struct CommitBody {
        std::string op;
        std::string src;
        std::int64_t p = 0;
        std::int64_t s = 0;
        TokenRun t;
        std::int64_t n = 0;
        std::optional<std::vector<std::int64_t>> ap;
        std::optional<std::vector<std::int64_t>> asx;
    };
    struct FinalBody {
        std::vector<std::string> words;
        std::vector<std::int64_t> wf0;
        std::vector<std::int64_t> wf1;
        TokenRun tok;
    };
    struct RemergeResult {
        TokenList tokens;
        std::int64_t merges = 0;
        std::int64_t skippedMutations = 0;
    };

    // Every line that has a string "kind" and an integer "seq", in file order; blank and malformed
    // lines are passed over. Throws core's FileError when the file cannot be read.
    static std::vector<Line> lines(const std::filesystem::path& file);
    // The lines up to and including the first "final".
    static std::vector<Line> mainStream(const std::vector<Line>& lines);
    // The record body of the line, nothing when it does not decode as `Body`.
    template <class Body>
    static std::optional<Body> body(const Line& line);
    // "vocab.json" of the ledger folder; empty on any failure.
    static MergeVocabulary loadVocabulary(const std::filesystem::path& directory);

    // The committed stream as the live run recorded it, rebuilt from the commit deltas alone.
    static TokenList replayCommits(const std::vector<Line>& lines);
    // Whether a recorded mutation still applies to `tokens`.
    static bool anchorsFit(const CommitBody& commit, const TokenList& tokens, bool diverged);
    // Re-runs the merges with `policy` (restored afterwards) and applies the recorded mutations
    // whose anchors still fit. No other merge may run meanwhile: the gap policy is process-wide.
    static RemergeResult remerge(const std::vector<Line>& lines, const MergeVocabulary& vocabulary,
                                 TimestampMerger::GapPolicy policy);

    // QUILLMERE_REMERGE_MERGES_ONLY=1: recorded mutations are neither applied nor counted.
    static bool mergesOnly();

private:
    static TokenList apply(const CommitBody& commit, const TokenList& tokens);
};

}  // namespace quillmere
