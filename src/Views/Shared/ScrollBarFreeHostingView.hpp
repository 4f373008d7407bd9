#pragma once

#include <QScrollArea>

#include <functional>

class QTimer;

namespace quillmere {

// Hosts a content widget without scroll bars (the content is still scrolled by wheel and
// keys) and reports each change of its layout, deferring the report while the user scrolls.
class ScrollBarFreeHostingView : public QScrollArea {
public:
    explicit ScrollBarFreeHostingView(QWidget* rootView, QWidget* parent = nullptr);

    std::function<void()> onLayoutChanged;

    // How long after the last scroll step a deferred report is delivered.
    static constexpr int kScrollSettleMilliseconds = 150;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void scrollContentsBy(int dx, int dy) override;

private:
    void layoutChanged();

    QTimer* settle_;
    bool scrolling_ = false;
    bool pending_ = false;
};

}  // namespace quillmere
