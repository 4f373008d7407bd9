#include "Services/RecordedPost.hpp"

#include "Core/Instant.hpp"
#include "Core/Task.hpp"
#include "Platform/Http/HttpClient.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>

namespace quillmere {

struct RecordedPoster::State {
    http::HttpClient client;
    std::mutex mutex;
    std::condition_variable cv;
    int inFlight = 0;
};

RecordedPoster::RecordedPoster() : state_(std::make_shared<State>()) {}

RecordedPoster::~RecordedPoster() { waitForAll(); }

void RecordedPoster::post(http::HttpRequest request, std::string purpose, RecordRequest recordRequest,
                          Completion completion, std::stop_token stop) {
    const Instant startedAt = Instant::now();
    {
        std::lock_guard lock(state_->mutex);
        ++state_->inFlight;
    }
    Task<void>::run([state = state_, request = std::move(request), purpose = std::move(purpose),
                     recordRequest = std::move(recordRequest), completion = std::move(completion),
                     stop = std::move(stop), startedAt] {
        NetworkLogStore::Record record;
        record.purpose = purpose;
        record.content = NetworkContentClass::metadataOnly;
        record.method = request.method;
        record.url = request.url;
        record.startedAt = startedAt;
        record.requestBytes = static_cast<std::int64_t>(request.body.size());
        Outcome outcome;
        try {
            const auto response = state->client.send(request, stop);
            if (response.isHttp) outcome.statusCode = response.statusCode;
        } catch (const std::exception& error) {
            outcome.failure = error.what();
        }
        if (outcome.statusCode) record.statusCode = *outcome.statusCode;
        record.errorDescription = outcome.failure;
        // Whatever the callbacks do, the request counts as ended, or waiting would never finish.
        try {
            if (recordRequest) recordRequest(record);
            if (completion) completion(outcome);
        } catch (...) {}
        {
            std::lock_guard lock(state->mutex);
            --state->inFlight;
        }
        state->cv.notify_all();
    });
}

void RecordedPoster::waitForAll() {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return state_->inFlight == 0; });
}

}  // namespace quillmere
