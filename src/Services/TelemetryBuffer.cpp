#include "Services/TelemetryBuffer.hpp"

#include "Core/AtomicFile.hpp"
#include "Core/FileDescriptor.hpp"
#include "Core/MainQueue.hpp"
#include "Core/SerialQueue.hpp"
#include "Utilities/AppPaths.hpp"

#include <fcntl.h>

#include <fstream>
#include <iterator>
#include <system_error>

namespace quillmere {

namespace {

std::optional<std::filesystem::path> resolveDataDir() {
    try {
        return AppPaths::dataDirectory();
    } catch (...) {
        return std::nullopt;
    }
}

// Appends the whole line to an existing file; false when the file cannot be opened (usually
// because it does not exist yet). A short or failed write loses the line, like the rest.
bool appendToExisting(const std::filesystem::path& file, const std::string& line) {
    const auto fd = FileDescriptor::open(file, O_WRONLY | O_APPEND);
    if (!fd) return false;
    (void)fd.writeAll(line);
    return true;
}

std::optional<std::string> readWhole(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string contents((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return contents;
}

}  // namespace

TelemetryBuffer& TelemetryBuffer::shared() {
    static TelemetryBuffer* buffer = new TelemetryBuffer(resolveDataDir());
    return *buffer;
}

TelemetryBuffer::TelemetryBuffer(std::optional<std::filesystem::path> dataDir, MainQueue* mainQueue)
    : dataDir_(std::move(dataDir)), mainQueue_(mainQueue),
      queue_(std::make_unique<SerialQueue>("app.quillmere.telemetry-buffer")) {}

TelemetryBuffer::~TelemetryBuffer() { queue_->shutdown(); }

const char* TelemetryBuffer::fileNamePart(Kind kind) { return kind == Kind::analytics ? "analytics" : "crash"; }

std::optional<std::filesystem::path> TelemetryBuffer::url(Kind kind) const {
    if (!dataDir_) return std::nullopt;
    return *dataDir_ / (std::string("telemetry-buffer-") + fileNamePart(kind) + ".jsonl");
}

void TelemetryBuffer::append(Kind kind, std::string envelope) {
    const auto file = url(kind);
    if (!file) return;
    queue_->post([file = *file, envelope = std::move(envelope)] {
        std::error_code ec;
        const auto size = std::filesystem::file_size(file, ec);
        if (!ec && size >= maxBytes) return;
        const std::string line = envelope + '\n';
        if (appendToExisting(file, line)) return;
        try {
            writeFileAtomically(file, line);
        } catch (...) {
            // Lossy by design: the envelope is gone.
        }
    });
}

void TelemetryBuffer::drain(Kind kind, std::function<void(std::vector<std::string>)> handler) {
    const auto file = url(kind);
    if (!file) {
        deliver(std::move(handler), {});
        return;
    }
    queue_->post([this, file = *file, handler = std::move(handler)]() mutable {
        std::vector<std::string> envelopes;
        if (auto contents = readWhole(file)) {
            std::size_t start = 0;
            while (start <= contents->size()) {
                std::size_t end = contents->find('\n', start);
                if (end == std::string::npos) end = contents->size();
                if (end > start) envelopes.emplace_back(contents->substr(start, end - start));
                start = end + 1;
            }
        }
        std::error_code ec;
        std::filesystem::remove(file, ec);
        deliver(std::move(handler), std::move(envelopes));
    });
}

void TelemetryBuffer::waitUntilIdle() {
    try {
        queue_->sync([] {});
    } catch (const QueueShutDownError&) {}
}

void TelemetryBuffer::deliver(std::function<void(std::vector<std::string>)> handler,
                              std::vector<std::string> envelopes) {
    MainQueue& main = mainQueue_ ? *mainQueue_ : MainQueue::shared();
    main.post(
        [handler = std::move(handler), envelopes = std::move(envelopes)]() mutable { handler(std::move(envelopes)); });
}

}  // namespace quillmere
