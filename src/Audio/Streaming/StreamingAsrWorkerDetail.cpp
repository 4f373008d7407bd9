#include "Audio/Streaming/StreamingAsrWorkerDetail.hpp"

#include "Core/WorkErrors.hpp"

#include "Utilities/DevLogger.hpp"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace quillmere::detail {

bool debugRecorded() { return Log::wantsDebugDetail(); }

namespace {

std::string demangled(const std::type_info& type) {
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

}  // namespace

std::string errorTypeName(const std::exception_ptr& error) {
    if (!error) return "Error";
    std::string full;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        full = demangled(typeid(e));
    } catch (...) {
        const std::type_info* type = abi::__cxa_current_exception_type();
        full = type ? demangled(*type) : "Error";
    }
    const auto colon = full.rfind("::");
    return colon == std::string::npos ? full : full.substr(colon + 2);
}

std::string errorDescription(const std::exception_ptr& error) {
    return error ? describeException(error, "unknown error") : "";
}

std::string tokenList(const std::vector<StreamingToken>& tokens, const SharedVocabulary& vocabulary) {
    std::string text;
    for (const auto& token : tokens) {
        if (!text.empty()) text += ' ';
        text += 'f' + std::to_string(token.frameIndex) + ':';
        if (const std::string* piece = vocabulary[token.tokenId]) {
            text += *piece;
        } else {
            text += '[' + std::to_string(token.tokenId) + ']';
        }
    }
    return text;
}

std::pair<std::int64_t, std::int64_t> frameRange(const std::vector<StreamingToken>& tokens) {
    auto [low, high] = std::minmax_element(tokens.begin(), tokens.end(),
                                           [](const auto& a, const auto& b) { return a.frameIndex < b.frameIndex; });
    return {low->frameIndex, high->frameIndex};
}

StopLink::StopLink(const std::stop_token& a, const std::stop_token& b) {
    if (a.stop_possible()) fromA_.emplace(a, Forward{&source_});
    if (b.stop_possible()) fromB_.emplace(b, Forward{&source_});
}

}  // namespace quillmere::detail
