#include "Audio/Streaming/SeamLedger.hpp"

#include "Core/AtomicFile.hpp"
#include "Core/JsonEncoder.hpp"
#include "Core/SerialQueue.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace quillmere {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 8> kWindowKinds{"primary",    "preview",  "finalize",    "seamRepair",
                                                       "voicedHole", "blankGap", "coldRecover", "recovery"};

// A float written with its own shortest digits, so 0.9F reads "0.9" rather than the digits of its
// widened double; reading it back as a float gives the same value.
Json floatJson(float value) {
    if (!std::isfinite(value)) return Json(static_cast<double>(value));
    std::array<char, 32> digits{};
    const auto result = std::to_chars(digits.data(), digits.data() + digits.size(), value);
    return Json(std::strtod(std::string(digits.data(), result.ptr).c_str(), nullptr));
}

Json floatsJson(const std::vector<float>& values) {
    Json out = Json::array();
    for (float v : values) out.push_back(floatJson(v));
    return out;
}

template <class T>
Json arrayJson(const std::vector<T>& values) {
    Json out = Json::array();
    for (const auto& v : values) out.push_back(v);
    return out;
}

struct Statics {
    std::mutex vocabularyLock;
    std::optional<std::string> liveScopeId;
    std::set<std::string> vocabularyWritten;
    std::set<std::string> openedPaths;
    std::mutex overrideLock;
    std::optional<fs::path> testOverrideDirectory;
};

Statics& statics() {
    static Statics s;
    return s;
}

const std::optional<fs::path>& environmentDirectory() {
    static const std::optional<fs::path> folder =
        SeamLedger::directoryFromEnvironment(std::getenv("QUILLMERE_SEAM_LEDGER"));
    return folder;
}

// A scope or channel name reduced to one plain file-name part: separators and control
// characters become "_", and a name that would step out of the folder is replaced.
std::string plainNamePart(const std::string& name) {
    std::string out;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        out += (c == '/' || c == '\\' || u < 0x20 || u == 0x7f) ? '_' : c;
    }
    if (out.empty() || out == "." || out == "..") out = "_";
    return out;
}

}  // namespace

// MARK: Record bodies

SeamLedger::TokenRun::TokenRun(const std::vector<StreamingToken>& tokens) {
    ids.reserve(tokens.size());
    fr.reserve(tokens.size());
    cf.reserve(tokens.size());
    for (const auto& t : tokens) {
        ids.push_back(t.tokenId);
        fr.push_back(t.frameIndex);
        cf.push_back(t.confidence);
    }
}

Json SeamLedger::TokenRun::toJson() const {
    Json j = Json::object();
    j["ids"] = arrayJson(ids);
    j["fr"] = arrayJson(fr);
    j["cf"] = floatsJson(cf);
    return j;
}

std::string_view SeamLedger::rawValue(WindowKind kind) { return kWindowKinds[static_cast<std::size_t>(kind)]; }

std::optional<SeamLedger::WindowKind> SeamLedger::windowKindFromRawValue(std::string_view raw) {
    for (std::size_t i = 0; i < kWindowKinds.size(); ++i)
        if (kWindowKinds[i] == raw) return static_cast<WindowKind>(i);
    return std::nullopt;
}

Json SeamLedger::CurrencyStripRecord::toJson() const {
    return Json{{"f", f}, {"sym", sym}, {"amt", amt}, {"next", next}, {"gap", gap}};
}

Json SeamLedger::WindowRecord::toJson() const {
    Json j{{"id", id}, {"kind", kind}, {"off", off},       {"f0", f0},
           {"f1", f1}, {"ms", ms},     {"cached", cached}, {"tok", tok.toJson()}};
    if (cur) {
        Json list = Json::array();
        for (const auto& c : *cur) list.push_back(c.toJson());
        j["cur"] = std::move(list);
    }
    return j;
}

