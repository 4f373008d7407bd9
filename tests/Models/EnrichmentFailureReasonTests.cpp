#include "Core/Cancellation.hpp"
#include "Models/AIProviderErrors.hpp"
#include "Models/EnrichmentFailureReason.hpp"
#include "Models/MeetingEnrichmentStatus.hpp"
#include "Platform/Http/HttpClient.hpp"

#include <gtest/gtest.h>

#include <system_error>

using namespace quillmere;
using Kind = EnrichmentFailureReason::Kind;

namespace {

EnrichmentFailureReason classified(const std::exception& e) { return EnrichmentFailureReason::classify(e); }

std::exception_ptr urlError(http::HttpError::Kind kind) {
    return std::make_exception_ptr(http::HttpError(kind, "transfer failed"));
}

}  // namespace

TEST(EnrichmentFailureReasonTest, ClassifiesEndpointAndProviderErrors) {
    using CEF = CustomEndpointFailure;
    struct Case {
        EnrichmentFailureReason got;
        EnrichmentFailureReason want;
    };
    const Case cases[] = {
        {classified(OpenAICompatibleError::apiError(403, "denied")),
         EnrichmentFailureReason::customEndpoint(CEF::unauthorized)},
        {classified(OpenAICompatibleError::apiError(404, "nope")),
         EnrichmentFailureReason::customEndpoint(CEF::rejected)},
        {classified(OpenAICompatibleError::apiError(503, "busy")),
         EnrichmentFailureReason::make(Kind::serverOverloaded)},
        {classified(OpenAICompatibleError::apiError(429, "slow")), EnrichmentFailureReason::make(Kind::rateLimited)},
        {classified(OpenAICompatibleError::invalidURL()), EnrichmentFailureReason::make(Kind::notConfigured)},
        {classified(OpenAICompatibleError::invalidJSON()), EnrichmentFailureReason::customEndpoint(CEF::badJSON)},
        {classified(OpenAICompatibleError::contextLengthExceeded()),
         EnrichmentFailureReason::customEndpoint(CEF::contextTooSmall)},
        {classified(OpenAICompatibleError::networkError(urlError(http::HttpError::Kind::timedOut))),
         EnrichmentFailureReason::make(Kind::timeout)},
        {classified(OpenAICompatibleError::networkError(std::make_exception_ptr(std::runtime_error("x")))),
         EnrichmentFailureReason::make(Kind::noNetwork)},
        {classified(GeminiError::apiError("HTTP 429 from upstream")), EnrichmentFailureReason::make(Kind::rateLimited)},
        {classified(GeminiError::apiError("rate limit and 503")), EnrichmentFailureReason::make(Kind::rateLimited)},
        {classified(GeminiError::apiError("Model Overloaded")), EnrichmentFailureReason::make(Kind::serverOverloaded)},
        {classified(GeminiError::apiError("Gemini blocked response: SAFETY")),
         EnrichmentFailureReason::contentBlocked("SAFETY")},
        {classified(GeminiError::serverDenied("rate_limited", "later")),
         EnrichmentFailureReason::make(Kind::rateLimited)},
        {classified(GeminiError::blocked("RECITATION")), EnrichmentFailureReason::contentBlocked("RECITATION")},
        {classified(GeminiError::invalidResponse()), EnrichmentFailureReason::make(Kind::invalidResponse)},
        {classified(http::HttpError(http::HttpError::Kind::cannotFindHost, "no host")),
         EnrichmentFailureReason::make(Kind::serverOverloaded)},
        {classified(http::HttpError(http::HttpError::Kind::networkConnectionLost, "lost")),
         EnrichmentFailureReason::make(Kind::noNetwork)},
        {classified(CancellationError()), EnrichmentFailureReason::make(Kind::cancelled)},
        {classified(MergeJudgeError()), EnrichmentFailureReason::make(Kind::serverOverloaded)},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(cases[i].got.rawValue(), cases[i].want.rawValue()) << "case " << i;
    }
}

TEST(EnrichmentFailureReasonTest, UnknownCarriesADescribingDetail) {
    auto blank = classified(GeminiError::apiError("Gemini blocked response:    "));
    EXPECT_EQ(blank.kind(), Kind::unknown);
    EXPECT_EQ(blank.detail(), "Gemini blocked response:    ");

    EXPECT_EQ(classified(GeminiError::missingAPIKey()).detail(), "Missing API key");
    EXPECT_EQ(classified(GeminiError::serverDenied("quota", "Quota used up")).detail(), "Quota used up");

    auto other = classified(std::system_error(std::make_error_code(std::errc::io_error)));
    EXPECT_EQ(other.kind(), Kind::unknown);
    EXPECT_EQ(other.detail(), "system_error (generic " + std::to_string(EIO) + ")");
}

