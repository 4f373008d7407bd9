#pragma once

#include "Audio/StreamingToken.hpp"
#include "Core/Json.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere {

class SerialQueue;

// The optional recorder of what the live recognizer decided at window seams: one JSON line per
// record in <file>.<channel>.jsonl of the folder named by QUILLMERE_SEAM_LEDGER, plus "vocab.json".
// When the folder is not set every operation returns at once. No operation reports an error:
// file and encoding failures lose the records concerned and nothing else.
class SeamLedger {
public:
    // MARK: Record bodies
    struct TokenRun {
        std::vector<std::int64_t> ids;
        std::vector<std::int64_t> fr;
        std::vector<float> cf;
        TokenRun() = default;
        explicit TokenRun(const std::vector<StreamingToken>& tokens);
        Json toJson() const;
        bool operator==(const TokenRun&) const = default;
    };

    enum class WindowKind { primary, preview, finalize, seamRepair, voicedHole, blankGap, coldRecover, recovery };
    static std::string_view rawValue(WindowKind kind);
    static std::optional<WindowKind> windowKindFromRawValue(std::string_view raw);

    // One currency token the decoder's currency-gap strip removed from a window (frame within the window).
    struct StripFiring {
        std::string symbol;
        std::string amount;
        std::string next;
        std::int64_t gapFrames = 0;
        std::int64_t frame = 0;
    };

    struct CurrencyStripRecord {
        std::int64_t f = 0;
        std::string sym, amt, next;
        std::int64_t gap = 0;
        Json toJson() const;
    };
    struct WindowRecord {
        std::int64_t id = 0;
        std::string kind;
        std::int64_t off = 0, f0 = -1, f1 = -1;
        double ms = 0;
        bool cached = false;
        TokenRun tok;
        std::optional<std::vector<CurrencyStripRecord>> cur;
        Json toJson() const;
    };
    struct GapRecord {
        std::int64_t f = 0;
        std::string pick, rule;
        std::optional<std::string> wing;
        std::string rescue, path;
        bool trailing = false;
        std::int64_t ca = 0, cn = 0;
        float sa = 0, sn = 0, ma = 0, mn = 0;
        TokenRun acc, fresh, keep, emit;  // `fresh` is written as "new"
        std::int64_t reinj = 0;
        Json toJson() const;
    };
    struct MergeRecord {
        std::int64_t w = 0, osf = 0;
        std::string accHash;
        std::int64_t accLen = 0;
        std::string path;
        TokenRun newChunk, accTail, newHead;
        std::vector<GapRecord> gaps;
        Json toJson() const;
    };
    struct RepairRecord {
        std::string cls, outcome;
        std::int64_t f0 = 0, f1 = 0;
        std::optional<std::string> skip;
        std::optional<float> rms;
        std::optional<double> vad;
        std::optional<std::int64_t> budget;
        TokenRun before, after, probe;
        float probeConf = 0;
        std::vector<std::string> words;
        std::vector<double> t0, t1;
        std::vector<float> cf;
        std::optional<double> w0, w1;
        std::string note;
        Json toJson() const;
    };
    struct GateRecord {
        std::string gate;
        TokenRun removed, rescued;
        std::vector<std::string> words;
        std::vector<double> t0, t1;
        std::optional<float> score;
        std::string note;
        GateRecord() = default;
        GateRecord(std::string gate, const std::vector<StreamingToken>& removed,
                   const std::vector<StreamingToken>& rescued, std::vector<std::string> words, std::vector<double> t0,
                   std::vector<double> t1, std::optional<float> score, std::string note);
        Json toJson() const;
    };
    struct CommitRecord {
        std::string op, src;
        std::int64_t p = 0, s = 0;
        TokenRun t;
        std::int64_t n = 0;
        std::vector<std::int64_t> ap, asx;
        Json toJson() const;
    };
    struct AdvanceRecord {
        std::int64_t window = 0;
        std::string layer;
        std::int64_t nominalSamples = 0, actualSamples = 0, frameOffset = 0;
        Json toJson() const;
    };
    struct VadRecord {
        std::int64_t chunkSamples = 4096, sampleRate = 16000;
        std::vector<float> probs;
        Json toJson() const;
    };
    struct FinalRecord {
        std::vector<std::string> words;
        std::vector<std::int64_t> wf0, wf1;
        TokenRun tok;
        Json toJson() const;
    };

