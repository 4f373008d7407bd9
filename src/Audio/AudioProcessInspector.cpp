#include "Audio/AudioProcessInspector.hpp"

#include "Core/Text.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <map>

namespace quillmere {

namespace {

bool isHelper(const std::string& bundleID) {
    std::string lower = bundleID;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find(".helper") != std::string::npos;
}

bool runsInput(audio::AudioHardware& hardware, audio::ObjectId object) {
    std::uint32_t value = 0;
    return hardware.processIsRunningInput(object, value) == audio::noError && value != 0;
}

bool runsOutput(audio::AudioHardware& hardware, audio::ObjectId object) {
    std::uint32_t value = 0;
    return hardware.processIsRunningOutput(object, value) == audio::noError && value != 0;
}

}  // namespace

std::vector<audio::ObjectId> AudioProcessInspector::processObjects(audio::AudioHardware& hardware) {
    std::vector<audio::ObjectId> objects;
    if (hardware.processObjects(objects) != audio::noError) return {};
    return objects;
}

std::vector<AudioProcessState> AudioProcessInspector::snapshot(audio::AudioHardware& hardware) {
    // Keyed by bundle identifier, so the table's order is the result's.
    std::map<std::string, AudioProcessState> table;
    for (const audio::ObjectId object : processObjects(hardware)) {
        const bool usesInput = runsInput(hardware, object);
        const bool usesOutput = runsOutput(hardware, object);
        if (!usesInput && !usesOutput) continue;
        std::int32_t pid = -1;
        if (hardware.processPID(object, pid) != audio::noError) pid = -1;
        std::string reported;
        std::optional<std::string> reportedBundleID;
        if (hardware.processBundleID(object, reported) == audio::noError && !reported.empty()) {
            reportedBundleID = reported;
        }
        std::optional<std::string> key = AudioProcessIdentity::resolveOwningBundleID(pid, reportedBundleID, hardware);
        if (!key) {
            const auto path = hardware.executablePath(pid);
            if (!path) continue;
            const auto slash = path->rfind('/');
            key = text::repairUtf8(slash == std::string::npos ? *path : path->substr(slash + 1));
        }
        auto [it, inserted] = table.try_emplace(*key, AudioProcessState{*key, pid, usesInput, usesOutput});
        if (!inserted) {
            // The first process seen keeps its identifier; the flags join.
            it->second.usesMicrophone = it->second.usesMicrophone || usesInput;
            it->second.playsSystemAudio = it->second.playsSystemAudio || usesOutput;
        }
    }
    std::vector<AudioProcessState> states;
    states.reserve(table.size());
    for (auto& [key, state] : table) states.push_back(std::move(state));
    return states;
}

bool AudioProcessInspector::anyOtherProcessPlayingOutput(audio::AudioHardware& hardware) {
    const std::int32_t self = static_cast<std::int32_t>(::getpid());
    for (const audio::ObjectId object : processObjects(hardware)) {
        if (!runsOutput(hardware, object)) continue;
        std::int32_t pid = -1;
        if (hardware.processPID(object, pid) != audio::noError) pid = -1;
        if (pid != self) return true;
    }
    return false;
}

std::optional<std::string>
AudioProcessIdentity::resolveOwningBundleID(std::int32_t pid, const std::optional<std::string>& reportedBundleID,
                                            audio::AudioHardware& hardware) {
    if (!reportedBundleID) return std::nullopt;
    if (!isHelper(*reportedBundleID)) return reportedBundleID;
    std::int32_t current = pid;
    for (int step = 0; step < 3; ++step) {
        const auto parent = hardware.parentProcessID(current);
        if (!parent || *parent < 2) break;
        current = *parent;
        const auto owner = hardware.runningApplicationBundleID(current);
        if (owner && !owner->empty() && !isHelper(*owner)) return owner;
    }
    return reportedBundleID;
}

}  // namespace quillmere
