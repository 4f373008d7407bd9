#pragma once

#include "Services/NetworkLogPaneModel.hpp"

#include <QWidget>

#include <memory>

namespace quillmere {

class NetworkLogStore;

// The settings page of the network log: every request this session made, whether any of them
// carried the user's content off the machine and where to, and where the application connects
// at all. It only reads the log; "Clear" empties it. Follows the store by itself: a change of
// its entries re-renders the page on the next turn of the event loop. Main thread.
class NetworkLogPane : public QWidget {
public:
    explicit NetworkLogPane(NetworkLogStore& store, QWidget* parent = nullptr);
    // On the process's shared log.
    explicit NetworkLogPane(QWidget* parent = nullptr);
    ~NetworkLogPane() override;

    // Renders the store's current entries now.
    void refresh();

    bool destinationsExpanded() const;
    void setDestinationsExpanded(bool expanded);

    const NetworkLogPaneModel& model() const;

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

}  // namespace quillmere
