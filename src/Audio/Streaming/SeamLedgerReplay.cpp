#include "Audio/Streaming/SeamLedgerReplay.hpp"

#include "Audio/Streaming/SeamLedger.hpp"
#include "Audio/StreamingTunables.hpp"
#include "Core/AtomicFile.hpp"
#include "Core/Json.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>

namespace quillmere {

namespace {

// Strict field reads: a missing key or another JSON type fails the whole body.
struct Invalid {};

const Json& at(const Json& object, const char* key) {
    if (!object.is_object()) throw Invalid{};
    const auto it = object.find(key);
    if (it == object.end()) throw Invalid{};
    return *it;
}

std::int64_t integer(const Json& j) {
    if (!j.is_number_integer()) throw Invalid{};
    return j.get<std::int64_t>();
}
double number(const Json& j) {
    if (!j.is_number()) throw Invalid{};
    return j.get<double>();
}
std::string string(const Json& j) {
    if (!j.is_string()) throw Invalid{};
    return j.get<std::string>();
}
template <class T, class Read>
std::vector<T> list(const Json& j, Read read) {
    if (!j.is_array()) throw Invalid{};
    std::vector<T> out;
    out.reserve(j.size());
    for (const auto& item : j) out.push_back(static_cast<T>(read(item)));
    return out;
}
std::vector<std::int64_t> integers(const Json& j) { return list<std::int64_t>(j, integer); }
std::optional<std::vector<std::int64_t>> optionalIntegers(const Json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::nullopt;
    return integers(*it);
}

SeamLedgerReplay::TokenRun run(const Json& j) {
    return {integers(at(j, "ids")), integers(at(j, "fr")), list<float>(at(j, "cf"), number)};
}

template <class Body>
Body decode(const Json& d);

template <>
SeamLedgerReplay::WindowBody decode(const Json& d) {
    if (!at(d, "cached").is_boolean()) throw Invalid{};
    return {integer(at(d, "id")), string(at(d, "kind")),       integer(at(d, "off")),
            number(at(d, "ms")),  at(d, "cached").get<bool>(), run(at(d, "tok"))};
}
template <>
SeamLedgerReplay::MergeBody decode(const Json& d) {
    return {integer(at(d, "w")),      integer(at(d, "osf")), string(at(d, "accHash")),
            integer(at(d, "accLen")), string(at(d, "path")), run(at(d, "newChunk"))};
}
template <>
SeamLedgerReplay::CommitBody decode(const Json& d) {
    return {string(at(d, "op")), string(at(d, "src")), integer(at(d, "p")),       integer(at(d, "s")),
            run(at(d, "t")),     integer(at(d, "n")),  optionalIntegers(d, "ap"), optionalIntegers(d, "asx")};
}
template <>
SeamLedgerReplay::FinalBody decode(const Json& d) {
    return {list<std::string>(at(d, "words"), string), integers(at(d, "wf0")), integers(at(d, "wf1")),
            run(at(d, "tok"))};
}

// A decimal id with an optional sign, digits only, within 64 bits.
std::optional<std::int64_t> parseId(const std::string& key) {
    std::string_view digits = key;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty() || (digits.front() == '-' && key.front() == '+')) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

bool isMergeOp(const std::string& op) { return op == "merge" || op == "finalMerge"; }

// Puts the process-wide gap policy back however the replay ends.
class GapPolicyScope {
public:
    explicit GapPolicyScope(TimestampMerger::GapPolicy policy) : saved_(TimestampMerger::gapPolicy()) {
        TimestampMerger::setGapPolicy(policy);
    }
    ~GapPolicyScope() { TimestampMerger::setGapPolicy(saved_); }
    GapPolicyScope(const GapPolicyScope&) = delete;
    GapPolicyScope& operator=(const GapPolicyScope&) = delete;

private:
    TimestampMerger::GapPolicy saved_;
};

}  // namespace

TokenList SeamLedgerReplay::TokenRun::tokens() const {
    const std::size_t count = std::min({ids.size(), fr.size(), cf.size()});
    TokenList out;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) out.push_back({ids[i], fr[i], cf[i], std::nullopt});
    return out;
}

bool SeamLedgerReplay::mergesOnly() { return StreamingTunables::current().remergeMergesOnly; }

std::vector<SeamLedgerReplay::Line> SeamLedgerReplay::lines(const std::filesystem::path& file) {
    const auto content = readFile(file);
    if (!content) throw FileError(FileError::Kind::readFailed, file, ENOENT, "no such ledger file");
    std::vector<Line> out;
    std::size_t start = 0;
    while (start < content->size()) {
        std::size_t end = content->find('\n', start);
        if (end == std::string::npos) end = content->size();
        const std::string_view piece(content->data() + start, end - start);
        start = end + 1;
        if (piece.empty()) continue;
        const Json j = Json::parse(piece, nullptr, false);
        try {
            out.push_back({string(at(j, "kind")), integer(at(j, "seq")), std::string(piece)});
        } catch (const Invalid&) {
            // A truncated or foreign line proves nothing.
        }
    }
    return out;
}

