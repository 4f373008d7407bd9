#include "Views/Shared/KeyablePanel.hpp"

namespace quillmere {

KeyablePanel::KeyablePanel(QWidget* parent) : QWidget(parent, Qt::Tool | Qt::WindowStaysOnTopHint) {
    setAttribute(Qt::WA_ShowWithoutActivating, false);
    setFocusPolicy(Qt::StrongFocus);
}

}  // namespace quillmere
