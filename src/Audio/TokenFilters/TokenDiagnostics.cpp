#include "Audio/TokenFilters/TokenDiagnostics.hpp"

#include "Core/Text.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace quillmere {

namespace {

constexpr std::uint64_t kFnvOffsetBasis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;

// Start time in hundredths, rounded half away from zero, never below 0.
std::uint64_t hundredths(double seconds) {
    const double rounded = std::round(seconds * 100.0);
    if (!(rounded > 0)) return 0;
    if (rounded >= 9.2e18) return static_cast<std::uint64_t>(INT64_MAX);
    return static_cast<std::uint64_t>(rounded);
}

}  // namespace

TokenDiagnostics::PercentileSummary TokenDiagnostics::percentileSummary(const std::vector<float>& values) {
    if (values.empty()) return {};
    std::vector<float> sorted = values;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t n = sorted.size();
    return {sorted[n / 10], sorted[n / 2], sorted[std::min(9 * n / 10, n - 1)], sorted[n - 1]};
}

std::string TokenDiagnostics::formatUnitHistogram(const std::vector<std::int64_t>& counts) {
    std::string line;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        if (i > 0) line += ' ';
        line += fmt::format("[{:.1f}–{:.1f}]={}", static_cast<double>(i) * 0.1, static_cast<double>(i + 1) * 0.1,
                            counts[i]);
    }
    return line;
}

std::string TokenDiagnostics::tokenStreamFingerprint(const std::vector<TokenTiming>& tokens) {
    std::uint64_t hash = kFnvOffsetBasis;
    for (const auto& token : tokens) {
        for (const char byte : text::lowercased(token.token)) {
            hash ^= static_cast<unsigned char>(byte);
            hash *= kFnvPrime;
        }
        hash ^= hundredths(token.startTime);
        hash *= kFnvPrime;
    }
    return fmt::format("{:016x}", hash);
}

void TokenDiagnostics::logTokenSnapshot(std::string_view label, std::string_view source,
                                        const std::vector<TokenTiming>& tokens, bool tokenDump) {
    Log::asr().debug([&] {
        const double first = tokens.empty() ? 0.0 : tokens.front().startTime;
        const double last = tokens.empty() ? 0.0 : tokens.back().endTime;
        return fmt::format("📋 [{}] tokens {}: {} tokens, span [{:.1f}–{:.1f}s], fp={}", source, label, tokens.size(),
                           first, last, tokenStreamFingerprint(tokens));
    });
    if (tokens.empty() || !tokenDump) return;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        Log::asr().debug([&] {
            return fmt::format("🧾 [tokenDump:{}:{}]\t{}\t{:.3f}\t{:.3f}\t{}", source, label, i, tokens[i].startTime,
                               tokens[i].endTime, tokens[i].token);
        });
    }
}

bool TokenDiagnostics::tokenDumpEnabled() {
    static const bool enabled = [] {
        const char* raw = std::getenv("QUILLMERE_TOKEN_DUMP");
        return raw && std::strcmp(raw, "1") == 0;
    }();
    return enabled;
}

}  // namespace quillmere
