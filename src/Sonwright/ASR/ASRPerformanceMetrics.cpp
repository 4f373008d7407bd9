#include "Sonwright/ASR/ASRPerformanceMetrics.hpp"

#include <fmt/format.h>

namespace sonwright {

std::string ASRPerformanceMetrics::summary() const {
    const std::string gpu = gpuUtilization ? fmt::format("{:.1f}%", *gpuUtilization) : "N/A";
    return fmt::format("Performance Metrics:\n- Preprocessor: {:.3f}s\n- Encoder: {:.3f}s\n- Decoder: {:.3f}s\n"
                       "- Total: {:.3f}s\n- RTFx: {:.1f}x real-time\n- Peak Memory: {:.1f} MB\n"
                       "- GPU Utilization: {}",
                       preprocessorTime, encoderTime, decoderTime, totalProcessingTime, rtfx, peakMemoryMB, gpu);
}

void to_json(quillmere::Json& j, const ASRPerformanceMetrics& m) {
    j = quillmere::Json::object();
    j["preprocessorTime"] = m.preprocessorTime;
    j["encoderTime"] = m.encoderTime;
    j["decoderTime"] = m.decoderTime;
    j["totalProcessingTime"] = m.totalProcessingTime;
    j["rtfx"] = quillmere::floatForJson(m.rtfx);
    j["peakMemoryMB"] = quillmere::floatForJson(m.peakMemoryMB);
    if (m.gpuUtilization) j["gpuUtilization"] = quillmere::floatForJson(*m.gpuUtilization);
}

void from_json(const quillmere::Json& j, ASRPerformanceMetrics& m) {
    using quillmere::optionalField;
    using quillmere::requiredField;
    m.preprocessorTime = requiredField<double>(j, "preprocessorTime");
    m.encoderTime = requiredField<double>(j, "encoderTime");
    m.decoderTime = requiredField<double>(j, "decoderTime");
    m.totalProcessingTime = requiredField<double>(j, "totalProcessingTime");
    m.rtfx = requiredField<float>(j, "rtfx");
    m.peakMemoryMB = requiredField<float>(j, "peakMemoryMB");
    m.gpuUtilization = optionalField<float>(j, "gpuUtilization");
}

}  // namespace sonwright
