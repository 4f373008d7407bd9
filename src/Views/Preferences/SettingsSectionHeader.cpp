#include "Views/Preferences/SettingsSectionHeader.hpp"

namespace quillmere {

SettingsSectionHeader::SettingsSectionHeader(const QString& title, QWidget* parent) : QLabel(title, parent) {
    setObjectName("settingsSectionHeader");
    QFont heading = font();
    heading.setWeight(QFont::DemiBold);
    setFont(heading);
}

}  // namespace quillmere