Json SeamLedger::GapRecord::toJson() const {
    Json j{{"f", f}, {"pick", pick}, {"rule", rule}};
    if (wing) j["wing"] = *wing;
    j["rescue"] = rescue;
    j["path"] = path;
    j["trailing"] = trailing;
    j["ca"] = ca;
    j["cn"] = cn;
    j["sa"] = floatJson(sa);
    j["sn"] = floatJson(sn);
    j["ma"] = floatJson(ma);
    j["mn"] = floatJson(mn);
    j["acc"] = acc.toJson();
    j["new"] = fresh.toJson();
    j["keep"] = keep.toJson();
    j["emit"] = emit.toJson();
    j["reinj"] = reinj;
    return j;
}

Json SeamLedger::MergeRecord::toJson() const {
    Json list = Json::array();
    for (const auto& g : gaps) list.push_back(g.toJson());
    return Json{{"w", w},
                {"osf", osf},
                {"accHash", accHash},
                {"accLen", accLen},
                {"path", path},
                {"newChunk", newChunk.toJson()},
                {"accTail", accTail.toJson()},
                {"newHead", newHead.toJson()},
                {"gaps", std::move(list)}};
}

Json SeamLedger::RepairRecord::toJson() const {
    Json j{{"cls", cls}, {"outcome", outcome}, {"f0", f0}, {"f1", f1}};
    if (skip) j["skip"] = *skip;
    if (rms) j["rms"] = floatJson(*rms);
    if (vad) j["vad"] = *vad;
    if (budget) j["budget"] = *budget;
    j["before"] = before.toJson();
    j["after"] = after.toJson();
    j["probe"] = probe.toJson();
    j["probeConf"] = floatJson(probeConf);
    j["words"] = arrayJson(words);
    j["t0"] = arrayJson(t0);
    j["t1"] = arrayJson(t1);
    j["cf"] = floatsJson(cf);
    if (w0) j["w0"] = *w0;
    if (w1) j["w1"] = *w1;
    j["note"] = note;
    return j;
}

SeamLedger::GateRecord::GateRecord(std::string gateName, const std::vector<StreamingToken>& removedTokens,
                                   const std::vector<StreamingToken>& rescuedTokens, std::vector<std::string> wordList,
                                   std::vector<double> starts, std::vector<double> ends, std::optional<float> gateScore,
                                   std::string noteText)
    : gate(std::move(gateName)), removed(removedTokens), rescued(rescuedTokens), words(std::move(wordList)),
      t0(std::move(starts)), t1(std::move(ends)), score(gateScore), note(std::move(noteText)) {}

Json SeamLedger::GateRecord::toJson() const {
    Json j{{"gate", gate},
           {"removed", removed.toJson()},
           {"rescued", rescued.toJson()},
           {"words", arrayJson(words)},
           {"t0", arrayJson(t0)},
           {"t1", arrayJson(t1)}};
    if (score) j["score"] = floatJson(*score);
    j["note"] = note;
    return j;
}

Json SeamLedger::CommitRecord::toJson() const {
    return Json{{"op", op},
                {"src", src},
                {"p", p},
                {"s", s},
                {"t", t.toJson()},
                {"n", n},
                {"ap", arrayJson(ap)},
                {"asx", arrayJson(asx)}};
}

Json SeamLedger::AdvanceRecord::toJson() const {
    return Json{{"window", window},
                {"layer", layer},
                {"nominalSamples", nominalSamples},
                {"actualSamples", actualSamples},
                {"frameOffset", frameOffset}};
}

Json SeamLedger::VadRecord::toJson() const {
    return Json{{"chunkSamples", chunkSamples}, {"sampleRate", sampleRate}, {"probs", floatsJson(probs)}};
}

Json SeamLedger::FinalRecord::toJson() const {
    return Json{{"words", arrayJson(words)}, {"wf0", arrayJson(wf0)}, {"wf1", arrayJson(wf1)}, {"tok", tok.toJson()}};
}

// MARK: Process-wide

SeamLedger::SeamLedger() : writeQueue_(std::make_unique<SerialQueue>("app.quillmere.seam-ledger")) {}

SeamLedger::~SeamLedger() = default;

std::optional<fs::path> SeamLedger::directoryFromEnvironment(const char* value) {
    if (!value || !*value) return std::nullopt;
    fs::path folder(value);
    std::error_code ignored;
    fs::create_directories(folder, ignored);
    return folder;
}

