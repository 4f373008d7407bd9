#include "Audio/Streaming/MergeText.hpp"
#include "Audio/Streaming/SeamLedger.hpp"
#include "Audio/Streaming/TimestampMerger.hpp"
#include "Audio/StreamingAsrConstants.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quillmere {

using namespace mergetext;

namespace {

constexpr std::int64_t kMargin = 12;

std::optional<std::int64_t> firstFrame(const TokenList& t) {
    return t.empty() ? std::nullopt : std::optional<std::int64_t>(t.front().frameIndex);
}

std::optional<std::int64_t> lastNonBlankFrame(const TokenList& t) {
    for (auto it = t.rbegin(); it != t.rend(); ++it)
        if (it->tokenId != kBlank) return it->frameIndex;
    return std::nullopt;
}

bool isDeprecated(const std::string& kind) {
    return kind == "tail_deprecate" || kind == "head_deprecate" || kind == "forced_post_tail_deprecate" ||
           kind == "forced_pre_head_deprecate";
}

bool isTail(const std::string& kind) { return kind == "tail_deprecate" || kind == "forced_post_tail_deprecate"; }

// Escapes for the diagnostic token lists and texts.
std::string diagText(std::string s) {
    s = text::replacingOccurrences(s, "'", "\u02BC");
    return text::replacingOccurrences(text::replacingOccurrences(s, "\r\n", " "), "\n", " ");
}

class OverlapMerge {
public:
    OverlapMerge(const TokenList& accumulated, const TokenList& newChunk, std::int64_t overlapStartFrame,
                 const MergeVocabulary* vocabulary, SeamLedger* ledger)
        : A(accumulated), N(newChunk), osf(overlapStartFrame), vocab(vocabulary), ledger_(ledger) {}

    std::pair<TokenList, std::vector<AmbiguityGap>> run();

private:
    using TM = TimestampMerger;
    struct Anchor {
        std::int64_t i, j, id, fAcc, fNew;
    };

    bool isPunct(const StreamingToken& t) const {
        const std::string* p = piece(vocab, t.tokenId);
        return p && TM::isPunctuationPiece(*p);
    }
    SeamLedger& ledger() const { return ledger_ ? *ledger_ : SeamLedger::shared(); }
    void flushGap(const std::optional<TM::Pick>& forced, const std::optional<std::string>& wing);
    std::pair<TokenList, std::vector<AmbiguityGap>> finalizeMerged();
    bool lastEmittedIsTerminal() const;
    void writeMergeRecord();
    std::string texts(const TokenList& tokens) const { return joinPieces(tokens, vocab, "?"); }

    const TokenList& A;
    const TokenList& N;
    const std::int64_t osf;
    const MergeVocabulary* vocab;
    SeamLedger* ledger_;

