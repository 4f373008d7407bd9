#include "Audio/Streaming/Accelerate/AsrEncoderSelection.hpp"

#include "Core/Text.hpp"
#include "Platform/Preferences/PreferenceStore.hpp"
#include "Sonwright/ASR/AsrModels.hpp"
#include "Sonwright/Shared/MLModelConfigurationUtils.hpp"
#include "Sonwright/Shared/Repo.hpp"
#include "Utilities/AppDefaults.hpp"
#include "Utilities/BenchSandbox.hpp"
#include "Utilities/BundleInfo.hpp"
#include "Utilities/DevLogger.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <system_error>

namespace quillmere {

namespace fs = std::filesystem;
using Precision = AsrEncoderSelection::Precision;

namespace {

const std::vector<std::string> kDevBuildSentinels{"0.0.0dev", "0.0.0-dev"};

struct State {
    std::mutex mutex;
    std::optional<AsrEncoderSelection::Environment> environment;
    // Computed on first use from the environment, then fixed.
    std::optional<std::optional<Precision>> override;
    std::optional<AsrEncoderSelection::Resolution> resolution;
    std::optional<std::string> build;
};

State& state() {
    static State s;
    return s;
}

// Under the state's mutex.
const AsrEncoderSelection::Environment& environmentLocked() {
    auto& s = state();
    if (!s.environment) s.environment = AsrEncoderSelection::Environment::processDefault();
    return *s.environment;
}

std::optional<Precision> overrideLocked() {
    auto& s = state();
    if (s.override) return *s.override;
    std::optional<Precision> value;
    const auto& raw = environmentLocked().precisionVariable;
    if (raw && !raw->empty()) {
        value = Precision::fromRawValue(text::lowercased(*raw));
        if (!value) {
            Log::models().warning("QUILLMERE_ASR_ENCODER_PRECISION=" + *raw +
                                      " is not one of [\"int8\", \"int8-v2\", \"int4\"]; ignoring",
                                  true);
        }
    }
    s.override = value;
    return value;
}

bool isMCPServer(const AsrEncoderSelection::Environment& environment) {
    return std::find(environment.arguments.begin(), environment.arguments.end(), "--mcp-server") !=
           environment.arguments.end();
}

PreferenceStore& defaults(const AsrEncoderSelection::Environment& environment) {
    return environment.defaults ? environment.defaults() : AppDefaults::standard();
}

bool present(const AsrEncoderSelection::Environment& environment, Precision precision) {
    return environment.isPresent && environment.isPresent(environment.modelsDirectory, precision);
}

AsrEncoderSelection::Resolution resolutionLocked() {
    auto& s = state();
    if (s.resolution) return *s.resolution;
    const auto& environment = environmentLocked();
    AsrEncoderSelection::Resolution resolution;
    if (const auto chosen = overrideLocked()) {
        resolution = {*chosen, false};
    } else if ((defaults(environment).boolForKey(AsrEncoderSelection::readyKey) &&
                present(environment, Precision::int8V2)) ||
               !present(environment, Precision::int8)) {
        resolution = {Precision::int8V2, false};
    } else if (environment.isTestHost || environment.inBenchSandbox) {
        resolution = {Precision::int8, false};
    } else {
        const bool plain = environment.isPlainLaunch && environment.isPlainLaunch(environment.arguments);
        resolution = {Precision::int8, plain && !isMCPServer(environment)};
    }
    s.resolution = resolution;
    return resolution;
}

std::string currentBuildLocked() {
    auto& s = state();
    if (!s.build) {
        const auto& environment = environmentLocked();
        s.build = AsrEncoderSelection::buildKey(environment.bundleVersion, environment.executableModified);
    }
    return *s.build;
}

}  // namespace

AsrEncoderSelection::Environment AsrEncoderSelection::Environment::processDefault() {
    Environment environment;
    environment.arguments = BenchSandbox::processArguments();
    environment.isPlainLaunch = [](const std::vector<std::string>& arguments) {
        // The launch shells install the application's own guard; without it (tests, tools) any
        // argument that looks like a flag counts.
        return std::none_of(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end(),
                            [](const std::string& argument) { return argument.starts_with('-'); });
    };
    environment.isTestHost = Log::isTestHost();
    environment.inBenchSandbox = BenchSandbox::resolution().has_value();
    if (const char* value = std::getenv("QUILLMERE_ASR_ENCODER_PRECISION")) environment.precisionVariable = value;
    environment.modelsDirectory =
        sonwright::MLModelConfigurationUtils::defaultModelsDirectory(sonwright::Repo::parakeetV3);
    environment.isPresent = [](const fs::path& directory, Precision precision) {
        return sonwright::AsrModels::modelsExist(directory, sonwright::AsrModelVersion::v3, precision);
    };
    environment.bundleVersion = BundleInfo::buildVersion();
    environment.executableModified = BundleInfo::executableModified();
    return environment;
}

void AsrEncoderSelection::configure(Environment environment) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.environment = std::move(environment);
    s.override.reset();
    s.resolution.reset();
    s.build.reset();
}

