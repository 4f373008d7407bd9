#pragma once

#include <QWidget>

namespace quillmere {

// A floating tool panel that can take keyboard focus, so its text fields and shortcuts work
// while it is in front.
class KeyablePanel : public QWidget {
public:
    explicit KeyablePanel(QWidget* parent = nullptr);
};

}  // namespace quillmere
