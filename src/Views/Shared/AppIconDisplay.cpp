#include "Views/Shared/AppIconDisplay.hpp"

#include "Utilities/AppResources.hpp"

#include <QApplication>
#include <QIcon>

namespace quillmere::AppIconDisplay {

QPixmap choose(const std::optional<std::string>& pngBytes, const QIcon& fallback) {
    QPixmap image;
    if (pngBytes) {
        image.loadFromData(reinterpret_cast<const uchar*>(pngBytes->data()), static_cast<uint>(pngBytes->size()),
                           "PNG");
    }
    if (!image.isNull()) return image;
    if (fallback.isNull()) return {};
    const auto sizes = fallback.availableSizes();
    return fallback.pixmap(sizes.isEmpty() ? QSize(128, 128) : sizes.last());
}

const QPixmap& display() {
    // Kept even when empty: the answer does not change during a run.
    static const QPixmap image = choose(AppIconLoader::loadFromResourceBundle(), QApplication::windowIcon());
    return image;
}

}  // namespace quillmere::AppIconDisplay
