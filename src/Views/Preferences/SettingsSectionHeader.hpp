#pragma once

#include <QLabel>

namespace quillmere {

// The title above a group on a settings page.
class SettingsSectionHeader : public QLabel {
public:
    explicit SettingsSectionHeader(const QString& title, QWidget* parent = nullptr);
    QString title() const { return text(); }
};

}  // namespace quillmere
