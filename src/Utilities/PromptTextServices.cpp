#include "Utilities/PromptTextServices.hpp"

#include "Utilities/DevLogger.hpp"

#include <mutex>

namespace quillmere {

namespace {
std::mutex mutex;
PromptTextServices& installed() {
    static PromptTextServices services;
    return services;
}

[[noreturn]] void notBuilt(const char* operation) {
    Log::app().error(std::string(operation) + ": not built yet");
    throw PromptTextServices::NotBuiltYet(std::string(operation) + ": not built yet");
}
}  // namespace

void PromptTextServices::install(PromptTextServices services) {
    std::lock_guard lock(mutex);
    if (services.wrapTag) installed().wrapTag = std::move(services.wrapTag);
    if (services.doubleMetaphone) installed().doubleMetaphone = std::move(services.doubleMetaphone);
}

std::string PromptTextServices::wrapTagCall(const std::string& tag, const std::string& content,
                                            std::optional<std::size_t> maxLength) {
    decltype(PromptTextServices::wrapTag) wrap;
    {
        std::lock_guard lock(mutex);
        wrap = installed().wrapTag;
    }
    if (!wrap) notBuilt("PromptSanitizer.wrapTag");
    return wrap(tag, content, maxLength);
}

std::pair<std::string, std::optional<std::string>> PromptTextServices::doubleMetaphoneCall(const std::string& word) {
    decltype(PromptTextServices::doubleMetaphone) encode;
    {
        std::lock_guard lock(mutex);
        encode = installed().doubleMetaphone;
    }
    if (!encode) notBuilt("DoubleMetaphone.encode");
    return encode(word);
}

}  // namespace quillmere
