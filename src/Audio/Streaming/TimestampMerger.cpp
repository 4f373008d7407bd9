#include "Audio/Streaming/TimestampMerger.hpp"

#include <atomic>

namespace quillmere {

namespace {

constexpr std::array<std::string_view, 5> kPolicyNames{"production", "preferNew", "meanConfFirst", "confMargin15",
                                                       "longerSpan"};

// Written only by a ledger replay; every merge reads it.
std::atomic<TimestampMerger::GapPolicy> gCurrentPolicy{TimestampMerger::GapPolicy::production};

}  // namespace

std::string_view TimestampMerger::rawValue(GapPolicy policy) { return kPolicyNames[static_cast<std::size_t>(policy)]; }

std::optional<TimestampMerger::GapPolicy> TimestampMerger::gapPolicyFromRawValue(std::string_view raw) {
    for (std::size_t i = 0; i < kPolicyNames.size(); ++i)
        if (kPolicyNames[i] == raw) return static_cast<GapPolicy>(i);
    return std::nullopt;
}

const std::array<TimestampMerger::GapPolicy, 5>& TimestampMerger::allGapPolicies() {
    static const std::array<GapPolicy, 5> all{GapPolicy::production, GapPolicy::preferNew, GapPolicy::meanConfFirst,
                                              GapPolicy::confMargin15, GapPolicy::longerSpan};
    return all;
}

TimestampMerger::GapPolicy TimestampMerger::gapPolicy() { return gCurrentPolicy.load(std::memory_order_relaxed); }

void TimestampMerger::setGapPolicy(GapPolicy policy) { gCurrentPolicy.store(policy, std::memory_order_relaxed); }

}  // namespace quillmere
