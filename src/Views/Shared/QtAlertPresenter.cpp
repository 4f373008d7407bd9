#include "Views/Shared/QtAlertPresenter.hpp"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>

namespace quillmere {

int QtAlertPresenter::present(const AlertRequest& request) {
    QMessageBox box;
    box.setWindowTitle(QStringLiteral("Quillmere"));
    box.setText(QString::fromStdString(request.messageText));
    box.setInformativeText(QString::fromStdString(request.informativeText));
    switch (request.style) {
    case AlertRequest::Style::informational:
        box.setIcon(QMessageBox::Information);
        break;
    case AlertRequest::Style::warning:
        box.setIcon(QMessageBox::Warning);
        break;
    case AlertRequest::Style::critical:
        box.setIcon(QMessageBox::Critical);
        break;
    }
    std::vector<QAbstractButton*> buttons;
    for (std::size_t i = 0; i < request.buttons.size(); ++i) {
        // Qt orders buttons by role; the first is the default (accept), the rest keep order.
        const auto role = i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole;
        auto* button = box.addButton(QString::fromStdString(request.buttons[i]), role);
        if (i == 0) box.setDefaultButton(button);
        buttons.push_back(button);
    }
    if (buttons.empty()) box.addButton(QMessageBox::Ok);
    box.exec();
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        if (box.clickedButton() == buttons[i]) return static_cast<int>(i);
    }
    return -1;
}

}  // namespace quillmere
