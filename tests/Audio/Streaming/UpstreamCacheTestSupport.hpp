#pragma once

#include "Audio/ScopedTunables.hpp"
#include "Audio/Streaming/Accelerate/AsrEncoderSelection.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace quillmere::testing {

// The caches' tests run with the legacy encoder selected, so the model identifier has no suffix,
// and restore the process's own selection afterwards.
class CacheTest : public ::testing::Test {
protected:
    CacheTest() {
        AsrEncoderSelection::Environment environment;
        environment.precisionVariable = "int8";
        AsrEncoderSelection::configure(environment);
    }
    ~CacheTest() override { AsrEncoderSelection::configure(AsrEncoderSelection::Environment::processDefault()); }

    static std::string contents(const std::filesystem::path& file) {
        std::ifstream in(file, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    static void write(const std::filesystem::path& file, const std::string& text) {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    }

    TempDir dir_;
};

}  // namespace quillmere::testing
