#include "Views/Preferences/SettingsAdvancedDisclosure.hpp"

#include <QToolButton>
#include <QVBoxLayout>

namespace quillmere {

SettingsAdvancedDisclosure::SettingsAdvancedDisclosure(const QString& label, QWidget* parent)
    : QWidget(parent), toggle_(new QToolButton(this)), contentHost_(new QWidget(this)) {
    setObjectName("settingsAdvancedDisclosure");
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);

    toggle_->setObjectName("disclosureToggle");
    toggle_->setText(label);
    toggle_->setAutoRaise(true);
    toggle_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    QFont labelFont = toggle_->font();
    labelFont.setWeight(QFont::Medium);
    toggle_->setFont(labelFont);
    layout->addWidget(toggle_, 0, Qt::AlignLeft);

    contentLayout_ = new QVBoxLayout(contentHost_);
    contentLayout_->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(contentHost_);

    QObject::connect(toggle_, &QToolButton::clicked, this, [this] { setExpanded(!expanded_); });
    toggle_->setArrowType(Qt::RightArrow);
    contentHost_->setVisible(false);
}

QString SettingsAdvancedDisclosure::label() const { return toggle_->text(); }

void SettingsAdvancedDisclosure::setExpanded(bool expanded) {
    if (expanded == expanded_) return;
    expanded_ = expanded;
    toggle_->setArrowType(expanded ? Qt::DownArrow : Qt::RightArrow);
    contentHost_->setVisible(expanded);
    if (onExpandedChanged_) onExpandedChanged_(expanded);
}

}  // namespace quillmere
