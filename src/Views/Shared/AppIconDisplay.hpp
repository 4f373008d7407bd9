#pragma once

#include <QPixmap>

#include <optional>
#include <string>

class QIcon;

namespace quillmere {

// The image the application's own views show as its icon: the resource bundle's icon when it
// loads, else the application's current icon. Worked out once per process, on the main thread.
namespace AppIconDisplay {

const QPixmap& display();

// The choice itself: PNG bytes that decode win over the fallback icon.
QPixmap choose(const std::optional<std::string>& pngBytes, const QIcon& fallback);

}  // namespace AppIconDisplay
}  // namespace quillmere