void SeamLedger::setTestOverrideDirectory(std::optional<fs::path> folder) {
    std::lock_guard guard(statics().overrideLock);
    statics().testOverrideDirectory = std::move(folder);
}

std::optional<fs::path> SeamLedger::directory() {
    {
        std::lock_guard guard(statics().overrideLock);
        if (statics().testOverrideDirectory) return statics().testOverrideDirectory;
    }
    return environmentDirectory();
}

bool SeamLedger::isEnabled() { return directory().has_value(); }

std::optional<std::string> SeamLedger::liveScopeId() {
    std::lock_guard guard(statics().vocabularyLock);
    return statics().liveScopeId;
}

void SeamLedger::setLiveScopeId(std::optional<std::string> id) {
    std::lock_guard guard(statics().vocabularyLock);
    statics().liveScopeId = std::move(id);
}

SeamLedger& SeamLedger::shared() {
    static SeamLedger ledger;
    return ledger;
}

std::unique_ptr<SeamLedger> SeamLedger::scope(const std::string& file, const std::string& channel) {
    if (!isEnabled()) return nullptr;
    auto ledger = std::make_unique<SeamLedger>();
    ledger->begin(file, channel);
    return ledger;
}

std::string SeamLedger::streamHash(const std::vector<StreamingToken>& tokens) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;
    const auto feed = [&hash](std::int64_t value) {
        auto bits = static_cast<std::uint64_t>(value);
        for (int i = 0; i < 8; ++i) {
            hash ^= bits & 0xffU;
            hash *= 0x100000001b3ULL;
            bits >>= 8;
        }
    };
    for (const auto& t : tokens) {
        feed(t.tokenId);
        feed(t.frameIndex);
    }
    return fmt::format("{:x}", hash);
}

std::int64_t SeamLedger::secondsToFrames(double seconds) {
    return static_cast<std::int64_t>(std::llround(seconds / 0.08));
}

void SeamLedger::writeVocabulary(const std::map<std::int64_t, std::string>& vocabulary) {
    const auto folder = directory();
    if (!folder) return;
    {
        std::lock_guard guard(statics().vocabularyLock);
        if (!statics().vocabularyWritten.insert(folder->string()).second) return;
    }
    try {
        Json table = Json::object();
        for (const auto& [id, piece] : vocabulary) table[std::to_string(id)] = piece;
        writeFileAtomically(*folder / "vocab.json", JsonEncoder().encode(table));
    } catch (const std::exception&) {
        // Diagnostics never fail their callers; the folder stays marked as written.
    }
}

std::optional<fs::path> SeamLedger::uniqueScopeURL(const std::string& file, const std::string& channel) {
    const auto folder = directory();
    if (!folder) return std::nullopt;
    auto& s = statics();
    std::lock_guard guard(s.vocabularyLock);
    const std::string base = plainNamePart(file);
    const std::string suffix = "." + plainNamePart(channel) + ".jsonl";
    fs::path chosen = *folder / (base + suffix);
    if (s.openedPaths.count(chosen.string())) {
        for (int n = 2;; ++n) {
            chosen = *folder / fmt::format("{}-{}{}", base, n, suffix);
            if (!s.openedPaths.count(chosen.string())) break;
        }
        Log::asr().warning(
            fmt::format("🧾 seam ledger: scope {}.{} was already opened in this process — writing {} "
                        "instead of erasing it",
                        file, channel, chosen.filename().string()),
            true);
    }
    // First use of this path in this process: a file left by an earlier run is erased, numbered
    // files included, so one file never holds two runs.
    std::error_code ignored;
    fs::remove(chosen, ignored);
    s.openedPaths.insert(chosen.string());
    return chosen;
}

// MARK: Scope

void SeamLedger::begin(const std::string& file, const std::string& channel) {
    if (!isEnabled()) return;
    finish();
    std::lock_guard guard(lock_);
    scopeFile_ = file;
    scopeChannel_ = channel;
    seq_ = 0;
    streamClosed_ = false;
    windowSeq_ = 0;
    windowId_ = 0;
    openURL_ = uniqueScopeURL(file, channel);
}

void SeamLedger::finish() { flush(false); }

void SeamLedger::close() { flush(true); }

