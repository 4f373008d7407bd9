#include "Services/MainThreadHangSentinel.hpp"

#include "Core/Instant.hpp"
#include "Core/MainQueue.hpp"
#include "Core/SerialQueue.hpp"
#include "Services/TelemetryService.hpp"
#include "Utilities/DevLogger.hpp"
#include "Utilities/HangContext.hpp"

#include <dlfcn.h>
#include <execinfo.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace quillmere {

TickAction HangSentinelCore::tick(double now, std::int64_t thresholdMs) {
    if (!beatPending) {
        beatPending = true;
        beatSentAt = now;
        return {TickAction::Kind::sendBeat, 0};
    }
    const auto stalled = static_cast<std::int64_t>(std::trunc((now - beatSentAt) * 1000.0));
    if (stalled < thresholdMs || reported) return {TickAction::Kind::wait, 0};
    reported = true;
    return {TickAction::Kind::reportHang, stalled};
}

// ---- Stack capture ----------------------------------------------------------------------------
//
// The watched thread is interrupted with a signal; its handler copies the return addresses into
// memory set aside beforehand and posts a semaphore. The handler allocates nothing and takes no
// lock: backtrace() is warmed up before the first capture (its first call loads the unwinder,
// whose frame lookup then goes through the loader's lock-free _dl_find_object), the flags are
// lock-free atomics and sem_post is async-signal-safe. The capturing side never waits without
// a bound: a handler that does not finish in time leaves the capture machinery switched off
// rather than the watchdog stuck.
namespace {

constexpr int rawCapacity = MainThreadHangSentinel::captureCapacity + 16;

enum CaptureState : int { idle = 0, armed = 1, capturing = 2, captured = 3 };

std::atomic<int> captureState{idle};
void* rawFrames[rawCapacity];
std::atomic<int> rawCount{0};
std::atomic<std::uintptr_t> interruptedPc{0};
static_assert(std::atomic<int>::is_always_lock_free && std::atomic<std::uintptr_t>::is_always_lock_free,
              "the signal handler may only touch lock-free atomics");
sem_t captureDone;
std::mutex captureMutex;  // one capture at a time, on the capturing side only
int captureSignal = 0;

void captureHandler(int, siginfo_t*, void* context) {
    const int savedErrno = errno;
    int expected = armed;
    if (captureState.compare_exchange_strong(expected, capturing)) {
        std::uintptr_t pc = 0;
#if defined(__x86_64__)
        pc = static_cast<std::uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
        pc = static_cast<std::uintptr_t>(static_cast<ucontext_t*>(context)->uc_mcontext.pc);
#else
        (void)context;
#endif
        interruptedPc.store(pc, std::memory_order_relaxed);
        rawCount.store(::backtrace(rawFrames, rawCapacity), std::memory_order_relaxed);
        captureState.store(captured, std::memory_order_release);
        ::sem_post(&captureDone);
    }
    errno = savedErrno;
}

void prepareCapture() {
    static std::once_flag once;
    std::call_once(once, [] {
        void* warm[4];
        ::backtrace(warm, 4);
        ::sem_init(&captureDone, 0, 0);
        captureSignal = SIGRTMIN + 3;
        struct sigaction action {};
        action.sa_sigaction = captureHandler;
        action.sa_flags = SA_SIGINFO | SA_RESTART | SA_ONSTACK;
        sigemptyset(&action.sa_mask);
        ::sigaction(captureSignal, &action, nullptr);
    });
}

// How long the watched thread gets to enter the handler, and then to leave it.
constexpr int captureWaitSeconds = 1;

bool waitForHandler() {
    struct timespec deadline {};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += captureWaitSeconds;
    for (;;) {
        if (::sem_clockwait(&captureDone, CLOCK_MONOTONIC, &deadline) == 0) return true;
        if (errno != EINTR) return false;
    }
}

// Waits for the handler; false when it did not run, or did not finish, within the time allowed.
bool awaitCapture() {
    if (waitForHandler()) return true;
    int expected = armed;
    if (captureState.compare_exchange_strong(expected, idle)) return false;  // it never started
    // The handler has started: it normally finishes at once. If it does not, the state stays
    // "capturing" and later captures are refused, since the handler still owns the frame buffer.
    return waitForHandler();
}

// Takes the capture machinery for one capture; false while an earlier handler still runs.
bool armCapture() {
    int expected = captured;
    if (captureState.compare_exchange_strong(expected, idle)) {
        // A handler that finished after its capture was given up: take back its wake-up.
        while (::sem_trywait(&captureDone) == 0) {}
    }
    expected = idle;
    return captureState.compare_exchange_strong(expected, armed);
}

std::string hex(std::uint64_t address) {
    char text[32];
    std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(address));
    return text;
}

}  // namespace

