#include "Sonwright/Shared/ProgressEmitter.hpp"

#include <algorithm>
#include <cmath>

namespace sonwright {

std::optional<double> ProgressStream::finish(std::optional<double> value) {
    if (value) return value;
    std::exception_ptr error;
    {
        std::lock_guard lock(state_->mutex);
        error = state_->error;
    }
    if (error) std::rethrow_exception(error);
    return std::nullopt;
}

std::optional<double> ProgressStream::next() { return finish(state_->channel.receive()); }

std::optional<double> ProgressStream::next(const std::stop_token& stop) {
    return finish(state_->channel.receive(stop));
}

ProgressStream ProgressEmitter::ensureSession() {
    std::lock_guard lock(mutex_);
    if (!stream_) {
        stream_ = std::make_shared<ProgressStream::State>();
        isActive_ = true;
        stream_->channel.send(0.0);
    }
    return ProgressStream(stream_);
}

void ProgressEmitter::report(double progress) {
    std::lock_guard lock(mutex_);
    if (!isActive_ || !stream_) return;
    // NaN is neither above 0 nor at or below 1: it reports nothing new, so it counts as 0.
    const double clamped = progress > 0 ? std::min(progress, 1.0) : 0.0;
    stream_->channel.send(clamped);
}

void ProgressEmitter::finishSession() {
    std::lock_guard lock(mutex_);
    if (!isActive_ || !stream_) return;
    stream_->channel.send(1.0);
    stream_->channel.close();
    stream_.reset();
    isActive_ = false;
}

void ProgressEmitter::failSession(std::exception_ptr error) {
    std::lock_guard lock(mutex_);
    if (stream_) {
        {
            std::lock_guard streamLock(stream_->mutex);
            stream_->error = std::move(error);
        }
        stream_->channel.close();
    }
    stream_.reset();
    isActive_ = false;
}

}  // namespace sonwright