std::vector<SeamLedgerReplay::Line> SeamLedgerReplay::mainStream(const std::vector<Line>& lines) {
    const auto first = std::find_if(lines.begin(), lines.end(), [](const Line& l) { return l.kind == "final"; });
    return {lines.begin(), first == lines.end() ? first : first + 1};
}

template <class Body>
std::optional<Body> SeamLedgerReplay::body(const Line& line) {
    const Json j = Json::parse(line.raw, nullptr, false);
    try {
        return decode<Body>(at(j, "d"));
    } catch (const Invalid&) {
        return std::nullopt;
    }
}

template std::optional<SeamLedgerReplay::WindowBody> SeamLedgerReplay::body(const Line&);
template std::optional<SeamLedgerReplay::MergeBody> SeamLedgerReplay::body(const Line&);
template std::optional<SeamLedgerReplay::CommitBody> SeamLedgerReplay::body(const Line&);
template std::optional<SeamLedgerReplay::FinalBody> SeamLedgerReplay::body(const Line&);

MergeVocabulary SeamLedgerReplay::loadVocabulary(const std::filesystem::path& directory) {
    std::optional<std::string> content;
    try {
        content = readFile(directory / "vocab.json");
    } catch (const std::exception&) {
        return {};
    }
    if (!content) return {};
    const Json j = Json::parse(*content, nullptr, false);
    if (!j.is_object()) return {};
    MergeVocabulary out;
    for (const auto& [key, value] : j.items()) {
        if (!value.is_string()) return {};  // not a table of strings
        if (const auto id = parseId(key)) out[*id] = value.get<std::string>();
    }
    return out;
}

TokenList SeamLedgerReplay::apply(const CommitBody& commit, const TokenList& tokens) {
    const auto count = static_cast<std::int64_t>(tokens.size());
    const std::int64_t prefix = std::clamp<std::int64_t>(commit.p, 0, count);
    const std::int64_t suffix = std::clamp<std::int64_t>(commit.s, 0, count - prefix);
    TokenList out(tokens.begin(), tokens.begin() + prefix);
    const TokenList middle = commit.t.tokens();
    out.insert(out.end(), middle.begin(), middle.end());
    out.insert(out.end(), tokens.end() - suffix, tokens.end());
    return out;
}

TokenList SeamLedgerReplay::replayCommits(const std::vector<Line>& lines) {
    TokenList stream;
    for (const auto& line : lines) {
        if (line.kind != "commit") continue;
        if (const auto commit = body<CommitBody>(line)) stream = apply(*commit, stream);
    }
    return stream;
}

bool SeamLedgerReplay::anchorsFit(const CommitBody& commit, const TokenList& tokens, bool diverged) {
    const auto count = static_cast<std::int64_t>(tokens.size());
    const auto matches = [&](const std::vector<std::int64_t>& anchor, std::int64_t at) {
        const auto& t = tokens[static_cast<std::size_t>(at)];
        return anchor.size() == 2 && anchor[0] == t.tokenId && anchor[1] == t.frameIndex;
    };
    if (count < commit.p + commit.s) return false;
    // Once the replay has left the recorded stream only an edit anchored on both sides is trusted.
    if (diverged && (commit.p == 0 || commit.s == 0)) return false;
    if (commit.ap) {
        if (commit.p < 1 || commit.p > count) return commit.ap->empty();
        if (!matches(*commit.ap, commit.p - 1)) return false;
    }
    if (!commit.asx || commit.asx->empty()) return true;
    const std::int64_t k = count - commit.s;
    if (commit.s <= 0 || k < 0) return false;
    return matches(*commit.asx, k);
}

SeamLedgerReplay::RemergeResult SeamLedgerReplay::remerge(const std::vector<Line>& lines,
                                                          const MergeVocabulary& vocabulary,
                                                          TimestampMerger::GapPolicy policy) {
    RemergeResult result;
    if (lines.empty()) return result;
    const GapPolicyScope scope(policy);
    std::optional<MergeBody> pending;
    bool diverged = false;
    std::vector<AmbiguityGap> gaps;
    for (const auto& line : lines) {
        if (line.kind == "merge") {
            pending = body<MergeBody>(line);
            if (pending && (diverged || pending->accLen != static_cast<std::int64_t>(result.tokens.size()) ||
                            pending->accHash != SeamLedger::streamHash(result.tokens)))
                diverged = true;
        } else if (line.kind == "commit") {
            const auto commit = body<CommitBody>(line);
            if (!commit) continue;
            if (isMergeOp(commit->op)) {
                if (!pending) {
                    ++result.skippedMutations;
                    continue;
                }
                result.tokens = TimestampMerger::merge(result.tokens, pending->newChunk.tokens(), pending->osf,
                                                       &vocabulary, nullptr, gaps);
                ++result.merges;
                pending.reset();
            } else if (!mergesOnly()) {
                if (anchorsFit(*commit, result.tokens, diverged))
                    result.tokens = apply(*commit, result.tokens);
                else
                    ++result.skippedMutations;
            }
        }
    }
    return result;
}

}  // namespace quillmere
