#pragma once

#include "Core/Json.hpp"

#include <optional>
#include <string>

namespace sonwright {

// Stage timings of one recognition run, carried by a result when a producer measured them.
struct ASRPerformanceMetrics {
    double preprocessorTime = 0;
    double encoderTime = 0;
    double decoderTime = 0;
    double totalProcessingTime = 0;
    float rtfx = 0;
    float peakMemoryMB = 0;
    std::optional<float> gpuUtilization;

    // Eight lines: the four times, the speed factor, the peak memory and the GPU utilization.
    std::string summary() const;

    bool operator==(const ASRPerformanceMetrics&) const = default;
};

void to_json(quillmere::Json& j, const ASRPerformanceMetrics& metrics);
void from_json(const quillmere::Json& j, ASRPerformanceMetrics& metrics);

}  // namespace sonwright
