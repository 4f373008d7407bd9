#include "Views/Preferences/SettingsCard.hpp"

#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace quillmere {

namespace {
// Drawn rather than styled: a style sheet on the card would restyle every row inside it, which
// costs more than the rows themselves once a card holds hundreds.
QColor shade(const QPalette& palette, float alpha) {
    QColor color = palette.color(QPalette::WindowText);
    color.setAlphaF(alpha);
    return color;
}
}  // namespace

SettingsCard::SettingsCard(QWidget* parent) : QFrame(parent), rows_(new QVBoxLayout(this)) {
    setObjectName("settingsCard");
    setFrameShape(QFrame::NoFrame);
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(0);
}

void SettingsCard::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(shade(palette(), 0.14f), 1));
    p.setBrush(shade(palette(), 0.04f));
    p.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
}

SettingsRowDivider::SettingsRowDivider(QWidget* parent) : QFrame(parent) {
    setObjectName(objectNameValue);
    setFrameShape(QFrame::NoFrame);
    setFixedHeight(1);
}

void SettingsRowDivider::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect().adjusted(16, 0, 0, 0), shade(palette(), 0.14f));
}

}  // namespace quillmere