bool AsrEncoderSelection::isMCPServerProcess() {
    std::lock_guard lock(state().mutex);
    return isMCPServer(environmentLocked());
}

AsrEncoderSelection::Resolution AsrEncoderSelection::resolved() {
    std::lock_guard lock(state().mutex);
    return resolutionLocked();
}

Precision AsrEncoderSelection::precision() { return resolved().precision; }

std::optional<Precision> AsrEncoderSelection::overridePrecision() {
    std::lock_guard lock(state().mutex);
    return overrideLocked();
}

std::string AsrEncoderSelection::currentBuild() {
    std::lock_guard lock(state().mutex);
    return currentBuildLocked();
}

std::string AsrEncoderSelection::buildKey(const std::optional<std::string>& bundleVersion,
                                          std::optional<double> executableModified) {
    if (bundleVersion && !bundleVersion->empty() &&
        std::find(kDevBuildSentinels.begin(), kDevBuildSentinels.end(), *bundleVersion) == kDevBuildSentinels.end()) {
        return *bundleVersion;
    }
    if (executableModified && std::isfinite(*executableModified)) {
        return "dev-" + std::to_string(static_cast<long long>(std::trunc(*executableModified)));
    }
    return "dev";
}

bool AsrEncoderSelection::discardsExhausted() {
    std::lock_guard lock(state().mutex);
    auto& store = defaults(environmentLocked());
    const auto build = store.stringForKey(discardsBuildKey);
    return store.integerForKey(discardsKey) >= 3 && build && *build == currentBuildLocked();
}

bool AsrEncoderSelection::wantsPrefetch() {
    if (!resolved().prefetchEligible) return false;
    if (discardsExhausted()) return false;
    std::lock_guard lock(state().mutex);
    const auto& environment = environmentLocked();
    if (!defaults(environment).boolForKey(readyKey)) return true;
    return !present(environment, Precision::int8V2);  // ready once, but its files have gone
}

AsrEncoderSelection::LaunchKind AsrEncoderSelection::currentLaunch() {
    std::lock_guard lock(state().mutex);
    const auto& environment = environmentLocked();
    LaunchKind launch;
    launch.overridePrecision = overrideLocked();
    launch.isTestHost = environment.isTestHost;
    launch.isPlainLaunch = environment.isPlainLaunch && environment.isPlainLaunch(environment.arguments);
    launch.isMCPServer = isMCPServer(environment);
    launch.inBenchSandbox = environment.inBenchSandbox;
    return launch;
}

void AsrEncoderSelection::logSelection(bool cached) {
    const auto chosen = resolved().precision;
    const char* label = overridePrecision()           ? "env override"
                        : chosen == Precision::int8V2 ? "target"
                                                      : "legacy, int8-v2 prefetch pending";
    Log::models().info("🎛️ ASR encoder: " + chosen.rawValue() + " (" + label + "; " +
                       (cached ? "cached" : "download needed") + ")");
}

std::string AsrEncoderSelection::cacheIDSuffix(Precision precision) {
    return precision == Precision::int8 ? "" : "|enc=" + precision.rawValue();
}

void AsrEncoderSelection::removePartialTarget(const fs::path& modelsDirectory) {
    std::error_code ignored;
    fs::remove_all(modelsDirectory / Precision::int8V2.encoderFileName(), ignored);
}

void AsrEncoderSelection::recordVerificationFailure(const fs::path& modelsDirectory) {
    std::int64_t count = 1;
    {
        std::lock_guard lock(state().mutex);
        auto& store = defaults(environmentLocked());
        const std::string build = currentBuildLocked();
        store.removeObject(readyKey);
        const auto storedBuild = store.stringForKey(discardsBuildKey);
        if (storedBuild && *storedBuild == build) count = store.integerForKey(discardsKey) + 1;
        store.setInteger(discardsKey, count);
        store.setString(discardsBuildKey, build);
    }
    if (count > 2) removePartialTarget(modelsDirectory);
}

void AsrEncoderSelection::noteLoaded(Precision precision, const fs::path& modelsDirectory, const LaunchKind& launch) {
    if (precision != Precision::int8V2 || launch.overridePrecision || launch.isTestHost || !launch.isPlainLaunch ||
        launch.inBenchSandbox) {
        return;
    }
    {
        std::lock_guard lock(state().mutex);
        auto& store = defaults(environmentLocked());
        store.setBool(readyKey, true);
        store.removeObject(discardsKey);
        store.removeObject(discardsBuildKey);
    }
    if (launch.isMCPServer) return;  // the server process leaves the legacy file to the application
    const std::string legacy = Precision::int8.encoderFileName();
    const fs::path legacyPath = modelsDirectory / legacy;
    std::error_code error;
    if (!fs::exists(legacyPath, error)) return;
    fs::remove_all(legacyPath, error);
    if (error) {
        Log::models().warning("Could not remove superseded " + legacy + ": " + error.message(), true);
    } else {
        Log::models().info("🧹 Removed the superseded " + legacy + " (425 MB)");
    }
}

}  // namespace quillmere
