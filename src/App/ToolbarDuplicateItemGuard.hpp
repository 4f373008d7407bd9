#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace quillmere {

// A toolbar item as the guard sees it: an identifier and a hidden flag it may change.
class ToolbarItemHandle {
public:
    virtual ~ToolbarItemHandle() = default;
    virtual std::string identifier() const = 0;
    virtual bool isHidden() const = 0;
    virtual void setHidden(bool hidden) = 0;
    // The texts on the item and in its view tree (tooltips, accessibility help and labels),
    // deduplicated in first-seen order and joined with ";", down to `maxDepth` levels.
    virtual std::string signature(int maxDepth) const { return {}; }
    virtual bool isVisible() const { return !isHidden(); }
    // Where the item's view sits in its window: x and width, and whether the view itself is
    // hidden; none when the item has no view in a window.
    struct ViewPlacement {
        int x = 0, width = 0;
        bool viewHidden = false;
    };
    virtual std::optional<ViewPlacement> viewPlacement() const { return std::nullopt; }

    // Called by the item after every change of its hidden flag, on whatever thread made it.
    std::function<void(bool hidden)> onHiddenChanged;
};

// The meetings window's toolbar and the events the guard watches. The window owns it; the
// toolbar may not exist yet (`hasToolbar`).
class GuardedToolbar {
public:
    virtual ~GuardedToolbar() = default;
    virtual bool hasToolbar() const = 0;
    virtual std::vector<std::shared_ptr<ToolbarItemHandle>> items() const = 0;

    std::function<void(std::shared_ptr<ToolbarItemHandle> item)> onWillAddItem;  // item may be null
    std::function<void()> onDidRemoveItem;
    std::function<void()> onWindowDidBecomeKey;
};

// Hides stale items (never removes them), remembers them, hides them again at once when
// something shows them, and shows them again once they are no longer stale.
class ToolbarDuplicateItemSuppressor {
public:
    struct Result {
        std::vector<std::string> hidden, reasserted, restored;
    };

    ToolbarDuplicateItemSuppressor();

    Result apply(const std::set<int>& staleIndices, const std::vector<std::shared_ptr<ToolbarItemHandle>>& items,
                 const std::set<std::string>& repeatable);
    const std::set<std::string>& hiddenIdentifiers() const;
    bool isTracked(const std::shared_ptr<ToolbarItemHandle>& item) const;
    // Hides an item whose identifier is already suppressed, as it is added.
    void hideKnown(const std::shared_ptr<ToolbarItemHandle>& item);
    // The identifiers re-hidden by the re-show watch since the last call.
    std::vector<std::string> takeSyncReassertions();

private:
    struct State;
    std::shared_ptr<State> state_;
};

// Watches the meetings window's toolbar for stale copies of its items (a doubled identifier, a
// second inspector toggle, a second isolated item between flexible spaces) and keeps them
// hidden. Main thread.
class ToolbarDuplicateItemGuard : public std::enable_shared_from_this<ToolbarDuplicateItemGuard> {
public:
    static constexpr const char* kSpaceItem = "NSToolbarSpaceItem";
    static constexpr const char* kFlexibleSpaceItem = "NSToolbarFlexibleSpaceItem";
    static constexpr const char* kInspectorToggleTooltipMarker = "Transcript (\u2325\u2318I)";

    static const std::set<std::string>& repeatableIdentifiers();
    // On unless QUILLMERE_TOOLBAR_DEDUP is exactly "0"; read on every use.
    static bool isEnabled();

    static std::vector<int> staleDuplicateIndices(const std::vector<std::string>& identifiers,
                                                  const std::set<std::string>& repeatable);
    static std::vector<int> staleToggleIndices(const std::vector<bool>& isToggle,
                                               const std::vector<bool>& isFlexibleSpace);
    static std::vector<int> staleIsolatedPairIndices(const std::vector<std::string>& identifiers);
    static std::string describeVisibility(const ToolbarItemHandle& item, bool believedHidden);

    // Starts watching at once: sweeps follow the toolbar's events and two timers (0.5 s, 2 s).
    static std::shared_ptr<ToolbarDuplicateItemGuard> create(std::weak_ptr<GuardedToolbar> toolbar);
    ~ToolbarDuplicateItemGuard();

    void scheduleSweep();
    void sweep();
    const ToolbarDuplicateItemSuppressor& suppressor() const { return suppressor_; }

private:
    explicit ToolbarDuplicateItemGuard(std::weak_ptr<GuardedToolbar> toolbar);
    void start();

    std::weak_ptr<GuardedToolbar> toolbar_;
    ToolbarDuplicateItemSuppressor suppressor_;
    bool sweepScheduled_ = false;
    bool loggedBaseline_ = false;
};

}  // namespace quillmere
