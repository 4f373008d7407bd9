#pragma once

#include <QFrame>

class QVBoxLayout;

namespace quillmere {

// The card look of a group of rows on a settings page: a rounded, lightly filled panel whose
// rows sit in one vertical stack without spacing.
class SettingsCard : public QFrame {
public:
    explicit SettingsCard(QWidget* parent = nullptr);
    QVBoxLayout* rows() const { return rows_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QVBoxLayout* rows_;
};

// The hairline between two rows inside a settings card.
class SettingsRowDivider : public QFrame {
public:
    explicit SettingsRowDivider(QWidget* parent = nullptr);
    static constexpr const char* objectNameValue = "settingsRowDivider";

protected:
    void paintEvent(QPaintEvent* event) override;
};

}  // namespace quillmere
