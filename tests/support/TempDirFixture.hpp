#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::testing {

// A fresh folder under the system's temporary folder, removed with everything in it when
// the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Sets an environment variable for the life of the object and restores the old value.
class ScopedEnv {
public:
    ScopedEnv(std::string name, std::optional<std::string> value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

// Points XDG_DATA_HOME, XDG_CONFIG_HOME and XDG_CACHE_HOME into a temporary folder, so a
// test never reads or writes the user's own files. QUILLMERE_DATA_DIR is the application's
// test sandbox with behaviour of its own: it is cleared here, and set only by tests about it.
class XdgSandboxTest : public ::testing::Test {
protected:
    XdgSandboxTest();

    const std::filesystem::path& root() const { return temp_.path(); }
    std::filesystem::path dataHome() const { return temp_.path() / "data"; }
    std::filesystem::path configHome() const { return temp_.path() / "config"; }
    std::filesystem::path cacheHome() const { return temp_.path() / "cache"; }

private:
    TempDir temp_;
    std::vector<std::unique_ptr<ScopedEnv>> env_;
};

}  // namespace quillmere::testing