TEST(EnrichmentFailureReasonTest, RawTextsRoundTripAndReadBack) {
    EXPECT_EQ(EnrichmentFailureReason::customEndpoint(CustomEndpointFailure::badJSON).rawValue(),
              "custom_endpoint:badJSON");
    EXPECT_EQ(EnrichmentFailureReason::customEndpoint(CustomEndpointFailure::badJSON).telemetryCategory(),
              "custom_endpoint_badJSON");
    EXPECT_EQ(EnrichmentFailureReason::contentBlocked("SAFETY").telemetryCategory(), "content_blocked");

    auto blocked = EnrichmentFailureReason::fromRawValue("content_blocked:RECITATION:extra");
    ASSERT_TRUE(blocked);
    EXPECT_EQ(blocked->detail(), "RECITATION:extra");
    EXPECT_EQ(EnrichmentFailureReason::fromRawValue("timeout:42"), EnrichmentFailureReason::make(Kind::timeout));
    EXPECT_FALSE(EnrichmentFailureReason::fromRawValue("custom_endpoint:teapot"));
    EXPECT_FALSE(EnrichmentFailureReason::fromRawValue("Timeout"));

    auto unknown = EnrichmentFailureReason::fromRawValue("unknown:boom");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->detail(), "");
    EXPECT_EQ(unknown->displayMessage(), "");
    EXPECT_FALSE(unknown->shortLabel());
    EXPECT_EQ(unknown->telemetryCategory(), "unknown");
    EXPECT_EQ(*unknown, EnrichmentFailureReason::unknown("something else"));

    for (auto kind : {Kind::noNetwork, Kind::timeout, Kind::serverOverloaded, Kind::rateLimited, Kind::invalidResponse,
                      Kind::retriesExhausted, Kind::cancelled, Kind::notConfigured, Kind::aiUnavailable,
                      Kind::noUsableSpeech, Kind::contextWindowExceeded}) {
        auto reason = EnrichmentFailureReason::make(kind);
        EXPECT_EQ(EnrichmentFailureReason::fromRawValue(reason.rawValue()), reason);
        EXPECT_FALSE(reason.displayMessage().empty());
    }
}

TEST(EnrichmentFailureReasonTest, MessagesAndLabels) {
    EXPECT_EQ(EnrichmentFailureReason::contentBlocked("SAFETY").displayMessage(),
              "Blocked by the model's content safety filter");
    EXPECT_EQ(EnrichmentFailureReason::contentBlocked("").displayMessage(), "Blocked by the model ()");
    EXPECT_EQ(EnrichmentFailureReason::make(Kind::rateLimited).displayMessage(),
              "Too many requests — try again in a moment");
    EXPECT_FALSE(EnrichmentFailureReason::make(Kind::cancelled).shortLabel());
    EXPECT_EQ(EnrichmentFailureReason::customEndpoint(CustomEndpointFailure::unreachable).shortLabel(),
              "endpoint unreachable");
    // Without stored probe results the context message gives the generic advice.
    EXPECT_EQ(EnrichmentFailureReason::customEndpoint(CustomEndpointFailure::contextTooSmall).displayMessage(),
              "This meeting is too long for the model's context window — pick a 32k+ model in Settings → AI & Data");
}

TEST(MeetingEnrichmentStatusTest, RawValuesAndAttributionPending) {
    EXPECT_EQ(rawValue(MeetingEnrichmentStatus::pendingEnrichment), "pending_enrichment");
    EXPECT_EQ(fromRawValue<MeetingEnrichmentStatus>("offline_mode"), MeetingEnrichmentStatus::offlineMode);
    EXPECT_FALSE(fromRawValue<MeetingEnrichmentStatus>("Completed"));
    EXPECT_TRUE(isAttributionPending(MeetingEnrichmentStatus::processing));
    EXPECT_FALSE(isAttributionPending(MeetingEnrichmentStatus::enrichmentFailed));
    EXPECT_FALSE(isAttributionPending(MeetingEnrichmentStatus::offlineMode));
}
