#include "Utilities/LiveLabelDiagnosticLog.hpp"

#include "Core/FileDescriptor.hpp"
#include "Core/SerialQueue.hpp"

#include <fmt/format.h>

#include <fcntl.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace quillmere {

namespace {
unsigned long long uptimeNanos() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<unsigned long long>(ts.tv_sec) * 1000000000ULL + static_cast<unsigned long long>(ts.tv_nsec);
}
}  // namespace

struct LiveLabelDiagnosticLog::Start {
    std::once_flag once;
    unsigned long long nanos = 0;
};

LiveLabelDiagnosticLog::LiveLabelDiagnosticLog(std::optional<std::string> path)
    : path_(std::move(path)), start_(std::make_unique<Start>()) {
    if (path_ && path_->empty()) path_.reset();
    if (path_) queue_ = std::make_unique<SerialQueue>("app.quillmere.live-label-diagnostic-log");
}

LiveLabelDiagnosticLog::~LiveLabelDiagnosticLog() { waitUntilIdle(); }

LiveLabelDiagnosticLog& LiveLabelDiagnosticLog::process() {
    static LiveLabelDiagnosticLog* const log = [] {
        const char* value = std::getenv("QUILLMERE_LIVE_LABEL_LOG");
        return new LiveLabelDiagnosticLog(value != nullptr ? std::optional<std::string>(value) : std::nullopt);
    }();
    return *log;
}

const std::optional<std::string>& LiveLabelDiagnosticLog::targetPath() { return process().path_; }
void LiveLabelDiagnosticLog::logFirstSpeech(double s) { process().firstSpeech(s); }
void LiveLabelDiagnosticLog::logFirstRender(double s) { process().firstRender(s); }
void LiveLabelDiagnosticLog::logRecordingStop(double s) { process().recordingStop(s); }
void LiveLabelDiagnosticLog::logClusterGeometry(double s, const std::map<int, double>& c,
                                                const std::vector<PairwiseRow>& p) {
    process().clusterGeometry(s, c, p);
}
void LiveLabelDiagnosticLog::logLineMerge(const std::vector<std::string>& from, const std::string& to) {
    process().lineMerge(from, to);
}

std::string LiveLabelDiagnosticLog::jsonEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        default:
            // Other control characters are escaped too, so every line stays valid JSON.
            if (static_cast<unsigned char>(c) < 0x20) {
                out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
            } else {
                out += c;
            }
        }
    }
    return out;
}

std::string LiveLabelDiagnosticLog::number(double value) {
    if (!std::isfinite(value)) return "null";
    return fmt::format("{:.3f}", value);
}

std::string LiveLabelDiagnosticLog::opening(const char* kind) {
    std::call_once(start_->once, [&] { start_->nanos = uptimeNanos(); });
    const unsigned long long now = uptimeNanos();
    const unsigned long long ms = now > start_->nanos ? (now - start_->nanos) / 1000000ULL : 0;
    return fmt::format("{{\"evt\":\"{}\",\"wall_ms\":{}", kind, ms);
}

void LiveLabelDiagnosticLog::firstSpeech(double s) {
    if (!path_) return;
    emit(opening("first_speech") + ",\"audio_s\":" + number(s) + "}");
}

void LiveLabelDiagnosticLog::firstRender(double s) {
    if (!path_) return;
    emit(opening("first_render") + ",\"audio_s\":" + number(s) + "}");
}

void LiveLabelDiagnosticLog::recordingStop(double s) {
    if (!path_) return;
    emit(opening("recording_stop") + ",\"audio_s\":" + number(s) + "}");
}

void LiveLabelDiagnosticLog::clusterGeometry(double s, const std::map<int, double>& clusterSeconds,
                                             const std::vector<PairwiseRow>& pairwise) {
    if (!path_) return;
    std::string line = opening("cluster_geometry") + ",\"audio_s\":" + number(s) + ",\"clusters\":[";
    bool first = true;
    for (const auto& [id, seconds] : clusterSeconds) {  // a map iterates in ascending id order
        if (!first) line += ',';
        first = false;
        line += fmt::format("{{\"id\":{},\"s\":{}}}", id, number(seconds));
    }
    line += "],\"pairwise\":[";
    first = true;
    for (const auto& row : pairwise) {
        if (!first) line += ',';
        first = false;
        line += fmt::format("{{\"a\":{},\"b\":{},\"domain\":\"{}\",\"cos\":{}}}", row.A, row.B, jsonEscape(row.domain),
                            number(static_cast<double>(row.cosine)));
    }
    line += "]}";
    emit(std::move(line));
}

void LiveLabelDiagnosticLog::lineMerge(const std::vector<std::string>& fromKeys, const std::string& toKey) {
    if (!path_) return;
    std::string line = opening("line_merge") + ",\"from\":[";
    for (size_t i = 0; i < fromKeys.size(); ++i) {
        if (i > 0) line += ',';
        line += "\"" + jsonEscape(fromKeys[i]) + "\"";
    }
    line += "],\"to\":\"" + jsonEscape(toKey) + "\"}";
    emit(std::move(line));
}

void LiveLabelDiagnosticLog::emit(std::string line) {
    if (!path_ || !queue_) return;
    queue_->post([path = *path_, line = std::move(line) + "\n"] {
        const auto fd = FileDescriptor::open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd) (void)fd.writeAll(line);  // a failure drops the line silently
    });
}

void LiveLabelDiagnosticLog::waitUntilIdle() {
    if (queue_) queue_->sync([] {});
}

}  // namespace quillmere