    // MARK: Process-wide
    SeamLedger();
    ~SeamLedger();
    SeamLedger(const SeamLedger&) = delete;
    SeamLedger& operator=(const SeamLedger&) = delete;

    static bool isEnabled();
    static std::optional<std::filesystem::path> directory();
    // The folder a value of QUILLMERE_SEAM_LEDGER names (created with its parents; a failure is
    // ignored), nothing for an absent or empty value.
    static std::optional<std::filesystem::path> directoryFromEnvironment(const char* value);
    // Tests only, before any ledger is used; takes precedence over the environment.
    static void setTestOverrideDirectory(std::optional<std::filesystem::path> folder);
    static std::optional<std::string> liveScopeId();
    static void setLiveScopeId(std::optional<std::string> id);
    static SeamLedger& shared();
    // A fresh ledger with a scope open, or nothing while disabled.
    static std::unique_ptr<SeamLedger> scope(const std::string& file, const std::string& channel);
    // 64-bit FNV-1a over each token's id and frame (8 bytes each, little-endian), lowercase hex.
    static std::string streamHash(const std::vector<StreamingToken>& tokens);
    // "vocab.json" of the folder, once per folder per process.
    static void writeVocabulary(const std::map<std::int64_t, std::string>& vocabulary);
    // Seconds to frames, halves away from zero.
    static std::int64_t secondsToFrames(double seconds);

    // MARK: Scope
    void begin(const std::string& file, const std::string& channel);
    void finish();
    void close();
    std::int64_t droppedUnscopedRecords() const;
    std::int64_t currentWindowId() const;

    // MARK: Records
    std::int64_t recordWindow(WindowKind kind, const std::vector<StreamingToken>& tokens, std::int64_t offset,
                              double ms, bool cached, const std::vector<StripFiring>& stripped);
    void commitDelta(const std::string& op, const std::string& src, const std::vector<StreamingToken>& before,
                     const std::vector<StreamingToken>& after, bool force);
    void window(const WindowRecord& record);
    void merge(const MergeRecord& record);
    void repair(const RepairRecord& record);
    void gate(const GateRecord& record);
    void commit(const CommitRecord& record);
    void final(const FinalRecord& record);
    void advance(const AdvanceRecord& record);
    void vad(const VadRecord& record);

private:
    void emit(std::string_view kind, const Json& body);
    void flush(bool closeScope);
    static std::optional<std::filesystem::path> uniqueScopeURL(const std::string& file, const std::string& channel);
    static void append(const std::string& bytes, const std::filesystem::path& path);

    mutable std::mutex lock_;
    std::unique_ptr<SerialQueue> writeQueue_;
    std::int64_t flushThresholdBytes_ = 1048576;
    bool streamClosed_ = false;
    std::int64_t windowSeq_ = 0;
    std::int64_t windowId_ = 0;
    std::string scopeFile_ = "unscoped";
    std::string scopeChannel_ = "mono";
    std::int64_t seq_ = 0;
    std::string buffer_;
    std::optional<std::filesystem::path> openURL_;
    std::int64_t droppedUnscopedRecords_ = 0;
};

// Reads a ledger folder back: each scope file's envelopes in line order (lines that do not decode
// with a string "kind" and an integer "seq" are skipped) and the folder's vocabulary.
struct SeamLedgerReader {
    struct Envelope {
        std::string kind;
        std::string ch;
        std::string file;
        std::int64_t seq = 0;
        Json d;
    };
    static std::vector<Envelope> readScope(const std::filesystem::path& file);
    // The lines up to and including the first "final".
    static std::vector<Envelope> mainStream(const std::vector<Envelope>& envelopes);
    static std::optional<std::map<std::int64_t, std::string>> readVocabulary(const std::filesystem::path& folder);
    static std::vector<StreamingToken> tokens(const Json& run);
};

}  // namespace quillmere
