#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

namespace quillmere {

// Marks development log lines about concurrent work and numbers related events so that
// interleaved lines can be matched up.
namespace Concur {

// "[concur <label> main=MAIN]" on the main thread, "... main=BG" elsewhere; an empty label is
// left out with its space.
std::string tag(const std::string& label);
std::string tag(const std::string& label, bool onMainThread);

class Counter {
public:
    // 1 for the first call, then 2, 3, ...; never the same number twice.
    std::int64_t next();

private:
    std::mutex mutex_;
    std::int64_t value_ = 0;
};

Counter& progressSeq();
Counter& importSeq();
Counter& autoSelectSeq();

}  // namespace Concur

// An exception raised by a system framework that would otherwise end the process. Platform
// layers throw it where the library reports such a failure.
class PlatformException : public std::runtime_error {
public:
    PlatformException(std::string name, std::string reason, std::map<std::string, std::string> userInfo = {})
        : std::runtime_error(reason), name_(std::move(name)), reason_(std::move(reason)),
          userInfo_(std::move(userInfo)) {}
    const std::string& name() const { return name_; }
    const std::string& reason() const { return reason_; }
    const std::map<std::string, std::string>& userInfo() const { return userInfo_; }

private:
    std::string name_;
    std::string reason_;
    std::map<std::string, std::string> userInfo_;
};

// The error a caught platform exception becomes; `what()` is the exception's reason.
class PlatformExceptionError : public std::runtime_error {
public:
    static constexpr const char* domain = "app.quillmere.platform-exception";
    explicit PlatformExceptionError(const PlatformException& exception)
        : std::runtime_error(exception.reason()), name_(exception.name()), userInfo_(exception.userInfo()) {}
    int code() const { return 0; }
    const std::string& name() const { return name_; }
    const std::map<std::string, std::string>& userInfo() const { return userInfo_; }

private:
    std::string name_;
    std::map<std::string, std::string> userInfo_;
};

namespace PlatformExceptionCatcher {

// Runs `block`; true when it completes. A PlatformException raised inside becomes a
// PlatformExceptionError stored in `error` (when given) and false. Other errors pass through.
bool catchException(const std::function<void()>& block, std::optional<PlatformExceptionError>* error = nullptr);

}  // namespace PlatformExceptionCatcher
}  // namespace quillmere
