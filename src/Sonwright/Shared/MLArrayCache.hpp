#pragma once

#include "Sonwright/Shared/ANEMemoryUtils.hpp"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace sonwright {

// Free arrays by shape and element type, reused instead of allocated anew for each model
// call. Operations run one at a time.
class MLArrayCache {
public:
    struct CacheKey {
        std::vector<std::int64_t> shape;
        DataType dataType;
        auto operator<=>(const CacheKey&) const = default;
    };

    explicit MLArrayCache(std::size_t maxCacheSize = 100) : maxCacheSize_(maxCacheSize) {}

    // The newest returned array of that key, or a new one cleared to zero.
    Tensor getArray(const Shape& shape, DataType dataType);
    // Clears the array and keeps it while its key is under its share of the budget.
    void returnArray(const Tensor& array);
    void prewarm(const std::vector<std::pair<Shape, DataType>>& shapes);
    // Drops every pooled array.
    void clear();

    std::size_t cachedCount(const Shape& shape, DataType dataType) const;
    std::size_t keyCount() const;

private:
    mutable std::mutex mutex_;
    std::map<CacheKey, std::vector<Tensor>> cache_;
    std::size_t maxCacheSize_;
};

MLArrayCache& sharedMLArrayCache();

// Model inputs and outputs by name, handed from one model to the next without copying.
class ZeroCopyDiarizerFeatureProvider {
public:
    using FeatureMap = std::map<std::string, Tensor, std::less<>>;

    explicit ZeroCopyDiarizerFeatureProvider(FeatureMap features) : features_(std::move(features)) {}

    std::vector<std::string> featureNames() const;
    std::optional<Tensor> featureValue(const std::string& name) const;
    const FeatureMap& features() const { return features_; }

    static std::optional<ZeroCopyDiarizerFeatureProvider> chain(const ZeroCopyDiarizerFeatureProvider& from,
                                                                const std::string& outputName, const std::string& to,
                                                                FeatureMap additionalFeatures);
    static std::vector<ZeroCopyDiarizerFeatureProvider> batchProvider(const std::vector<Tensor>& waveforms,
                                                                      const std::vector<Tensor>& masks);

private:
    FeatureMap features_;
};

}  // namespace sonwright
