#pragma once

#include "Platform/Http/HttpClient.hpp"

#include <atomic>
#include <optional>
#include <string>

namespace sonwright {

namespace HFClient {

// The engine's shared HTTP client for the model hub, made on first use with the proxies
// the environment names.
const quillmere::http::HttpClient& session();

// The one process-wide offline switch: while on, no hub request starts.
bool offlineMode();
void setOfflineMode(bool on);

// HF_TOKEN, HUGGING_FACE_HUB_TOKEN, HUGGINGFACEHUB_API_TOKEN: the first present, even empty.
std::optional<std::string> huggingFaceToken();

// Seconds the "Retry-After" header asks to wait (never negative), or nothing.
std::optional<double> retryAfter(const quillmere::http::HttpResponseHead& response);
// The URL the "Link" header marks rel="next", or nothing.
std::optional<std::string> nextPageURL(const quillmere::http::HttpResponseHead& response);
// True when the body starts like an HTML or XML document.
bool looksLikeHTML(std::string_view body);
// Throws DownloadError::htmlErrorResponse when a body that should be JSON is HTML.
void validateJSONResponse(std::string_view body, const std::string& path);

// Adds the bearer token, when one is set, to a request whose URL may receive it
// (ModelRegistry::mayReceiveHubToken); set the URL first.
void authorize(quillmere::http::HttpRequest& request);

}  // namespace HFClient

}  // namespace sonwright
