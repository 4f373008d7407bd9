#pragma once

#include <optional>

namespace quillmere {

// The attempts the microphone engine may spend bringing the microphone back after a
// configuration change: three per episode; a change that comes 5 s or more after the last
// attempt opens a new episode.
struct MicRecoveryBudget {
    enum class Trigger { configChange, retry };

    struct Admission {
        bool admitted = false;
        int attempt = 0;  // 1 to 3 when admitted

        static Admission exhausted() { return {}; }
        static Admission admittedAt(int attempt) { return {true, attempt}; }
        bool operator==(const Admission&) const = default;
    };

    static constexpr int maxAttempts = 3;
    static constexpr double newEpisodeAfterSeconds = 5.0;

    int attempts = 0;
    std::optional<double> lastAttemptAt;  // seconds on the engine's clock
    bool lostReported = false;

    Admission admit(Trigger trigger, double now);

    bool operator==(const MicRecoveryBudget&) const = default;
};

}  // namespace quillmere