void SeamLedger::flush(bool closeScope) {
    if (!isEnabled()) return;
    std::string bytes;
    std::optional<fs::path> target;
    {
        std::lock_guard guard(lock_);
        bytes.swap(buffer_);
        target = openURL_;
        if (closeScope) openURL_.reset();
    }
    if (!target || bytes.empty()) return;
    try {
        writeQueue_->sync([&] { append(bytes, *target); });
    } catch (const std::exception&) {
        // A queue that no longer runs loses the bytes, as a failed write would.
    }
}

std::int64_t SeamLedger::droppedUnscopedRecords() const {
    std::lock_guard guard(lock_);
    return droppedUnscopedRecords_;
}

std::int64_t SeamLedger::currentWindowId() const {
    std::lock_guard guard(lock_);
    return windowId_;
}

void SeamLedger::append(const std::string& bytes, const fs::path& path) {
    if (FILE* f = std::fopen(path.c_str(), "r+b")) {
        if (std::fseek(f, 0, SEEK_END) == 0) std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        return;
    }
    try {
        writeFileAtomically(path, bytes);
    } catch (const std::exception&) {
        // Lost, as every failed ledger write is.
    }
}

// MARK: Records

void SeamLedger::emit(std::string_view kind, const Json& body) {
    if (!isEnabled()) return;
    static const std::set<std::string_view> streamKinds{"window", "merge", "commit", "final", "advance", "vad"};
    std::string taken;
    fs::path target;
    {
        std::lock_guard guard(lock_);
        if (!openURL_) {
            ++droppedUnscopedRecords_;
            return;
        }
        if (streamClosed_ && kind != "final" && streamKinds.count(kind)) return;
        Json envelope{{"kind", kind}, {"ch", scopeChannel_}, {"file", scopeFile_}, {"seq", seq_}, {"d", body}};
        ++seq_;
        try {
            buffer_ += JsonEncoder().encode(envelope);
        } catch (const std::exception&) {
            return;  // a non-finite number: the record is lost, its number stays used
        }
        buffer_ += '\n';
        if (static_cast<std::int64_t>(buffer_.size()) < flushThresholdBytes_) return;
        taken.swap(buffer_);
        target = *openURL_;
    }
    writeQueue_->post([bytes = std::move(taken), target] { append(bytes, target); });
}

std::int64_t SeamLedger::recordWindow(WindowKind kind, const std::vector<StreamingToken>& tokens, std::int64_t offset,
                                      double ms, bool cached, const std::vector<StripFiring>& stripped) {
    if (!isEnabled()) return 0;
    WindowRecord record;
    {
        std::lock_guard guard(lock_);
        ++windowSeq_;
        windowId_ = windowSeq_;
        record.id = windowId_;
    }
    record.kind = std::string(rawValue(kind));
    record.off = offset;
    record.f0 = tokens.empty() ? -1 : tokens.front().frameIndex;
    record.f1 = tokens.empty() ? -1 : tokens.back().frameIndex;
    record.ms = ms;
    record.cached = cached;
    record.tok = TokenRun(tokens);
    if (!stripped.empty()) {
        record.cur.emplace();
        for (const auto& f : stripped)
            record.cur->push_back({f.frame + offset, f.symbol, f.amount, f.next, f.gapFrames});
    }
    window(record);
    return record.id;
}

void SeamLedger::commitDelta(const std::string& op, const std::string& src, const std::vector<StreamingToken>& before,
                             const std::vector<StreamingToken>& after, bool force) {
    if (!isEnabled()) return;
    const auto equal = [](const StreamingToken& a, const StreamingToken& b) {
        return a.tokenId == b.tokenId && a.frameIndex == b.frameIndex && a.confidence == b.confidence;
    };
    const std::size_t b = before.size(), c = after.size(), m = std::min(b, c);
    std::size_t p = 0;
    while (p < m && equal(before[p], after[p])) ++p;
    std::size_t s = 0;
    while (s < m - p && equal(before[b - 1 - s], after[c - 1 - s])) ++s;
    if (b == c && !force && p == b) return;
    CommitRecord record;
    record.op = op;
    record.src = src;
    record.p = static_cast<std::int64_t>(p);
    record.s = static_cast<std::int64_t>(s);
    record.t = TokenRun(std::vector<StreamingToken>(after.begin() + static_cast<std::ptrdiff_t>(p),
                                                    after.begin() + static_cast<std::ptrdiff_t>(c - s)));
    record.n = static_cast<std::int64_t>(c);
    if (p >= 1) record.ap = {before[p - 1].tokenId, before[p - 1].frameIndex};
    if (s >= 1) record.asx = {before[b - s].tokenId, before[b - s].frameIndex};
    commit(record);
}

