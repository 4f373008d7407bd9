// Scoring the spoken readings of a digit run by forced alignment: the window's primary decode is
// replayed through the prediction network up to the run, then every reading's token ids are
// aligned against the encoder frames around the run with the top-k joint. Readings share their
// prefixes in a trie, alignments keep a beam, and readings that cannot change the verdict (does
// the clock reading win by the margin?) are only bounded.

#include "Audio/Streaming/Accelerate/AccelerateTdtDecoder.hpp"
#include "Audio/Streaming/Accelerate/AccelerateTdtDecoderDetail.hpp"
#include "Utilities/DevLogger.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <unordered_map>
#include <utility>

namespace quillmere {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kTopK = 64;
constexpr std::int64_t kFrameWidth = 1024;
constexpr std::size_t kStateBytes = 5120;
constexpr std::size_t kProjectionBytes = 2560;
constexpr float kBeam = 12.0f;
constexpr float kNegativeInfinity = -std::numeric_limits<float>::infinity();

// A copy of a prediction-network state or output, shared by the states that continue it.
using ShadowBuffer = std::shared_ptr<const std::vector<float>>;

ShadowBuffer copyOf(const void* data, std::size_t bytes) {
    auto buffer = std::make_shared<std::vector<float>>(bytes / sizeof(float));
    std::memcpy(buffer->data(), data, bytes);
    return buffer;
}

struct ProbeKey {
    std::int64_t frame = 0;
    std::int64_t emitted = 0;
    bool operator==(const ProbeKey&) const = default;
};

struct ProbeKeyHash {
    std::size_t operator()(const ProbeKey& key) const noexcept {
        std::size_t seed = std::hash<std::int64_t>{}(key.frame);
        seed ^= std::hash<std::int64_t>{}(key.emitted) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
        return seed;
    }
};

// A max-update: NaN never replaces a cell.
void raise(float& cell, float value) {
    if (!std::isnan(value) && cell <= value) cell = value;
}

}  // namespace

struct AccelerateTdtDecoder::ShadowProbeResult {
    std::int32_t ids[kTopK];
    float logProbs[kTopK];
    float floor = 0;
    float blank = 0;

    float logProbability(std::int64_t id) const {
        if (id < std::numeric_limits<std::int32_t>::min() || id > std::numeric_limits<std::int32_t>::max())
            return floor;
        for (std::int64_t i = 0; i < kTopK; ++i) {
            if (ids[i] == id) return logProbs[i];
        }
        return floor;
    }
};

// Probes at positions up to `boundary` emitted ids depend only on the prefix they share with
// their siblings, so they are kept in the parent's cache where the siblings find them.
struct AccelerateTdtDecoder::ShadowProbeCache {
    std::shared_ptr<ShadowProbeCache> parent;
    std::int64_t boundary = 0;
    std::unordered_map<ProbeKey, std::shared_ptr<ShadowProbeResult>, ProbeKeyHash> map;

    ~ShadowProbeCache() {
        // Long chains are released one link at a time, not by recursion.
        auto next = std::move(parent);
        while (next && next.use_count() == 1) next = std::move(next->parent);
    }

    std::shared_ptr<ShadowProbeResult> lookup(const ProbeKey& key) const {
        for (const ShadowProbeCache* cache = this; cache; cache = cache->parent.get()) {
            if (const auto it = cache->map.find(key); it != cache->map.end()) return it->second;
        }
        return nullptr;
    }

    void store(const ProbeKey& key, std::shared_ptr<ShadowProbeResult> result) {
        ShadowProbeCache* cache = this;
        while (cache->parent && cache->boundary >= key.emitted) cache = cache->parent.get();
        cache->map.emplace(key, std::move(result));
    }
};

struct AccelerateTdtDecoder::ShadowAlignState {
    std::vector<std::vector<float>> columns;  // column k: after k token ids, N + 1 entries
    std::vector<ShadowBuffer> projections;    // entry k: the prediction-network output after k ids
    ShadowBuffer h;
    ShadowBuffer c;
    std::shared_ptr<ShadowProbeCache> cache;
    std::vector<std::int64_t> pieces;
    float bound = 0;
    bool closed = false;
};

