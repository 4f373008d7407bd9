#include "Views/Shared/LayoutInvalidationProbe.hpp"

#include "Utilities/DevLogger.hpp"
#include "Views/Shared/LayoutCostProbe.hpp"

#include <fmt/format.h>

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

namespace quillmere {

namespace {

std::string demangled(const char* name) {
    int status = 0;
    char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    std::string out = status == 0 && readable != nullptr ? readable : name;
    std::free(readable);
    return out;
}

std::vector<std::string> splitAtSpaces(const std::string& line) {
    std::vector<std::string> pieces;
    std::istringstream in(line);
    std::string piece;
    while (in >> piece) pieces.push_back(piece);
    return pieces;
}

}  // namespace

LayoutInvalidationProbe::LayoutInvalidationProbe(std::string label, Clock clock, StackCapture capture)
    : label_(std::move(label)), clock_(clock ? std::move(clock) : Clock(LayoutCostProbe::monotonicSeconds)),
      capture_(std::move(capture)), windowStart_(clock_()) {}

bool LayoutInvalidationProbe::isActive() { return LayoutCostProbe::isActive(); }

[[gnu::noinline]] void LayoutInvalidationProbe::record() {
    ++count_;
    if (sampled_ < maxSampledPerWindow) {
        ++sampled_;
        // Called from here, not through a helper, so that exactly one frame (this one) is skipped.
        auto key = signature(capture_ ? capture_() : callStackSymbols(1), signatureDepth);
        auto found =
            std::find_if(signatures_.begin(), signatures_.end(), [&](const auto& entry) { return entry.first == key; });
        if (found != signatures_.end()) {
            ++found->second;
        } else {
            signatures_.emplace_back(std::move(key), 1);
        }
    }
    const double now = clock_();
    const double elapsed = now - windowStart_;
    if (elapsed >= LayoutCostProbe::windowSeconds) flush(elapsed, now);
}

void LayoutInvalidationProbe::flush(double elapsed, double now) {
    if (count_ > 0) {
        Log::ui().debug([&] {
            return fmt::format("⏱️  [layoutInvalidation:{}] n={} rate={:.1f}/s sampled={}", label_, count_,
                               static_cast<double>(count_) / elapsed, sampled_);
        });
        auto ranked = signatures_;
        std::stable_sort(ranked.begin(), ranked.end(),
                         [](const auto& a, const auto& b) { return a.second > b.second; });
        for (const auto& [key, hits] : ranked) {
            Log::ui().debug([&] { return fmt::format("⏱️  [layoutInvalidation:{}]   x{} {}", label_, hits, key); });
        }
    }
    count_ = 0;
    sampled_ = 0;
    signatures_.clear();
    windowStart_ = now;
}

std::string LayoutInvalidationProbe::signature(const std::vector<std::string>& callStack, std::size_t keep) {
    const auto isOwnFrame = [](const std::string& line) {
        return line.find("LayoutInvalidationProbe") != std::string::npos ||
               line.find("callStackSymbols") != std::string::npos;
    };
    auto it = std::find_if_not(callStack.begin(), callStack.end(), isOwnFrame);
    std::string out;
    for (std::size_t taken = 0; it != callStack.end() && taken < keep; ++it, ++taken) {
        if (taken > 0) out += " ← ";
        out += condense(*it);
    }
    return out;
}

std::string LayoutInvalidationProbe::condense(const std::string& line) {
    const auto pieces = splitAtSpaces(line);
    if (pieces.size() < 4) return line;
    std::string symbol;
    for (std::size_t i = 3; i < pieces.size() && pieces[i] != "+"; ++i) {
        if (!symbol.empty()) symbol += ' ';
        symbol += pieces[i];
    }
    return pieces[1] + ":" + (symbol.empty() ? "?" : symbol);
}

[[gnu::noinline]] std::vector<std::string> LayoutInvalidationProbe::callStackSymbols(int skip) {
    constexpr int capacity = 64;
    void* frames[capacity];
    const int depth = ::backtrace(frames, capacity);
    std::vector<std::string> lines;
    const int first = 1 + std::max(skip, 0);  // frame 0 is this function
    for (int i = first; i < depth; ++i) {
        const auto address = reinterpret_cast<std::uintptr_t>(frames[i]);
        std::string module = "?";
        std::string symbol;
        std::uintptr_t offset = 0;
        Dl_info info{};
        // A frame holds a return address; the call itself sits just before it.
        if (address != 0 && ::dladdr(reinterpret_cast<void*>(address - 1), &info) != 0) {
            if (info.dli_fname != nullptr && *info.dli_fname != '\0') {
                std::string path = info.dli_fname;
                const auto slash = path.rfind('/');
                module = slash == std::string::npos ? path : path.substr(slash + 1);
                std::replace(module.begin(), module.end(), ' ', '_');
            }
            if (info.dli_sname != nullptr) {
                symbol = demangled(info.dli_sname);
                offset = address - reinterpret_cast<std::uintptr_t>(info.dli_saddr);
            } else if (info.dli_fbase != nullptr) {
                // Not exported: the offset inside the module still leads to the source.
                symbol = fmt::format("0x{:x}", address - reinterpret_cast<std::uintptr_t>(info.dli_fbase));
            }
        }
        lines.push_back(fmt::format("{:<3} {:<35} 0x{:016x} {} + {}", i - first, module, address, symbol, offset));
    }
    return lines;
}

}  // namespace quillmere
