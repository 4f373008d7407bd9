#pragma once

#include "Core/Signal.hpp"

#include <memory>

namespace quillmere {

class PreferenceStore;

// The base font size of the overlay and transcript views, kept in the user default
// "overlayFontSize" and observed by the views. Main thread.
class OverlayFontManager {
public:
    static constexpr double kMinimumSize = 11;
    static constexpr double kMaximumSize = 24;
    static constexpr double kDefaultSize = 18;

    // Reads the stored size, first moving an integer under the legacy key "geminiFontSize"
    // over when "overlayFontSize" is absent.
    explicit OverlayFontManager(PreferenceStore& defaults);

    // The process's instance once the launch has installed one; null before.
    static OverlayFontManager* shared();
    static void installShared(std::unique_ptr<OverlayFontManager> manager);

    double fontSize() const { return fontSize_; }
    // Moves the size by `points`, clamped to the bounds, and stores it as an integer.
    void adjust(double points);

    Signal<double> fontSizeChanged;

private:
    PreferenceStore& defaults_;
    double fontSize_ = kDefaultSize;
};

}  // namespace quillmere