struct AccelerateTdtDecoder::ShadowReadingNode {
    std::vector<std::vector<std::int64_t>> segs;
    std::vector<std::string> order;
    std::map<std::string, std::unique_ptr<ShadowReadingNode>> children;
    std::vector<DigitRunVerbalizer::Candidate> terminals;

    void readingsUnder(std::vector<DigitRunVerbalizer::Candidate>& out) const {
        out.insert(out.end(), terminals.begin(), terminals.end());
        for (const auto& word : order) children.at(word)->readingsUnder(out);
    }
};

// What one scoreCandidates call keeps while it walks the readings.
struct AccelerateTdtDecoder::ShadowWalk {
    ShadowWalk(std::int64_t lo, std::int64_t frames, std::int64_t& jointCalls, float margin)
        : lo(lo), frames(frames), jointCalls(jointCalls), margin(margin) {}

    std::int64_t lo = 0;
    std::int64_t frames = 0;  // N
    std::int64_t& jointCalls;
    float margin = 0;
    std::vector<ScoredReading> results;
    std::optional<float> clockScore;
    float bestNonClock = kNegativeInfinity;
    float best = kNegativeInfinity;
    float secondBest = kNegativeInfinity;

    void reportBounded(const ShadowReadingNode& node, float score, const std::vector<std::int64_t>& pieces) {
        std::vector<DigitRunVerbalizer::Candidate> readings;
        node.readingsUnder(readings);
        for (auto& candidate : readings) results.push_back({std::move(candidate), score, pieces, true});
    }
};

// ---- the top-k joint

std::shared_ptr<const BNNSCompiledGraph> AccelerateTdtDecoder::topKJointGraph(const fs::path& path) {
    auto& state = decoder_detail::processState();
    std::lock_guard lock(state.graphLock);
    if (!state.topKJoint) state.topKJoint = std::make_shared<const BNNSCompiledGraph>(path, true);
    return state.topKJoint;
}

bool AccelerateTdtDecoder::ensureShadowJoint() {
    if (bnnsJointTopK_) return true;
    if (topKUnavailable_) return false;
    try {
        auto runner = std::make_unique<BNNSGraphRunner>(topKJointGraph(modelDir_ / "JointDecisionv3.mlmodelc"));
        std::vector<runtime::GraphArgument> arguments(static_cast<std::size_t>(runner->argumentCount()));
        const auto bind = [&](std::string_view name, void* data, std::size_t bytes) {
            const std::int64_t position = runner->position(name);
            arguments[static_cast<std::size_t>(position)] = {data, bytes};
            return position;
        };
        bind("token_id", tokenIdBuf_.data, tokenIdBuf_.bytes());
        bind("token_prob", tokenProbBuf_.data, tokenProbBuf_.bytes());
        bind("duration", durationBuf_.data, durationBuf_.bytes());
        bind("top_k_ids", topKIdsBuf_.data, topKIdsBuf_.bytes());
        bind("top_k_logits", topKLogitsBuf_.data, topKLogitsBuf_.bytes());
        topKDecoderStepPosition_ = bind("decoder_step", decoderProjectionBuf_.data, decoderProjectionBuf_.bytes());
        topKEncoderStepPosition_ = bind("encoder_step", encoderStepBuf_.data, encoderStepBuf_.bytes());
        jointArgsTopK_ = std::move(arguments);
        bnnsJointTopK_ = std::move(runner);
        return true;
    } catch (const std::exception& error) {
        topKUnavailable_ = true;
        Log::asr().warning(std::string("🔤 [digitShadow] top-k joint unavailable, shadow OFF: ") + error.what(), true);
        return false;
    }
}

// ---- the lattice

