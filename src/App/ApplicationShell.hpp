#pragma once

#include <memory>

namespace quillmere {

class TrayStatusItem;

// The running application around an existing QApplication: a tray-resident program that
// stays alive when its last window closes and ends through its Quit action.
class ApplicationShell {
public:
    ApplicationShell();
    ~ApplicationShell();
    ApplicationShell(const ApplicationShell&) = delete;
    ApplicationShell& operator=(const ApplicationShell&) = delete;

    TrayStatusItem& statusItem();

private:
    std::unique_ptr<TrayStatusItem> statusItem_;
};

}  // namespace quillmere
