#pragma once

#include "Sonwright/Shared/ParakeetEncoderPrecision.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillmere {

class PreferenceStore;

// Which encoder variant of the recognition models this process loads, decided once per process.
// Installations holding the legacy int8 encoder move to the int8-v2 encoder in stages: launches
// keep the legacy encoder while the new one is fetched and verified in the background; the launch
// after that loads the new one and deletes the legacy file. The readiness and failure bookkeeping
// lives in the user defaults, keyed by the build of the running executable. Each variant is its
// own encoder folder in the models directory (ParakeetEncoderPrecision::encoderFileName).
struct AsrEncoderSelection {
    AsrEncoderSelection() = delete;

    using Precision = sonwright::ParakeetEncoderPrecision;

    struct Resolution {
        Precision precision = Precision::int8;
        bool prefetchEligible = false;  // this launch may fetch the int8-v2 encoder in the background
    };

    struct LaunchKind {
        std::optional<Precision> overridePrecision;
        bool isTestHost = false;
        bool isPlainLaunch = false;
        bool isMCPServer = false;
        bool inBenchSandbox = false;
    };

    // What the selection reads of its process. The launch shell installs the application's launch
    // argument guard before the first use; tests install their own environment.
    struct Environment {
        std::vector<std::string> arguments;
        std::function<bool(const std::vector<std::string>&)> isPlainLaunch;
        bool isTestHost = false;
        bool inBenchSandbox = false;
        std::optional<std::string> precisionVariable;  // QUILLMERE_ASR_ENCODER_PRECISION
        std::filesystem::path modelsDirectory;         // the version-3 models' folder
        std::function<bool(const std::filesystem::path&, Precision)> isPresent;
        std::function<PreferenceStore&()> defaults;
        std::optional<std::string> bundleVersion;
        std::optional<double> executableModified;  // seconds since 1970

        static Environment processDefault();
    };
    // Replaces the environment and forgets every value computed from the previous one.
    static void configure(Environment environment);

    static bool isMCPServerProcess();
    static Precision precision();
    static std::optional<Precision> overridePrecision();
    static Resolution resolved();
    // Whether a background fetch of the int8-v2 encoder is wanted now.
    static bool wantsPrefetch();
    // Three or more verification failures recorded for the current build.
    static bool discardsExhausted();
    static std::string currentBuild();
    static std::string buildKey(const std::optional<std::string>& bundleVersion,
                                std::optional<double> executableModified);
    // The launch this process is, for noteLoaded.
    static LaunchKind currentLaunch();

    static void logSelection(bool cached);
    // "" for int8; "|enc=" + the raw value otherwise.
    static std::string cacheIDSuffix(Precision precision);
    static void removePartialTarget(const std::filesystem::path& modelsDirectory);
    static void recordVerificationFailure(const std::filesystem::path& modelsDirectory);
    static void noteLoaded(Precision precision, const std::filesystem::path& modelsDirectory, const LaunchKind& launch);

    static constexpr const char* readyKey = "asrEncoderV2Ready";
    static constexpr const char* discardsKey = "asrEncoderV2Discards";
    static constexpr const char* discardsBuildKey = "asrEncoderV2DiscardsBuild";
};

}  // namespace quillmere
