#include "Transcription/ModelsManager.hpp"

#include "Transcription/ModelsManagerError.hpp"
#include "Utilities/DevLogger.hpp"

#include <mutex>

namespace quillmere {

// The factory belongs to the streaming recognition worker, which is not built yet: it says so
// once and fails.
std::shared_ptr<StreamingAsrWorker> ModelsManager::createStreamingAsrWorker(sonwright::AudioSource,
                                                                            bool /*deferDecodeOnFeed*/) {
    static std::once_flag once;
    std::call_once(once, [] { Log::models().notice("Streaming ASR worker: not built yet"); });
    throw ModelsManagerError::notBuiltYet("Streaming ASR worker");
}

}  // namespace quillmere