std::shared_ptr<AccelerateTdtDecoder::ShadowProbeResult>
AccelerateTdtDecoder::probe(ShadowWalk& walk, const ShadowAlignState& state, std::int64_t t, std::int64_t k) {
    const ProbeKey key{t, k};
    if (auto cached = state.cache->lookup(key)) return cached;

    auto& encoderStep = jointArgsTopK_[static_cast<std::size_t>(topKEncoderStepPosition_)];
    auto& decoderStep = jointArgsTopK_[static_cast<std::size_t>(topKDecoderStepPosition_)];
    encoderStep.data = transposedFramesBuf_.data + (walk.lo + t) * kFrameWidth;
    decoderStep.data = const_cast<float*>(state.projections[static_cast<std::size_t>(k)]->data());
    if (const std::int32_t status = bnnsJointTopK_->execute(jointArgsTopK_.data()); status != 0) {
        throw AccelerateTdtError::jointFailed("top-k joint " + std::to_string(status));
    }
    ++walk.jointCalls;

    // Normalised over the finite logits only: an infinite or undefined logit takes no part in the
    // sum and never scores (its log-probability is -infinity).
    const float* logits = topKLogitsBuf_.data;
    float smallest = std::numeric_limits<float>::infinity();
    float largest = kNegativeInfinity;
    for (std::int64_t i = 0; i < kTopK; ++i) {
        if (!std::isfinite(logits[i])) continue;
        smallest = std::min(smallest, logits[i]);
        largest = std::max(largest, logits[i]);
    }
    double sum = 0;
    for (std::int64_t i = 0; i < kTopK; ++i) {
        if (std::isfinite(logits[i])) sum += std::exp(static_cast<double>(logits[i] - largest));
    }
    if (!(sum > 0)) throw AccelerateTdtError::jointFailed("all logits non-finite");
    const float lse = largest + static_cast<float>(std::log(sum));

    auto result = std::make_shared<ShadowProbeResult>();
    result->floor = (smallest - lse) - 1.0f;
    result->blank = result->floor;
    for (std::int64_t i = 0; i < kTopK; ++i) {
        result->ids[i] = topKIdsBuf_.data[i];
        result->logProbs[i] = std::isfinite(logits[i]) ? logits[i] - lse : kNegativeInfinity;
        if (result->ids[i] == blankId_) result->blank = result->logProbs[i];
    }
    state.cache->store(key, result);
    return result;
}

namespace {

// Sweeps a column from its first frame, calling `visit` for every cell the beam keeps.
template <class Visit>
void sweep(const std::vector<float>& column, std::int64_t frames, bool firstColumn, Visit&& visit) {
    float running = kNegativeInfinity;
    for (std::int64_t t = 0; t < frames; ++t) {
        const float cell = column[static_cast<std::size_t>(t)];
        if (std::isfinite(cell)) running = std::max(running, cell);
        if (!std::isfinite(cell) && !(cell > 0)) continue;  // -infinity or NaN
        if (!(firstColumn && t == 0) && cell < running - kBeam) continue;
        visit(t, cell);
    }
}

}  // namespace

