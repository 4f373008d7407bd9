#include "support/TempDirFixture.hpp"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace quillmere::testing {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "quillmere-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a temporary folder");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Tests may leave read-only folders behind (permission cases); make them writable first.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
        if (it->is_directory(ignored)) {
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ignored);
        }
    }
    std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) {
        previous_ = old;
    }
    if (value) {
        ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

ScopedEnv::~ScopedEnv() {
    if (previous_) {
        ::setenv(name_.c_str(), previous_->c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

XdgSandboxTest::XdgSandboxTest() {
    for (const auto& dir : {dataHome(), configHome(), cacheHome()}) {
        std::filesystem::create_directories(dir);
    }
    env_.push_back(std::make_unique<ScopedEnv>("XDG_DATA_HOME", dataHome().string()));
    env_.push_back(std::make_unique<ScopedEnv>("XDG_CONFIG_HOME", configHome().string()));
    env_.push_back(std::make_unique<ScopedEnv>("XDG_CACHE_HOME", cacheHome().string()));
    env_.push_back(std::make_unique<ScopedEnv>("QUILLMERE_DATA_DIR", std::nullopt));
}

}  // namespace quillmere::testing