    std::int64_t L = 0, M = 0;
    TokenList committedPrefix, accOverlap, newOverlap, newRest;
    std::vector<Anchor> anchors;
    TokenList merged, gapAcc, gapNew;
    std::vector<std::int64_t> punctCandidates;
    std::vector<AmbiguityGap> gaps;
    std::vector<SeamLedger::GapRecord> gapRecords;
    std::string path;
    bool trailing = false;
    std::optional<StreamingToken> lastAnchor;
    std::optional<std::int64_t> accEdge;
};

void OverlapMerge::writeMergeRecord() {
    if (!SeamLedger::isEnabled()) return;
    SeamLedger::MergeRecord record;
    record.w = ledger().currentWindowId();
    record.osf = osf;
    record.accHash = SeamLedger::streamHash(A);
    record.accLen = static_cast<std::int64_t>(A.size());
    record.path = path;
    record.newChunk = SeamLedger::TokenRun(N);
    record.accTail = SeamLedger::TokenRun(accOverlap);
    record.newHead = SeamLedger::TokenRun(newOverlap);
    record.gaps = gapRecords;
    ledger().merge(record);
}

bool OverlapMerge::lastEmittedIsTerminal() const {
    std::optional<StreamingToken> last;
    for (auto it = merged.rbegin(); it != merged.rend() && !last; ++it)
        if (it->tokenId != kBlank) last = *it;
    for (auto it = committedPrefix.rbegin(); it != committedPrefix.rend() && !last; ++it)
        if (it->tokenId != kBlank) last = *it;
    if (!last || !vocab) return false;
    const std::string* p = piece(vocab, last->tokenId);
    return p && containsAnyOf(text::trimmed(*p), ".?!");
}

std::pair<TokenList, std::vector<AmbiguityGap>> OverlapMerge::run() {
    // Seam geometry.
    std::int64_t accEnd = A.back().frameIndex;
    for (std::size_t k = A.size() > 8 ? A.size() - 8 : 0; k < A.size(); ++k)
        if (A[k].decoderFrame) accEnd = std::max(accEnd, *A[k].decoderFrame);
    auto split = static_cast<std::int64_t>(
        std::partition_point(A.begin(), A.end(), [&](const StreamingToken& t) { return t.frameIndex < osf; }) -
        A.begin());
    for (auto k = std::max<std::int64_t>(0, split - 8); k < split; ++k)
        if (A[static_cast<std::size_t>(k)].decoderFrame && *A[static_cast<std::size_t>(k)].decoderFrame >= osf) {
            split = k;
            break;
        }
    L = TM::padSplitToSeamPair(A, split, N, osf, kMargin, vocab);
    if (L == split) L = TM::snapSplitToWordBoundary(A, split, vocab, &N, kMargin);
    L = std::clamp<std::int64_t>(L, 0, static_cast<std::int64_t>(A.size()));
    std::int64_t k = 0;
    for (auto c = static_cast<std::int64_t>(N.size()); c > 0; --c)
        if (N[static_cast<std::size_t>(c - 1)].frameIndex <= accEnd + kMargin) {
            k = c;
            break;
        }
    M = std::clamp<std::int64_t>(TM::snapSplitToWordBoundary(N, k, vocab, nullptr, kMargin), 0,
                                 static_cast<std::int64_t>(N.size()));
    committedPrefix.assign(A.begin(), A.begin() + L);
    accOverlap.assign(A.begin() + L, A.end());
    newOverlap.assign(N.begin(), N.begin() + M);
    newRest.assign(N.begin() + M, N.end());
    accEdge = lastNonBlankFrame(A);

    if (accOverlap.empty() || newOverlap.empty()) {
        path = "concat";
        writeMergeRecord();
        return {TM::landSplice(N, A, static_cast<std::int64_t>(A.size()), vocab, false), {}};
    }

    const auto accFlags = TM::intraNumberMarkFlags(accOverlap, vocab);
    const auto newFlags = TM::intraNumberMarkFlags(newOverlap, vocab);
    const auto pairs = TM::findBestContiguousPairs(accOverlap, newOverlap, kMargin, std::nullopt, std::nullopt, vocab);
    std::size_t contentPairs = 0;
    for (const auto& [i, j] : pairs)
        if (!vocab || !isPunct(accOverlap[static_cast<std::size_t>(i)])) ++contentPairs;
    const auto R = static_cast<std::int64_t>(accOverlap.size()), S = static_cast<std::int64_t>(newOverlap.size());
    const std::int64_t threshold = std::max<std::int64_t>(7, std::max(R, S)) / 2;
    merged.reserve(static_cast<std::size_t>(R + S));

    if (static_cast<std::int64_t>(pairs.size()) < threshold || contentPairs < 2) {
        path = "lcs";
        const auto align = [&](std::int64_t i, std::int64_t j) {
            const auto& a = accOverlap[static_cast<std::size_t>(i)];
            const auto& b = newOverlap[static_cast<std::size_t>(j)];
            return a.tokenId == b.tokenId && TM::frameClose(a, b, kMargin) &&
                   accFlags[static_cast<std::size_t>(i)] == newFlags[static_cast<std::size_t>(j)];
        };
        const auto width = static_cast<std::size_t>(S + 1);
        std::vector<std::int32_t> table(static_cast<std::size_t>(R + 1) * width, 0);
        const auto T = [&](std::int64_t i, std::int64_t j) -> std::int32_t& {
            return table[static_cast<std::size_t>(i) * width + static_cast<std::size_t>(j)];
        };
        for (auto i = R - 1; i >= 0; --i)
            for (auto j = S - 1; j >= 0; --j)
                T(i, j) = align(i, j) ? T(i + 1, j + 1) + 1 : std::max(T(i + 1, j), T(i, j + 1));
        std::int64_t i = 0, j = 0;
        while (i < R) {
            if (j < S && align(i, j)) {
                flushGap(std::nullopt, std::nullopt);
                const auto& a = accOverlap[static_cast<std::size_t>(i)];
                anchors.push_back({i, j, a.tokenId, a.frameIndex, newOverlap[static_cast<std::size_t>(j)].frameIndex});
                merged.push_back(a);
                lastAnchor = a;
                ++i;
                ++j;
            } else if (j < S && T(i + 1, j) < T(i, j + 1)) {
                gapNew.push_back(newOverlap[static_cast<std::size_t>(j++)]);
            } else {
                gapAcc.push_back(accOverlap[static_cast<std::size_t>(i++)]);
            }
        }
        for (; j < S; ++j) gapNew.push_back(newOverlap[static_cast<std::size_t>(j)]);
        trailing = true;
        flushGap(std::nullopt, std::nullopt);
        writeMergeRecord();
        return finalizeMerged();
    }

    path = "contiguous";
    for (const auto& [i, j] : pairs) {
        const auto& a = accOverlap[static_cast<std::size_t>(i)];
        anchors.push_back({i, j, a.tokenId, a.frameIndex, newOverlap[static_cast<std::size_t>(j)].frameIndex});
    }
    const auto [i0, j0] = pairs.front();
    if (i0 > 0 || j0 > 0) {
        gapAcc.assign(accOverlap.begin(), accOverlap.begin() + i0);
        gapNew.assign(newOverlap.begin(), newOverlap.begin() + j0);
        flushGap(TM::wingPick(gapAcc, gapNew, vocab), "pre");
    }
    for (std::size_t p = 0; p < pairs.size(); ++p) {
        const auto [i, j] = pairs[p];
        if (p > 0 && vocab) {
            const auto [pi, pj] = pairs[p - 1];
            TokenList between;
            for (auto x = pi + 1; x < i; ++x)
                if (isPunct(accOverlap[static_cast<std::size_t>(x)]))
                    between.push_back(accOverlap[static_cast<std::size_t>(x)]);
            for (auto y = pj + 1; y < j; ++y)
                if (isPunct(newOverlap[static_cast<std::size_t>(y)]))
                    between.push_back(newOverlap[static_cast<std::size_t>(y)]);
            const auto priority = [&](const StreamingToken& t) {
                const std::string* pc = piece(vocab, t.tokenId);
                return pc ? TM::markPriority(*pc) : 7;
            };
            std::stable_sort(between.begin(), between.end(), [&](const auto& x, const auto& y) {
                if (x.frameIndex != y.frameIndex) return x.frameIndex < y.frameIndex;
                return priority(x) < priority(y);
            });
            std::set<std::string> emittedTexts;
            for (const auto& t : between) {
                const std::string key(text::trimmed(*piece(vocab, t.tokenId)));
                if (!emittedTexts.insert(key).second) continue;
                punctCandidates.push_back(static_cast<std::int64_t>(merged.size()));
                merged.push_back(t);
            }
        }
        const auto& a = accOverlap[static_cast<std::size_t>(i)];
        const auto& b = newOverlap[static_cast<std::size_t>(j)];
        StreamingToken chosen = a;
        if (a.tokenId != b.tokenId && vocab) {
            const std::string* pa = piece(vocab, a.tokenId);
            const std::string* pb = piece(vocab, b.tokenId);
            if (pa && pb) {
                const std::string ra(withoutBoundary(*pa)), rb(withoutBoundary(*pb));
                const auto fa = text::firstScalar(ra), fb = text::firstScalar(rb);
                if (text::lowercased(ra) == text::lowercased(rb) && fb && text::isUppercase(*fb) &&
                    !(fa && text::isUppercase(*fa)) && lastEmittedIsTerminal())
                    chosen = b;
            }
        }
        merged.push_back(chosen);
        lastAnchor = chosen;
    }
    const auto [il, jl] = pairs.back();
    if (il + 1 < R || jl + 1 < S) {
        gapAcc.assign(accOverlap.begin() + il + 1, accOverlap.end());
        gapNew.assign(newOverlap.begin() + jl + 1, newOverlap.end());
        flushGap(TM::wingPick(gapNew, gapAcc, vocab), "post");
    }
    Log::asr().debug([&] {
        return fmt::format("📐 [TimestampMerger] CONTIGUOUS-FIRST: pairs={} (min={}, m={}, n={})", pairs.size(),
                           threshold, R, S);
    });
    writeMergeRecord();
    return finalizeMerged();
}

void OverlapMerge::flushGap(const std::optional<TM::Pick>& forced, const std::optional<std::string>& wing) {
    if (gapAcc.empty() && gapNew.empty()) return;
    const std::int64_t T = StreamingAsrConstants::tailDeprecationFrames();
    const std::int64_t S0 = StreamingAsrConstants::nonFirstWindowStableStartFrames();
    const bool deprecationOn = StreamingAsrConstants::tailDeprecationEnabled();
    const bool diagnostics = StreamingAsrConstants::mergeDiagnostics();
    const auto newEdge = lastNonBlankFrame(N);
    const bool newLater = accEdge && newEdge && *accEdge < *newEdge;
    std::optional<std::int64_t> accMin, newMax;
    for (const auto& t : gapAcc)
        if (t.tokenId != kBlank) accMin = accMin ? std::min(*accMin, t.frameIndex) : t.frameIndex;
    for (const auto& t : gapNew)
        if (t.tokenId != kBlank) newMax = newMax ? std::max(*newMax, t.frameIndex) : t.frameIndex;
    const bool accInTail = accEdge && accMin && *accMin >= *accEdge - T;
    const bool newInHead = newMax && *newMax <= osf + S0 + T;
    const auto allPunct = [&](const TokenList& side) {
        return std::all_of(side.begin(), side.end(), [&](const auto& t) { return isPunct(t); });
    };
    const auto punctOrBlank = [&](const TokenList& side) {
        return std::all_of(side.begin(), side.end(), [&](const auto& t) { return t.tokenId == kBlank || isPunct(t); });
    };
    const bool bothSides = !gapAcc.empty() && !gapNew.empty();
    const bool punctOnly = vocab && allPunct(gapAcc) && allPunct(gapNew);
    const bool equivalent = TM::normalizedEquivalent(gapAcc, gapNew, vocab);
    const bool numeric = vocab && TM::sharesNumericQuantity(gapAcc, gapNew, *vocab);
    const auto range = [](const TokenList& l) {
        return fmt::format("{}-{}", l.empty() ? 0 : l.front().frameIndex, l.empty() ? 0 : l.back().frameIndex);
    };
    const auto deprecationLine = [&](const char* what, bool tail) {
        if (!vocab) return;
        Log::asr().debug([&] {
            if (tail)
                return fmt::format(
                    "🔱 [TimestampMerger] {}: dropped acc '{}' @{} in favor of new '{}' @{} (edge={}, K={})", what,
                    texts(gapAcc), range(gapAcc), texts(gapNew), range(gapNew), accEdge.value_or(0), T);
            return fmt::format(
                "🔱 [TimestampMerger] {}: dropped new '{}' @{} in favor of acc '{}' (newLeftEdge={}, K={})", what,
                texts(gapNew), range(gapNew), texts(gapAcc), osf, T);
        });
    };

    std::string kind;
    TokenList keep, drop;
    if (!forced && gapAcc.empty()) {
        kind = "insert_new";
        keep = gapNew;
    } else if (!forced && gapNew.empty()) {
        kind = "insert_acc";
        keep = gapAcc;
    } else if (forced && *wing == "post" && bothSides && deprecationOn && !punctOrBlank(gapAcc) &&
               !punctOrBlank(gapNew) && newLater && !equivalent && (accInTail || numeric)) {
        kind = "forced_post_tail_deprecate";
        keep = gapNew;
        drop = gapAcc;
        deprecationLine("forced post tail deprecation", true);
    } else if (forced && *wing == "pre" && bothSides && deprecationOn && !punctOrBlank(gapAcc) &&
               !punctOrBlank(gapNew) && newInHead && !equivalent) {
        kind = "forced_pre_head_deprecate";
        keep = gapAcc;
        drop = gapNew;
        deprecationLine("forced pre head deprecation", false);
    } else if (forced) {
        kind = "forced_" + *wing;
        keep = forced->keep;
        drop = forced->drop;
    } else if (bothSides && deprecationOn && !punctOnly && !equivalent && newLater &&
               (accInTail || (trailing && numeric))) {
        kind = "tail_deprecate";
        keep = gapNew;
        drop = gapAcc;
        deprecationLine("tail deprecation", true);
    } else if (bothSides && deprecationOn && !punctOnly && !equivalent && newInHead) {
        kind = "head_deprecate";
        keep = gapAcc;
        drop = gapNew;
        deprecationLine("head deprecation", false);
    } else {
        auto pick = TM::pickSeamDisagreement(gapAcc, gapNew, vocab);
        kind = std::move(pick.kind);
        keep = std::move(pick.keep);
        drop = std::move(pick.drop);
    }
    if (!isDeprecated(kind) && bothSides && vocab) {
        if (auto both = TM::tryDualContentKeepBoth(gapAcc, gapNew, *vocab, 0.25, kBlank)) {
            keep = std::move(*both);
            drop.clear();
            kind = "keep_both";
        }
    }
    const TokenList chosenKeep = keep;
    const std::string chosenKind = kind;
    const auto emitFor = [&](const TokenList& k, const TokenList& d, bool deprecatedDrop) {
        const bool accDropped = !d.empty() && identicalLists(d, gapAcc);
        return TM::emitWithExclusiveFrameCoverage(k, TM::stripSharedQuantityWords(k, d, vocab), kBlank, vocab,
                                                  accDropped ? accEdge : std::nullopt, deprecatedDrop);
    };
    auto emission = emitFor(keep, drop, isDeprecated(kind));

    std::string rescueKind = "none";
    const TokenList headAnchorWord =
        lastAnchor ? TM::anchorWordPrefix(*lastAnchor, merged, committedPrefix, vocab) : TokenList{};
    const bool contentRescue = TM::needsContentWordEmptyRescue(emission.emitted, gapAcc, gapNew, vocab, headAnchorWord);
    if (contentRescue) {
        auto pick = TM::pickByContentWordCountExplained(gapAcc, gapNew, vocab);
        const bool hasContent = vocab ? !TM::contentWordSpans(pick.keep, *vocab).empty() : !pick.keep.empty();
        if (hasContent) {
            emission = emitFor(pick.keep, pick.drop, false);
            keep = std::move(pick.keep);
            drop = std::move(pick.drop);
            rescueKind = "cw0";
            kind = "rescue_cw0";
        }
    } else if (TM::isContentlessTokenSpan(emission.emitted, vocab) &&
               (!TM::isContentlessTokenSpan(gapAcc, vocab) || !TM::isContentlessTokenSpan(gapNew, vocab))) {
        auto pick = TM::pickByContentWordCountExplained(gapAcc, gapNew, vocab);
        if (!TM::isContentlessTokenSpan(pick.keep, vocab)) {
            emission = emitFor(pick.keep, pick.drop, false);
            keep = std::move(pick.keep);
            drop = std::move(pick.drop);
            rescueKind = "alnum0";
            kind = "rescue_alnum0";
        }
    }
    if (rescueKind != "none") {
        Log::asr().debug([&] { return "🔬 [flushGap] RESCUE_KIND " + rescueKind; });
        if (isDeprecated(chosenKind)) {
            const bool keepPre = identicalLists(chosenKeep, gapAcc), keepPost = identicalLists(keep, gapAcc);
            Log::asr().debug([&] {
                return fmt::format("🔬 [flushGap] DEPRECATE_RESCUE kind={} pick={} keepPre={} keepPost={} flipped={}",
                                   rescueKind, kind, keepPre, keepPost, keepPre != keepPost);
            });
        }
    }

    // Marks the dropped side carried that may come back after the kept reading.
    const auto dropFlags = TM::intraNumberMarkFlags(drop, vocab);
    TokenList reinject;
    for (const auto& c : emission.contestedDrop) {
        if (std::any_of(emission.edgeSuppressed.begin(), emission.edgeSuppressed.end(),
                        [&](const auto& e) { return sameToken(e, c); }))
            continue;
        bool flaggedInDrop = false;
        for (std::size_t d = 0; d < drop.size() && !flaggedInDrop; ++d)
            flaggedInDrop = dropFlags[d] && sameToken(drop[d], c);
        if (flaggedInDrop) continue;
        if (isTail(kind) && vocab && isPunct(c) && TM::markPriority(*piece(vocab, c.tokenId)) >= 2) continue;
        reinject.push_back(c);
    }
    const auto base = static_cast<std::int64_t>(merged.size());
    merged.insert(merged.end(), emission.emitted.begin(), emission.emitted.end());
    TokenList keptNonBlank = nonBlank(keep);
    if (drop.empty() &&
        std::all_of(keptNonBlank.begin(), keptNonBlank.end(), [&](const auto& t) { return isPunct(t); })) {
        for (std::size_t o = 0; o < keep.size(); ++o)
            if (keep[o].tokenId != kBlank) punctCandidates.push_back(base + static_cast<std::int64_t>(o));
    }
    if (!reinject.empty()) {
        const std::optional<std::int64_t> floor =
            keptNonBlank.empty() ? std::nullopt : std::optional<std::int64_t>(keptNonBlank.back().frameIndex - kMargin);
        for (const auto& c : reinject) {
            if (!isPunct(c)) continue;
            const int cp = TM::markPriority(*piece(vocab, c.tokenId));
            bool blocked = false;
            for (const auto& kt : keptNonBlank) {
                if (!isPunct(kt)) continue;
                if (kt.tokenId == c.tokenId) blocked = true;
                if (std::llabs(kt.frameIndex - c.frameIndex) <= kMargin &&
                    TM::markPriority(*piece(vocab, kt.tokenId)) <= cp)
                    blocked = true;
            }
            if (blocked || (floor && c.frameIndex < *floor)) continue;
            punctCandidates.push_back(static_cast<std::int64_t>(merged.size()));
            merged.push_back(c);
        }
    }
    const TokenList appended(merged.begin() + base, merged.end());

    const auto hasDigitGate = [&] {
        if (!diagnostics || !vocab) return false;
        for (const auto* side : {&gapAcc, &gapNew})
            for (const auto& t : *side)
                if (const std::string* p = piece(vocab, t.tokenId); p && hasNumber(*p)) return true;
        return false;
    };
    if (bothSides && !emission.contestedDrop.empty() && !keptNonBlank.empty()) {
        const bool keepContent = std::any_of(keptNonBlank.begin(), keptNonBlank.end(), [&](const auto& t) {
            const std::string* p = piece(vocab, t.tokenId);
            return !p || !TM::isPunctuationPiece(*p);
        });
        const auto contestedFlags = TM::intraNumberMarkFlags(emission.contestedDrop, vocab);
        TokenList alternatives;
        for (std::size_t c = 0; c < emission.contestedDrop.size(); ++c) {
            const auto& t = emission.contestedDrop[c];
            if (t.tokenId == kBlank || (isPunct(t) && !contestedFlags[c])) continue;
            alternatives.push_back(t);
        }
        if (keepContent && !alternatives.empty() && !equivalent) {
            gaps.push_back({keptNonBlank.front().frameIndex, keptNonBlank.back().frameIndex, alternatives});
        } else if (hasDigitGate()) {
            Log::asr().debug(fmt::format("🔱GAPREC f={} not recorded: keepContent={} alt={} equiv={}",
                                         keptNonBlank.front().frameIndex, keepContent, alternatives.size(),
                                         equivalent));
        }
    } else if (bothSides && hasDigitGate()) {
        Log::asr().debug(fmt::format("🔱GAPREC f={} not recorded: contested={} keepRendered={}",
                                     gapAcc.empty() ? -1 : gapAcc.front().frameIndex, emission.contestedDrop.size(),
                                     keptNonBlank.size()));
    }

    std::int64_t f = 0;
    if (const auto fa = firstFrame(gapAcc), fn = firstFrame(gapNew); fa && fn)
        f = std::min(*fa, *fn);
    else
        f = fa ? *fa : *fn;
    if (diagnostics && vocab && bothSides) {
        const auto& v = *vocab;
        const std::string accText = diagText(texts(gapAcc)), newText = diagText(texts(gapNew)),
                          resultText = diagText(texts(appended));
        std::unordered_set<std::int64_t> appendedPunct;
        for (const auto& t : appended)
            if (isPunct(t)) appendedPunct.insert(t.tokenId);
        std::string lost;
        for (const auto* side : {&gapAcc, &gapNew})
            for (const auto& t : *side)
                if (isPunct(t) && !appendedPunct.count(t.tokenId)) lost += *piece(vocab, t.tokenId);
        Log::asr().notice(fmt::format("🔱GAPDIAG f={} | A='{}' | B='{}' | RESULT='{}'{}", f, accText, newText,
                                      resultText, lost.empty() ? "" : " PUNCT-LOST='" + diagText(lost) + "'"));
        const auto ca = TM::contentWordSpans(gapAcc, v).size(), cn = TM::contentWordSpans(gapNew, v).size();
        const std::string denser = ca > cn ? "acc" : ca < cn ? "new" : "tie";
        const auto words = [&](const TokenList& l) {
            std::unordered_set<std::string> s;
            for (const auto& w : TM::contentWordSpans(l, v)) s.insert(w.word);
            return s;
        };
        const auto emittedWords = words(appended);
        const auto prefixFail = [&](const TokenList& l) {
            const auto w = words(l);
            if (w.empty()) return false;
            return std::any_of(w.begin(), w.end(), [&](const auto& x) { return !emittedWords.count(x); });
        };
        const TokenList& denserSide = denser == "acc" ? gapAcc : denser == "new" ? gapNew : chosenKeep;
        const auto cKeep = TM::contentWordSpans(chosenKeep, v).size();
        const bool nonDenser = denser != "tie" && cKeep < std::max(ca, cn) && rescueKind == "none";
        const auto tokenList = [&](const TokenList& l) {
            std::string out;
            for (std::size_t i = 0; i < l.size() && i < 48; ++i) {
                const std::string* p = piece(vocab, l[i].tokenId);
                std::string shown = p ? *p : "";
                shown = text::replacingOccurrences(shown, " ", "\u2581");
                shown = text::replacingOccurrences(shown, "'", "\u02BC");
                shown = text::replacingOccurrences(shown, ",", "\u201A");
                if (!out.empty()) out += ',';
                out += fmt::format("{}@{}:{}", l[i].tokenId, l[i].frameIndex, shown);
            }
            return out;
        };
        std::string matches;
        for (std::size_t a = 0; a < anchors.size() && a < 24; ++a) {
            if (!matches.empty()) matches += ',';
            matches += fmt::format("{}/{}#{}@{}/{}", anchors[a].i, anchors[a].j, anchors[a].id, anchors[a].fAcc,
                                   anchors[a].fNew);
        }
        Log::asr().notice(fmt::format(
            "🔱FLUSHDIAG f={} path={} pick={} wing={} rescue={} denser={} ca={} cn={} cKeep={} cEmit={} "
            "keep_prefix_fail={} "
            "denser_prefix_fail={} non_denser={} A='{}' B='{}' KEEP='{}' RESULT='{}' tok_acc={} tok_new={} tok_keep={} "
            "tok_emit={} matches={}",
            f, path, kind, wing.value_or("-"), rescueKind, denser, ca, cn, cKeep, emittedWords.size(),
            prefixFail(chosenKeep) ? 1 : 0, prefixFail(denserSide) ? 1 : 0, nonDenser ? 1 : 0, accText, newText,
            diagText(texts(chosenKeep)), resultText, tokenList(gapAcc), tokenList(gapNew), tokenList(chosenKeep),
            tokenList(appended), matches));
    }
    if (SeamLedger::isEnabled()) {
        SeamLedger::GapRecord record;
        record.f = f;
        record.pick = kind;
        record.rule = std::string(rawValue(TM::pickByContentWordCountExplained(gapAcc, gapNew, vocab).rule));
        record.wing = wing;
        record.rescue = rescueKind;
        record.path = path;
        record.trailing = trailing;
        if (vocab) {
            record.ca = static_cast<std::int64_t>(TM::contentWordSpans(gapAcc, *vocab).size());
            record.cn = static_cast<std::int64_t>(TM::contentWordSpans(gapNew, *vocab).size());
            record.sa = TM::confidenceWeightedContentScore(gapAcc, *vocab);
            record.sn = TM::confidenceWeightedContentScore(gapNew, *vocab);
        }
        record.ma = TM::meanConfidence(gapAcc, kBlank);
        record.mn = TM::meanConfidence(gapNew, kBlank);
        record.acc = SeamLedger::TokenRun(gapAcc);
        record.fresh = SeamLedger::TokenRun(gapNew);
        record.keep = SeamLedger::TokenRun(chosenKeep);
        record.emit = SeamLedger::TokenRun(appended);
        record.reinj = std::max<std::int64_t>(0, static_cast<std::int64_t>(emission.emitted.size()) -
                                                     static_cast<std::int64_t>(keep.size()));
        gapRecords.push_back(std::move(record));
    }
    gapAcc.clear();
    gapNew.clear();
}

std::pair<TokenList, std::vector<AmbiguityGap>> OverlapMerge::finalizeMerged() {
    const auto shiftCandidates = [&](const std::vector<std::int64_t>& removedPositions) {
        std::vector<std::int64_t> kept;
        for (auto c : punctCandidates) {
            if (std::binary_search(removedPositions.begin(), removedPositions.end(), c)) continue;
            const auto below =
                std::lower_bound(removedPositions.begin(), removedPositions.end(), c) - removedPositions.begin();
            kept.push_back(c - below);
        }
        punctCandidates = std::move(kept);
    };
    const auto gateRecord = [&](const char* gate, const TokenList& removed, const char* note) {
        if (!SeamLedger::isEnabled()) return;
        ledger().gate(SeamLedger::GateRecord(gate, removed, {}, {}, {}, {}, std::nullopt, note));
    };
    if (vocab) {
        TM::Origins origins;
        for (const auto& t : accOverlap) origins.acc.insert(TokenIdentity(t));
        for (const auto& t : newOverlap) origins.fresh.insert(TokenIdentity(t));
        auto collapsed = TM::collapseCaseVariantSeamDuplicates(merged, *vocab, &origins);
        if (!collapsed.removedIndices.empty()) {
            const std::vector<std::int64_t> positions(collapsed.removedIndices.begin(), collapsed.removedIndices.end());
            TokenList removed;
            for (auto p : positions) removed.push_back(merged[static_cast<std::size_t>(p)]);
            shiftCandidates(positions);
            gateRecord("caseVariantDedupe", removed, "collapseCaseVariantSeamDuplicates");
            merged = std::move(collapsed.tokens);
        }
        if (StreamingAsrConstants::mergeContinuationGuard()) {
            TokenList withPrefix = committedPrefix;
            withPrefix.insert(withPrefix.end(), merged.begin(), merged.end());
            const TokenList accSlice(A.begin() + std::max<std::int64_t>(0, L - 64), A.end());
            auto joins = TM::dropInventedContinuationJoins(withPrefix, L, accSlice, N, vocab);
            if (!joins.removed.empty()) {
                std::vector<std::int64_t> positions;
                TokenList removed;
                for (auto r : joins.removed) {
                    positions.push_back(r - L);
                    removed.push_back(withPrefix[static_cast<std::size_t>(r)]);
                }
                shiftCandidates(positions);
                gateRecord("continuationJoin", removed, "dropInventedContinuationJoins");
                merged.assign(joins.tokens.begin() + L, joins.tokens.end());
            }
        }
    }
    TokenList joined = committedPrefix;
    joined.insert(joined.end(), merged.begin(), merged.end());
    joined.insert(joined.end(), newRest.begin(), newRest.end());
    if (!punctCandidates.empty()) {
        std::vector<std::int64_t> shifted;
        for (auto c : punctCandidates) shifted.push_back(c + L);
        TokenList result = TM::dropBadSeamPunct(joined, shifted, vocab, nullptr);
        if (SeamLedger::isEnabled() && result.size() != joined.size()) {
            std::unordered_set<TokenIdentity> survivors;
            for (const auto& t : result) survivors.insert(TokenIdentity(t));
            TokenList removed;
            for (const auto& t : joined)
                if (!survivors.count(TokenIdentity(t))) removed.push_back(t);
            gateRecord("seamPunctLanding", removed, "dropBadSeamPunct");
        }
        joined = std::move(result);
    }
    return {std::move(joined), std::move(gaps)};
}

}  // namespace