std::shared_ptr<AccelerateTdtDecoder::ShadowAlignState>
AccelerateTdtDecoder::extend(ShadowWalk& walk, const ShadowAlignState& state, const std::vector<std::int64_t>& ids) {
    std::memcpy(decoderArgs_[4].data, state.h->data(), kStateBytes);
    std::memcpy(decoderArgs_[3].data, state.c->data(), kStateBytes);
    auto next = std::make_shared<ShadowAlignState>();
    next->projections = state.projections;
    for (const std::int64_t id : ids) {
        predictionStep(id);
        next->projections.push_back(copyOf(decoderProjectionBuf_.data, kProjectionBytes));
    }
    next->h = copyOf(decoderArgs_[4].data, kStateBytes);
    next->c = copyOf(decoderArgs_[3].data, kStateBytes);
    const auto j = static_cast<std::int64_t>(state.pieces.size());
    next->pieces = state.pieces;
    next->pieces.insert(next->pieces.end(), ids.begin(), ids.end());
    const auto v = static_cast<std::int64_t>(next->pieces.size());
    next->cache = std::make_shared<ShadowProbeCache>();
    next->cache->parent = state.cache;
    next->cache->boundary = j;
    next->columns = state.columns;
    next->columns.resize(static_cast<std::size_t>(v + 1),
                         std::vector<float>(static_cast<std::size_t>(walk.frames + 1), kNegativeInfinity));

    for (std::int64_t k = j; k < v; ++k) {
        auto& column = next->columns[static_cast<std::size_t>(k)];
        auto& following = next->columns[static_cast<std::size_t>(k + 1)];
        const std::int64_t token = next->pieces[static_cast<std::size_t>(k)];
        sweep(column, walk.frames, k == 0, [&](std::int64_t t, float cell) {
            const auto result = probe(walk, *next, t, k);
            raise(column[static_cast<std::size_t>(t + 1)], cell + result->blank);  // a blank moves one frame on
            raise(following[static_cast<std::size_t>(t)], cell + result->logProbability(token));  // a token stays
        });
    }
    const auto& last = next->columns.back();
    next->bound = *std::max_element(last.begin(), last.end());
    next->closed = false;
    return next;
}

void AccelerateTdtDecoder::close(ShadowWalk& walk, ShadowAlignState& state) {
    const auto k = static_cast<std::int64_t>(state.pieces.size());
    auto& column = state.columns[static_cast<std::size_t>(k)];
    sweep(column, walk.frames, k == 0, [&](std::int64_t t, float cell) {
        raise(column[static_cast<std::size_t>(t + 1)], cell + probe(walk, state, t, k)->blank);
    });
    state.closed = true;
}

void AccelerateTdtDecoder::walkReadings(ShadowWalk& walk, const ShadowReadingNode& node, ShadowAlignState& state) {
    if (!state.pieces.empty()) {
        for (const auto& candidate : node.terminals) {
            if (!state.closed) close(walk, state);
            const float score = state.columns.back()[static_cast<std::size_t>(walk.frames)];
            if (candidate.label == "clock") {
                walk.clockScore = score;
            } else {
                walk.bestNonClock = std::max(walk.bestNonClock, score);
            }
            if (score > walk.best) {
                walk.secondBest = walk.best;
                walk.best = score;
            } else if (score > walk.secondBest) {
                walk.secondBest = score;
            }
            walk.results.push_back({candidate, score, state.pieces, false});
        }
    }
    for (const auto& word : node.order) {
        const ShadowReadingNode& child = *node.children.at(word);
        if (walk.clockScore && *walk.clockScore - walk.margin <= walk.bestNonClock) {
            walk.reportBounded(child, kNegativeInfinity, {});  // the clock reading can no longer win
            continue;
        }
        std::shared_ptr<ShadowAlignState> held;
        for (const auto& segmentation : child.segs) {
            if (segmentation.empty()) continue;
            auto extension = extend(walk, state, segmentation);
            if (held ? extension->bound > held->bound : extension->bound > kNegativeInfinity)
                held = std::move(extension);
        }
        if (!held) continue;
        const float threshold =
            std::max(walk.clockScore ? *walk.clockScore - walk.margin : kNegativeInfinity, walk.secondBest);
        if (held->bound < threshold) {
            walk.reportBounded(child, held->bound, held->pieces);
        } else {
            walkReadings(walk, child, *held);
        }
    }
}

