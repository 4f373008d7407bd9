#include "Sonwright/Shared/MLArrayCache.hpp"

#include <algorithm>

namespace sonwright {

Tensor MLArrayCache::getArray(const Shape& shape, DataType dataType) {
    std::lock_guard lock(mutex_);
    auto it = cache_.find(CacheKey{shape, dataType});
    if (it != cache_.end() && !it->second.empty()) {
        Tensor array = it->second.back();
        it->second.pop_back();
        return array;
    }
    return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
}

void MLArrayCache::returnArray(const Tensor& array) {
    std::lock_guard lock(mutex_);
    CacheKey key{array.shape(), array.dataType()};
    const std::size_t limit = cache_.empty() ? maxCacheSize_ : maxCacheSize_ / cache_.size();
    auto& list = cache_[key];
    if (list.size() < limit) {
        Tensor(array).fill(0.0);
        list.push_back(array);
    }
}

void MLArrayCache::prewarm(const std::vector<std::pair<Shape, DataType>>& shapes) {
    if (shapes.empty()) return;
    const std::size_t perPair = std::min<std::size_t>(maxCacheSize_ / shapes.size(), 5);
    std::lock_guard lock(mutex_);
    for (const auto& [shape, type] : shapes) {
        std::vector<Tensor> arrays;
        try {
            for (std::size_t i = 0; i < perPair; ++i)
                arrays.push_back(ANEMemoryUtils::createAlignedArray(shape, type, true));
        } catch (...) {
            continue;
        }
        cache_[CacheKey{shape, type}] = std::move(arrays);
    }
}

void MLArrayCache::clear() {
    std::lock_guard lock(mutex_);
    cache_.clear();
}

std::size_t MLArrayCache::cachedCount(const Shape& shape, DataType dataType) const {
    std::lock_guard lock(mutex_);
    auto it = cache_.find(CacheKey{shape, dataType});
    return it == cache_.end() ? 0 : it->second.size();
}

std::size_t MLArrayCache::keyCount() const {
    std::lock_guard lock(mutex_);
    return cache_.size();
}

MLArrayCache& sharedMLArrayCache() {
    static MLArrayCache cache;
    return cache;
}

std::vector<std::string> ZeroCopyDiarizerFeatureProvider::featureNames() const {
    std::vector<std::string> names;
    for (const auto& [name, _] : features_) names.push_back(name);
    return names;
}

std::optional<Tensor> ZeroCopyDiarizerFeatureProvider::featureValue(const std::string& name) const {
    auto it = features_.find(name);
    if (it == features_.end()) return std::nullopt;
    return it->second;
}

std::optional<ZeroCopyDiarizerFeatureProvider>
ZeroCopyDiarizerFeatureProvider::chain(const ZeroCopyDiarizerFeatureProvider& from, const std::string& outputName,
                                       const std::string& to, FeatureMap additionalFeatures) {
    auto value = from.featureValue(outputName);
    if (!value) return std::nullopt;
    additionalFeatures[to] = *value;
    return ZeroCopyDiarizerFeatureProvider(std::move(additionalFeatures));
}

std::vector<ZeroCopyDiarizerFeatureProvider>
ZeroCopyDiarizerFeatureProvider::batchProvider(const std::vector<Tensor>& waveforms, const std::vector<Tensor>& masks) {
    std::vector<ZeroCopyDiarizerFeatureProvider> providers;
    const std::size_t n = std::min(waveforms.size(), masks.size());
    for (std::size_t i = 0; i < n; ++i) {
        providers.emplace_back(FeatureMap{{"waveform", waveforms[i]}, {"mask", masks[i]}});
    }
    return providers;
}

}  // namespace sonwright
