#pragma once

#include "Audio/LocalVQE/DafFrontend.hpp"

#include <vector>

namespace quillmere::localvqe {

// The temporaries of one front-end call, private to the calling thread and reused by every
// later call on it (so a block allocates nothing once a thread has made its first call).
struct DafScratch {
    using F = DafFrontend;

    float aligned[F::kBlock];
    float time[F::kFft];
    float e2[F::kBlock];
    float xRe[F::kBins], xIm[F::kBins];
    float yRe[F::kBins], yIm[F::kBins];
    float y2Re[F::kBins], y2Im[F::kBins];
    float eRe[F::kBins], eIm[F::kBins];
    float e2Re[F::kBins], e2Im[F::kBins];
    float mRe[F::kBins], mIm[F::kBins];
    float power[F::kBins], pbar[F::kBins], errorPower[F::kBins];
    float gain[F::kTable];
    float fBin[F::kBins], fPart[F::kPartitions];

    // Step-size networks.
    float features[F::kBins * 10];
    float globalInput[10];
    float binInput[F::kBins * 18];
    float partInput[F::kPartitions * 10];
    float gatesInput[F::kBins * 48];
    float gatesHidden[F::kBins * 48];

    // Delay estimation (32768-point transforms).
    std::vector<float> padded, refSpectrum, micSpectrum, correlation, micOrdered, refOrdered;

    static DafScratch& forThisThread();
};

}  // namespace quillmere::localvqe