std::vector<AccelerateTdtDecoder::ScoredReading> AccelerateTdtDecoder::scoreCandidates(
    const DigitRunVerbalizer::Run& run, const std::vector<StreamingToken>& primary,
    const std::vector<StreamingToken>& stripped, const std::vector<DigitRunVerbalizer::Candidate>& candidates,
    std::int64_t sequenceLength, std::int64_t globalFrameOffset, std::int64_t& jointCalls) {
    if (!bnnsJointTopK_) throw AccelerateTdtError::jointFailed("no top-k joint");
    const std::int64_t lo = std::max<std::int64_t>(run.frames.first - globalFrameOffset - 4, 0);
    const std::int64_t hi = std::min(run.frames.last - globalFrameOffset + 2, sequenceLength - 1);
    if (hi < lo || run.tokenRange.first >= stripped.size()) throw AccelerateTdtError::jointFailed("empty span");

    // The prefix: the primary tokens before the run's first token.
    const StreamingToken& first = stripped[run.tokenRange.first];
    std::size_t prefix = std::min(run.tokenRange.first, primary.size());
    for (std::size_t i = 0; i < primary.size(); ++i) {
        if (primary[i].tokenId == first.tokenId && primary[i].frameIndex == first.frameIndex) {
            prefix = i;
            break;
        }
    }
    // Tokens the cold probes spliced in were never fed to the network.
    std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t> coldKeys;
    for (const auto& token : lastColdRecovered_) ++coldKeys[{token.tokenId, token.frameIndex}];

    ShadowWalk walk(lo, hi - lo + 1, jointCalls, DigitRunVerbalizer::alignmentMargin());
    std::vector<ScoredReading> results;
    try {
        resetState();
        predictionStep(blankId_);
        for (const std::int64_t token : lastWarmupTokens_) predictionStep(token);
        for (std::size_t i = 0; i < prefix; ++i) {
            auto cold = coldKeys.find({primary[i].tokenId, primary[i].frameIndex});
            if (cold != coldKeys.end() && cold->second >= 1) {
                --cold->second;
                continue;
            }
            predictionStep(primary[i].tokenId);
        }
        ShadowAlignState initial;
        initial.columns.assign(1, std::vector<float>(static_cast<std::size_t>(walk.frames + 1), kNegativeInfinity));
        initial.columns[0][0] = 0;
        initial.projections = {copyOf(decoderProjectionBuf_.data, kProjectionBytes)};
        initial.h = copyOf(decoderArgs_[4].data, kStateBytes);
        initial.c = copyOf(decoderArgs_[3].data, kStateBytes);
        initial.cache = std::make_shared<ShadowProbeCache>();

        // The trie of readings, clock readings first so the clock score is known early.
        ShadowReadingNode root;
        std::vector<const DigitRunVerbalizer::Candidate*> ordered;
        for (const auto& candidate : candidates) {
            if (candidate.label == "clock") ordered.push_back(&candidate);
        }
        for (const auto& candidate : candidates) {
            if (candidate.label != "clock") ordered.push_back(&candidate);
        }
        for (const auto* candidate : ordered) {
            if (candidate->spelled.size() != candidate->wordPieces.size()) continue;
            ShadowReadingNode* node = &root;
            for (std::size_t w = 0; w < candidate->spelled.size(); ++w) {
                const std::string& word = candidate->spelled[w];
                auto& child = node->children[word];
                if (!child) {
                    child = std::make_unique<ShadowReadingNode>();
                    child->segs = candidate->wordPieces[w];
                    node->order.push_back(word);
                }
                node = child.get();
            }
            node->terminals.push_back(*candidate);
        }

        walkReadings(walk, root, initial);
        results = std::move(walk.results);
    } catch (...) {
        jointArgsTopK_[static_cast<std::size_t>(topKDecoderStepPosition_)].data = decoderProjectionBuf_.data;
        jointArgsTopK_[static_cast<std::size_t>(topKEncoderStepPosition_)].data = encoderStepBuf_.data;
        throw;
    }
    jointArgsTopK_[static_cast<std::size_t>(topKDecoderStepPosition_)].data = decoderProjectionBuf_.data;
    jointArgsTopK_[static_cast<std::size_t>(topKEncoderStepPosition_)].data = encoderStepBuf_.data;

    // Back in candidate order by label.
    const auto rank = [&](const std::string& label) {
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            if (candidates[i].label == label) return i;
        }
        return candidates.size();
    };
    std::stable_sort(results.begin(), results.end(), [&](const ScoredReading& a, const ScoredReading& b) {
        return rank(a.candidate.label) < rank(b.candidate.label);
    });
    return results;
}

}  // namespace quillmere