void SeamLedger::window(const WindowRecord& record) { emit("window", record.toJson()); }
void SeamLedger::merge(const MergeRecord& record) { emit("merge", record.toJson()); }
void SeamLedger::repair(const RepairRecord& record) { emit("repair", record.toJson()); }
void SeamLedger::gate(const GateRecord& record) { emit("gate", record.toJson()); }
void SeamLedger::commit(const CommitRecord& record) { emit("commit", record.toJson()); }
void SeamLedger::advance(const AdvanceRecord& record) { emit("advance", record.toJson()); }
void SeamLedger::vad(const VadRecord& record) { emit("vad", record.toJson()); }

void SeamLedger::final(const FinalRecord& record) {
    if (!isEnabled()) return;
    emit("final", record.toJson());
    std::lock_guard guard(lock_);
    streamClosed_ = true;
}

// MARK: Reader

std::vector<SeamLedgerReader::Envelope> SeamLedgerReader::readScope(const fs::path& file) {
    std::vector<Envelope> out;
    std::optional<std::string> content;
    try {
        content = readFile(file);
    } catch (const std::exception&) {
        return out;
    }
    if (!content) return out;
    std::size_t start = 0;
    while (start < content->size()) {
        std::size_t end = content->find('\n', start);
        if (end == std::string::npos) end = content->size();
        const std::string_view line(content->data() + start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        Json j = Json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object()) continue;
        if (!j.contains("kind") || !j["kind"].is_string() || !j.contains("seq") || !j["seq"].is_number_integer())
            continue;
        Envelope e;
        e.kind = j["kind"].get<std::string>();
        e.seq = j["seq"].get<std::int64_t>();
        if (j.contains("ch") && j["ch"].is_string()) e.ch = j["ch"].get<std::string>();
        if (j.contains("file") && j["file"].is_string()) e.file = j["file"].get<std::string>();
        if (j.contains("d")) e.d = j["d"];
        out.push_back(std::move(e));
    }
    return out;
}

std::vector<SeamLedgerReader::Envelope> SeamLedgerReader::mainStream(const std::vector<Envelope>& envelopes) {
    std::vector<Envelope> out;
    for (const auto& e : envelopes) {
        out.push_back(e);
        if (e.kind == "final") break;
    }
    return out;
}

std::optional<std::map<std::int64_t, std::string>> SeamLedgerReader::readVocabulary(const fs::path& folder) {
    std::optional<std::string> content;
    try {
        content = readFile(folder / "vocab.json");
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!content) return std::nullopt;
    Json j = Json::parse(*content, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    std::map<std::int64_t, std::string> out;
    for (const auto& [key, value] : j.items()) {
        if (!value.is_string()) continue;
        std::int64_t id = 0;
        const auto r = std::from_chars(key.data(), key.data() + key.size(), id);
        if (r.ec != std::errc() || r.ptr != key.data() + key.size()) continue;
        out[id] = value.get<std::string>();
    }
    return out;
}

std::vector<StreamingToken> SeamLedgerReader::tokens(const Json& run) {
    std::vector<StreamingToken> out;
    if (!run.is_object() || !run.contains("ids") || !run.contains("fr") || !run.contains("cf")) return out;
    const auto& ids = run["ids"];
    const auto& fr = run["fr"];
    const auto& cf = run["cf"];
    for (std::size_t i = 0; i < ids.size() && i < fr.size() && i < cf.size(); ++i) {
        StreamingToken t;
        t.tokenId = ids[i].get<std::int64_t>();
        t.frameIndex = fr[i].get<std::int64_t>();
        t.confidence = cf[i].get<float>();
        out.push_back(t);
    }
    return out;
}

}  // namespace quillmere
