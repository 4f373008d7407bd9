#include "Views/Preferences/SettingsCard.hpp"

#include <QVBoxLayout>

namespace quillmere {

SettingsCard::SettingsCard(QWidget* parent) : QFrame(parent), rows_(new QVBoxLayout(this)) {
    setObjectName("settingsCard");
    // Scoped to this frame by name so that nothing inside inherits the border.
    setStyleSheet("QFrame#settingsCard { background-color: rgba(127, 127, 127, 0.08);"
                  " border: 1px solid rgba(127, 127, 127, 0.18); border-radius: 8px; }");
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(0);
}

SettingsRowDivider::SettingsRowDivider(QWidget* parent) : QFrame(parent) {
    setObjectName(objectNameValue);
    setFrameShape(QFrame::NoFrame);
    setFixedHeight(1);
    setStyleSheet("background-color: rgba(127, 127, 127, 0.18);");
    setContentsMargins(16, 0, 0, 0);
}

}  // namespace quillmere
