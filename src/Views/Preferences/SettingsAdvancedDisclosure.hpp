#pragma once

#include <QWidget>

#include <functional>

class QToolButton;
class QVBoxLayout;

namespace quillmere {

// A collapsible group on a settings page: a chevron and a label that open and close the content
// below them. Closed when created.
class SettingsAdvancedDisclosure : public QWidget {
public:
    explicit SettingsAdvancedDisclosure(const QString& label, QWidget* parent = nullptr);

    // Where the group's content goes.
    QVBoxLayout* content() const { return contentLayout_; }
    QString label() const;

    bool isExpanded() const { return expanded_; }
    void setExpanded(bool expanded);
    // Called whenever the group opens or closes.
    void onExpandedChanged(std::function<void(bool)> handler) { onExpandedChanged_ = std::move(handler); }

private:
    QToolButton* toggle_;
    QWidget* contentHost_;
    QVBoxLayout* contentLayout_;
    bool expanded_ = false;
    std::function<void(bool)> onExpandedChanged_;
};

}  // namespace quillmere
