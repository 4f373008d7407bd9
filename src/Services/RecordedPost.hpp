#pragma once

#include "Services/NetworkLogStore.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace quillmere {

namespace http {
struct HttpRequest;
}  // namespace http

// The POSTs of the maker's opt-in services (analytics events, crash reports): each runs on a
// task of its own, lands in the network log as a metadata-only request once it has ended, and
// can be waited for. Nothing is retried.
class RecordedPoster {
public:
    struct Outcome {
        std::optional<long> statusCode;      // present when the answer was an HTTP response
        std::optional<std::string> failure;  // the transport error's text
    };
    using RecordRequest = std::function<void(const NetworkLogStore::Record&)>;
    using Completion = std::function<void(const Outcome&)>;

    RecordedPoster();
    // Waits for the requests still in flight.
    ~RecordedPoster();
    RecordedPoster(const RecordedPoster&) = delete;
    RecordedPoster& operator=(const RecordedPoster&) = delete;

    // Starts `request` and returns at once. When it ends, `recordRequest` receives it under
    // `purpose` (method, URL, body size and start time taken from the request), then
    // `completion` runs with the outcome, both on the request's task. `stop` ends it early as a
    // failure.
    void post(http::HttpRequest request, std::string purpose, RecordRequest recordRequest, Completion completion,
              std::stop_token stop = {});

    // Blocks until every request started so far has ended.
    void waitForAll();

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace quillmere
