#include "Services/TextEmbeddingService.hpp"

#include "Utilities/DevLogger.hpp"

#include <mutex>

namespace quillmere {

TextEmbeddingService& TextEmbeddingService::shared() {
    static TextEmbeddingService service;
    return service;
}

void TextEmbeddingService::warmUp() {
    static std::once_flag once;
    std::call_once(once, [] { Log::app().notice("Text embeddings: not built yet"); });
}

}  // namespace quillmere
