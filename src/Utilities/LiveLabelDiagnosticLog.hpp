#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

class SerialQueue;

// A developer-only trace of live speaker labelling, as JSON lines appended to the file named by
// QUILLMERE_LIVE_LABEL_LOG. Off (and free) when the variable is unset or empty.
class LiveLabelDiagnosticLog {
public:
    struct PairwiseRow {
        int A = 0;
        int B = 0;
        std::string domain;
        float cosine = 0;
    };

    // The process-wide trace, read from the environment once.
    static const std::optional<std::string>& targetPath();
    static void logFirstSpeech(double audioSeconds);
    static void logFirstRender(double audioSeconds);
    static void logRecordingStop(double audioSeconds);
    static void logClusterGeometry(double audioSeconds, const std::map<int, double>& clusterSeconds,
                                   const std::vector<PairwiseRow>& pairwise);
    static void logLineMerge(const std::vector<std::string>& fromKeys, const std::string& toKey);

    // One trace writing to `path` (nullopt: off). The process-wide one uses the environment.
    explicit LiveLabelDiagnosticLog(std::optional<std::string> path);
    ~LiveLabelDiagnosticLog();
    void firstSpeech(double audioSeconds);
    void firstRender(double audioSeconds);
    void recordingStop(double audioSeconds);
    void clusterGeometry(double audioSeconds, const std::map<int, double>& clusterSeconds,
                         const std::vector<PairwiseRow>& pairwise);
    void lineMerge(const std::vector<std::string>& fromKeys, const std::string& toKey);
    // Waits until every record handed over so far has been written.
    void waitUntilIdle();

    static std::string jsonEscape(const std::string& text);
    // "%.3f", or null for a value that is not finite (which JSON cannot hold).
    static std::string number(double value);

private:
    static LiveLabelDiagnosticLog& process();
    std::string opening(const char* kind);
    void emit(std::string line);

    std::optional<std::string> path_;
    std::unique_ptr<SerialQueue> queue_;
    struct Start;
    std::unique_ptr<Start> start_;
};

}  // namespace quillmere
