#include "Audio/MicRecoveryBudget.hpp"

namespace quillmere {

MicRecoveryBudget::Admission MicRecoveryBudget::admit(Trigger trigger, double now) {
    int attempt = 0;
    if (trigger == Trigger::configChange && lastAttemptAt && now - *lastAttemptAt >= newEpisodeAfterSeconds) {
        attempt = 1;
    } else {
        if (attempts > maxAttempts - 1) return Admission::exhausted();
        attempt = attempts + 1;
    }
    attempts = attempt;
    lastAttemptAt = now;
    return Admission::admittedAt(attempt);
}

}  // namespace quillmere