std::vector<std::string> MainThreadHangSentinel::captureBacktrace(pid_t tid, std::uint64_t* buffer, int capacity) {
    if (tid == 0 || buffer == nullptr || capacity <= 0) return {};
    prepareCapture();
    std::lock_guard lock(captureMutex);
    if (!armCapture()) return {};
    if (::syscall(SYS_tgkill, ::getpid(), tid, captureSignal) != 0) {
        captureState.store(idle);
        return {};
    }
    if (!awaitCapture()) return {};
    // The thread runs again; from here on allocating is fine.
    const int count = rawCount.load(std::memory_order_relaxed);
    const auto pc = interruptedPc.load(std::memory_order_relaxed);
    captureState.store(idle);

    // Skip the handler's own frames: start at the interrupted instruction when the unwinder
    // reports it, else after the handler and the signal trampoline.
    int first = count > 2 ? 2 : count;
    for (int i = 0; i < count; ++i) {
        if (reinterpret_cast<std::uintptr_t>(rawFrames[i]) == pc) {
            first = i;
            break;
        }
    }
    int stored = 0;
    for (int i = first; i < count && stored < capacity; ++i) {
        const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(rawFrames[i]));
        if (address == 0) break;
        if (stored > 0 && buffer[stored - 1] == address) continue;
        buffer[stored++] = address;
    }
    std::vector<std::string> frames;
    frames.reserve(static_cast<std::size_t>(stored));
    for (int i = 0; i < stored; ++i) frames.push_back(symbolicate(buffer[i]));
    return frames;
}

std::string MainThreadHangSentinel::symbolicate(std::uint64_t address) {
    Dl_info info{};
    if (address != 0 && ::dladdr(reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), &info) != 0) {
        std::string image = "?";
        if (info.dli_fname && *info.dli_fname) {
            std::string path = info.dli_fname;
            auto slash = path.rfind('/');
            image = slash == std::string::npos ? path : path.substr(slash + 1);
        }
        if (info.dli_sname) {
            const auto start = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(info.dli_saddr));
            return std::string(info.dli_sname) + " + " + std::to_string(address - start) + " (" + image + ")";
        }
        return hex(address) + " (" + image + ")";
    }
    return hex(address);
}

// ---- The sentinel ------------------------------------------------------------------------------

struct MainThreadHangSentinel::Impl {
    Options options;
    std::int64_t thresholdMs = 2000;
    static constexpr double checkInterval = 0.5;
    static constexpr double telemetryMinInterval = 300;
    std::optional<double> lastTelemetryAt;
    HangSentinelCore core;
    std::atomic<pid_t> mainThread{0};
    std::uint64_t addressBuffer[captureCapacity] = {};
    std::unique_ptr<SerialQueue> queue = std::make_unique<SerialQueue>("app.quillmere.main-watchdog");
    TimerHandle timer;
    std::atomic<bool> started{false};

    double now() const { return options.now ? options.now() : Instant::now().secondsSinceReferenceDate; }
    MainQueue& mainQueue() const { return options.mainQueue ? *options.mainQueue : MainQueue::shared(); }

    void check(const std::shared_ptr<Impl>& self, double at);
    void beatLanded(double at);
    void reportHang(std::int64_t stalled, double at);
};

namespace {

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

}  // namespace

std::int64_t MainThreadHangSentinel::parseThreshold(const std::optional<std::string>& text) {
    if (!text || text->empty()) return 2000;
    std::string_view digits = *text;
    if (digits.front() == '+') {
        digits.remove_prefix(1);
        if (digits.empty() || digits.front() == '-') return 2000;
    }
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc() || end != digits.data() + digits.size()) return 2000;
    return value;
}

MainThreadHangSentinel& MainThreadHangSentinel::shared() {
    static MainThreadHangSentinel* sentinel = new MainThreadHangSentinel(Options{});
    return *sentinel;
}

MainThreadHangSentinel::MainThreadHangSentinel(Options options) : impl_(std::make_shared<Impl>()) {
    if (!options.watchdogSwitch) options.watchdogSwitch = environment("QUILLMERE_MAIN_WATCHDOG");
    if (!options.thresholdText) options.thresholdText = environment("QUILLMERE_MAIN_WATCHDOG_MS");
    if (!options.hangContext) {
        options.hangContext = [](double uptime) { return HangContext::shared().snapshotIfAvailable(uptime); };
    }
    if (!options.signal) {
        options.signal = [](const std::string& event, const std::map<std::string, std::string>& properties) {
            TelemetryService::shared().signal(event, properties);
        };
    }
    impl_->thresholdMs = parseThreshold(options.thresholdText);
    impl_->options = std::move(options);
}

