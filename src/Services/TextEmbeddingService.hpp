#pragma once

namespace quillmere {

// The sentence-embedding model of meeting search. Search is not built yet: `warmUp` only says so
// once in the log.
class TextEmbeddingService {
public:
    static TextEmbeddingService& shared();

    // Loads the sentence-embedding model ahead of its first use; never fails, logs its outcome.
    void warmUp();
};

}  // namespace quillmere
