#pragma once

#include <QColor>

namespace quillmere::OverlayStyling {

// The overlay's and summary panel's background: a near-black, slightly translucent tone.
inline QColor backgroundColor() { return QColor(24, 24, 27, 235); }

}  // namespace quillmere::OverlayStyling