MainThreadHangSentinel::~MainThreadHangSentinel() {
    impl_->timer.cancel();
    impl_->queue->shutdown();
}

bool MainThreadHangSentinel::isRunning() const { return impl_->started.load(); }
std::int64_t MainThreadHangSentinel::thresholdMs() const { return impl_->thresholdMs; }

void MainThreadHangSentinel::start() {
    if (impl_->options.watchdogSwitch && *impl_->options.watchdogSwitch == "0") {
        Log::system().debug("⛔️ MainThreadHangSentinel disabled via QUILLMERE_MAIN_WATCHDOG=0");
        return;
    }
    if (!impl_->mainQueue().isCurrent()) {
        Log::system().fault("MainThreadHangSentinel.start() called off the main thread");
        std::abort();
    }
    if (impl_->started.exchange(true)) return;
    impl_->mainThread.store(static_cast<pid_t>(::syscall(SYS_gettid)));
    prepareCapture();
    std::weak_ptr<Impl> weak = impl_;
    if (impl_->options.runsTimer)
        impl_->timer = impl_->queue->scheduleRepeating(Impl::checkInterval, [weak] {
            if (auto self = weak.lock()) self->check(self, self->now());
        });
    Log::system().debug([&] {
        return "⛔️ MainThreadHangSentinel started (threshold " + std::to_string(impl_->thresholdMs) + "ms, beat " +
               std::to_string(static_cast<int>(Impl::checkInterval * 1000)) + "ms)";
    });
}

void MainThreadHangSentinel::checkAt(double now) {
    auto self = impl_;
    impl_->queue->sync([self, now] { self->check(self, now); });
}

void MainThreadHangSentinel::waitUntilIdle() {
    impl_->queue->sync([] {});
}

void MainThreadHangSentinel::Impl::check(const std::shared_ptr<Impl>& self, double at) {
    const TickAction action = core.tick(at, thresholdMs);
    switch (action.kind) {
    case TickAction::Kind::wait:
        return;
    case TickAction::Kind::sendBeat: {
        std::weak_ptr<Impl> weak = self;
        mainQueue().post([weak] {
            auto me = weak.lock();
            if (!me) return;
            const double landed = me->now();
            me->queue->post([weak, landed] {
                if (auto again = weak.lock()) again->beatLanded(landed);
            });
        });
        return;
    }
    case TickAction::Kind::reportHang:
        reportHang(action.stalledMs, at);
        return;
    }
}

void MainThreadHangSentinel::Impl::reportHang(std::int64_t stalled, double at) {
    const auto frames = captureBacktrace(mainThread.load(), addressBuffer, captureCapacity);
    const std::string context = options.hangContext(HangContext::systemUptime()).value_or("<unavailable: lock held>");
    Log::system().warning("⛔️ Hang context: " + context, false);
    std::string message = "⛔️ Main thread UNRESPONSIVE for " + std::to_string(stalled) + "ms (threshold " +
                          std::to_string(thresholdMs) + "ms) — backtrace:\n";
    if (frames.empty()) {
        message += "  <backtrace capture failed>";
    } else {
        for (std::size_t i = 0; i < frames.size(); ++i) {
            if (i > 0) message += '\n';
            message += "  " + std::to_string(i) + ": " + frames[i];
        }
    }
    Log::system().warning(message, false);
    if (!lastTelemetryAt || at - *lastTelemetryAt >= telemetryMinInterval) {
        lastTelemetryAt = at;
        std::map<std::string, std::string> properties{
            {"stalled_ms", std::to_string(stalled)},
            {"top_frame", frames.empty() ? std::string("unknown") : frames.front()},
        };
        if (options.signal) options.signal("system.mainthread.hang", properties);
    }
}

void MainThreadHangSentinel::Impl::beatLanded(double at) {
    if (!core.reported) {
        core.beatPending = false;
        core.reported = false;
        return;
    }
    const auto stalled = static_cast<std::int64_t>(std::trunc((at - core.beatSentAt) * 1000.0));
    core.beatPending = false;
    core.reported = false;
    Log::system().warning("⛔️ Main thread recovered after " + std::to_string(stalled) + "ms stall", false);
}

}  // namespace quillmere
