#include "Utilities/HangContext.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>

namespace quillmere {

HangContext& HangContext::shared() {
    static HangContext* const instance = new HangContext();  // lives for the process
    return *instance;
}

void HangContext::set(const std::string& key, const std::string& value) {
    std::lock_guard lock(mutex_);
    if (fields_.find(key) == fields_.end()) order_.push_back(key);
    fields_[key] = value;
}

void HangContext::setMoment(const std::string& key, double uptime) {
    std::lock_guard lock(mutex_);
    if (moments_.find(key) == moments_.end() && fields_.find(key) == fields_.end()) order_.push_back(key);
    moments_[key] = uptime;
}

std::optional<std::string> HangContext::snapshotIfAvailable(double now) {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock() || order_.empty()) return std::nullopt;
    return render(order_, fields_, moments_, now);
}

std::string HangContext::render(const std::vector<std::string>& order, const std::map<std::string, std::string>& fields,
                                const std::map<std::string, double>& moments, double now) {
    std::string out;
    for (const auto& key : order) {
        std::string piece;
        if (auto f = fields.find(key); f != fields.end()) {
            piece = key + "=" + f->second;
        } else if (auto m = moments.find(key); m != moments.end()) {
            piece = fmt::format("{}={:.1f}s ago", key, std::max(now - m->second, 0.0));
        } else {
            continue;
        }
        if (!out.empty()) out += ' ';
        out += piece;
    }
    return out;
}

double HangContext::systemUptime() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace quillmere
