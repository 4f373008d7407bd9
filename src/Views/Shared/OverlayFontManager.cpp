#include "Views/Shared/OverlayFontManager.hpp"

#include "Platform/Preferences/PreferenceStore.hpp"
#include "Utilities/PreferenceKeys.hpp"

#include <algorithm>
#include <cmath>

namespace quillmere {

namespace {
constexpr const char* kKey = PreferencesKey::Keys::overlayFontSize;
constexpr const char* kLegacyKey = PreferencesKey::Keys::geminiFontSize;

std::unique_ptr<OverlayFontManager>& sharedSlot() {
    static std::unique_ptr<OverlayFontManager> slot;
    return slot;
}
}  // namespace

OverlayFontManager::OverlayFontManager(PreferenceStore& defaults) : defaults_(defaults) {
    if (!defaults_.hasStoredValue(kKey)) {
        const auto legacy = defaults_.object(kLegacyKey);
        if (legacy && legacy->is_number_integer()) defaults_.setInteger(kKey, legacy->get<std::int64_t>());
    }
    const auto stored = defaults_.object(kKey);
    if (stored && stored->is_number()) {
        const double value = stored->get<double>();
        if (value > 0) fontSize_ = value;
    }
}

OverlayFontManager* OverlayFontManager::shared() { return sharedSlot().get(); }

void OverlayFontManager::installShared(std::unique_ptr<OverlayFontManager> manager) {
    sharedSlot() = std::move(manager);
}

void OverlayFontManager::adjust(double points) {
    const double next = std::clamp(fontSize_ + points, kMinimumSize, kMaximumSize);
    const bool changed = next != fontSize_;
    fontSize_ = next;
    defaults_.setInteger(kKey, static_cast<std::int64_t>(std::lround(fontSize_)));
    if (changed) fontSizeChanged.emit(fontSize_);
}

}  // namespace quillmere