TokenList TimestampMerger::merge(const TokenList& accumulated, const TokenList& newChunk,
                                 std::int64_t overlapStartFrame, const MergeVocabulary* vocabulary,
                                 SeamLedger* ledger) {
    std::vector<AmbiguityGap> dropped;
    return merge(accumulated, newChunk, overlapStartFrame, vocabulary, ledger, dropped);
}

TokenList TimestampMerger::merge(const TokenList& accumulated, const TokenList& newChunk,
                                 std::int64_t overlapStartFrame, const MergeVocabulary* vocabulary, SeamLedger* ledger,
                                 std::vector<AmbiguityGap>& gaps) {
    if (vocabulary && vocabulary->empty()) vocabulary = nullptr;
    const auto trivialRecord = [&](const char* path) {
        if (!SeamLedger::isEnabled()) return;
        SeamLedger& target = ledger ? *ledger : SeamLedger::shared();
        SeamLedger::MergeRecord record;
        record.w = target.currentWindowId();
        record.osf = overlapStartFrame;
        record.accHash = SeamLedger::streamHash(accumulated);
        record.accLen = static_cast<std::int64_t>(accumulated.size());
        record.path = path;
        record.newChunk = SeamLedger::TokenRun(newChunk);
        target.merge(record);
    };
    if (accumulated.empty()) {
        trivialRecord("accEmpty");
        Log::asr().debug([&] {
            return fmt::format("📐 [TimestampMerger.merge] accumulated empty, returning newChunk ({} tokens)",
                               newChunk.size());
        });
        return newChunk;
    }
    if (newChunk.empty()) {
        trivialRecord("newEmpty");
        Log::asr().debug([&] {
            return fmt::format("📐 [TimestampMerger.merge] newChunk empty, returning accumulated ({} tokens)",
                               accumulated.size());
        });
        return accumulated;
    }
    Log::asr().debug([&] {
        return fmt::format(
            "📐 [TimestampMerger.merge] INPUT: accumulated={} tokens (frames {}-{}), newChunk={} tokens (frames {}-{})",
            accumulated.size(), accumulated.front().frameIndex, accumulated.back().frameIndex, newChunk.size(),
            newChunk.front().frameIndex, newChunk.back().frameIndex);
    });
    auto [mergedTokens, found] = OverlapMerge(accumulated, newChunk, overlapStartFrame, vocabulary, ledger).run();
    Log::asr().debug([&] {
        return fmt::format("📐 [TimestampMerger.merge] LCS-MERGE: acc={}, new={}, total={}, gaps={}", accumulated.size(),
                           newChunk.size(), mergedTokens.size(), found.size());
    });
    gaps.insert(gaps.end(), found.begin(), found.end());
    return mergedTokens;
}

TokenList TimestampMerger::filterToStableRegion(const TokenList& tokens, bool isFirstWindow) {
    const std::int64_t from = isFirstWindow ? std::numeric_limits<std::int64_t>::min()
                                            : StreamingAsrConstants::nonFirstWindowStableStartFrames();
    TokenList out;
    for (const auto& t : tokens)
        if (t.frameIndex >= from && t.frameIndex < StreamingAsrConstants::windowFrames()) out.push_back(t);
    return out;
}

}  // namespace quillmere
