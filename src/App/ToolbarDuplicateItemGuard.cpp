#include "App/ToolbarDuplicateItemGuard.hpp"

#include "Core/MainQueue.hpp"
#include "Core/Uuid.hpp"
#include "Utilities/DevLogger.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <map>

#include <execinfo.h>

namespace quillmere {

const std::set<std::string>& ToolbarDuplicateItemGuard::repeatableIdentifiers() {
    static const std::set<std::string> ids = {kSpaceItem, kFlexibleSpaceItem};
    return ids;
}

bool ToolbarDuplicateItemGuard::isEnabled() {
    const char* value = std::getenv("QUILLMERE_TOOLBAR_DEDUP");
    return !(value && std::string(value) == "0");
}

std::vector<int> ToolbarDuplicateItemGuard::staleDuplicateIndices(const std::vector<std::string>& identifiers,
                                                                  const std::set<std::string>& repeatable) {
    std::map<std::string, int> last;
    for (int i = 0; i < static_cast<int>(identifiers.size()); ++i) last[identifiers[i]] = i;
    std::vector<int> stale;
    for (int i = 0; i < static_cast<int>(identifiers.size()); ++i) {
        if (!repeatable.contains(identifiers[i]) && last[identifiers[i]] != i) stale.push_back(i);
    }
    return stale;
}

std::vector<int> ToolbarDuplicateItemGuard::staleToggleIndices(const std::vector<bool>& isToggle,
                                                               const std::vector<bool>& isFlexibleSpace) {
    std::vector<int> toggles;
    for (int i = 0; i < static_cast<int>(isToggle.size()); ++i) {
        if (isToggle[i]) toggles.push_back(i);
    }
    std::vector<int> stale;
    if (toggles.size() < 2) return stale;
    for (std::size_t k = 0; k + 1 < toggles.size(); ++k) {
        const int i = toggles[k];
        stale.push_back(i);
        if (i > 0 && i - 1 < static_cast<int>(isFlexibleSpace.size()) && isFlexibleSpace[i - 1]) stale.push_back(i - 1);
    }
    return stale;
}

std::vector<int> ToolbarDuplicateItemGuard::staleIsolatedPairIndices(const std::vector<std::string>& identifiers) {
    std::vector<int> pairs;
    const int n = static_cast<int>(identifiers.size());
    for (int i = 1; i < n; ++i) {
        if (!Uuid::parse(identifiers[i]) || identifiers[i - 1] != kFlexibleSpaceItem) continue;
        if (i == n - 1 || identifiers[i + 1] == kFlexibleSpaceItem) pairs.push_back(i);
    }
    std::vector<int> stale;
    if (pairs.size() < 2) return stale;
    for (std::size_t k = 0; k + 1 < pairs.size(); ++k) {
        stale.push_back(pairs[k] - 1);
        stale.push_back(pairs[k]);
    }
    return stale;
}

std::string ToolbarDuplicateItemGuard::describeVisibility(const ToolbarItemHandle& item, bool believedHidden) {
    std::vector<std::string> flags;
    if (item.isHidden()) flags.emplace_back("hidden");
    if (!item.isVisible()) flags.emplace_back("invis");
    if (believedHidden && !item.isHidden()) flags.emplace_back("\u26A0\uFE0FRESET");
    if (const auto view = item.viewPlacement()) {
        std::string placement = fmt::format("x{} w{}", view->x, view->width);
        if (view->viewHidden) placement += " viewHidden";
        flags.push_back(std::move(placement));
    } else {
        flags.emplace_back("noview");
    }
    std::string joined;
    for (std::size_t i = 0; i < flags.size(); ++i) joined += (i ? " " : "") + flags[i];
    return item.identifier().substr(0, 8) + " [" + joined + "]";
}

// The suppressor's state is shared with the re-show watches, which hold it weakly.
struct ToolbarDuplicateItemSuppressor::State {
    std::vector<std::weak_ptr<ToolbarItemHandle>> hiddenItems;
    std::set<std::string> hiddenIdentifiers;
    bool isReasserting = false;
    std::vector<std::string> syncReassertions;
    std::optional<std::string> capturedReshowStack;

    bool tracked(const std::shared_ptr<ToolbarItemHandle>& item) const {
        return std::any_of(hiddenItems.begin(), hiddenItems.end(),
                           [&](const std::weak_ptr<ToolbarItemHandle>& w) { return w.lock() == item; });
    }

    void track(const std::shared_ptr<ToolbarItemHandle>& item, const std::shared_ptr<State>& self) {
        if (!tracked(item)) hiddenItems.push_back(item);
        hiddenIdentifiers.insert(item->identifier());
        if (item->onHiddenChanged) return;  // already watched
        // Re-hidden in the same change when it comes on the main thread, so no frame shows it.
        item->onHiddenChanged = [weakState = std::weak_ptr<State>(self),
                                 weakItem = std::weak_ptr<ToolbarItemHandle>(item)](bool) {
            auto undo = [weakState, weakItem] {
                auto state = weakState.lock();
                auto it = weakItem.lock();
                if (state && it) state->undoReshow(it);
            };
            if (MainQueue::shared().isCurrent()) {
                undo();
            } else {
                MainQueue::shared().post(undo);
            }
        };
    }

    void undoReshow(const std::shared_ptr<ToolbarItemHandle>& item) {
        if (isReasserting || item->isHidden() || !tracked(item)) return;
        if (!capturedReshowStack) {
            void* frames[12];
            const int count = ::backtrace(frames, 12);
            std::string stack;
            if (char** symbols = ::backtrace_symbols(frames, count)) {
                for (int i = 0; i < count; ++i) stack += (i ? "\n    " : "") + std::string(symbols[i]);
                std::free(symbols);
            }
            capturedReshowStack = stack;
            Log::ui().debug([&] {
                return "\U0001F9F0 [toolbarDedup] FIRST re-show of " + item->identifier() +
                       " \u2014 who did it:\n    " + *capturedReshowStack;
            });
        }
        isReasserting = true;
        item->setHidden(true);
        isReasserting = false;
        syncReassertions.push_back(item->identifier());
    }
};

ToolbarDuplicateItemSuppressor::ToolbarDuplicateItemSuppressor() : state_(std::make_shared<State>()) {}

const std::set<std::string>& ToolbarDuplicateItemSuppressor::hiddenIdentifiers() const {
    return state_->hiddenIdentifiers;
}

bool ToolbarDuplicateItemSuppressor::isTracked(const std::shared_ptr<ToolbarItemHandle>& item) const {
    return state_->tracked(item);
}

void ToolbarDuplicateItemSuppressor::hideKnown(const std::shared_ptr<ToolbarItemHandle>& item) {
    if (!item || !state_->hiddenIdentifiers.contains(item->identifier())) return;
    if (!item->isHidden()) {
        state_->isReasserting = true;
        item->setHidden(true);
        state_->isReasserting = false;
    }
    state_->track(item, state_);
}

std::vector<std::string> ToolbarDuplicateItemSuppressor::takeSyncReassertions() {
    return std::exchange(state_->syncReassertions, {});
}

ToolbarDuplicateItemSuppressor::Result
ToolbarDuplicateItemSuppressor::apply(const std::set<int>& staleIndices,
                                      const std::vector<std::shared_ptr<ToolbarItemHandle>>& items,
                                      const std::set<std::string>& repeatable) {
    auto& s = *state_;
    Result result;
    std::vector<std::shared_ptr<ToolbarItemHandle>> hideList;
    for (const int i : staleIndices) {
        if (i < 0 || i >= static_cast<int>(items.size())) continue;
        if (repeatable.contains(items[i]->identifier())) continue;
        hideList.push_back(items[i]);
    }
    for (const auto& item : hideList) {
        const bool wasTracked = s.tracked(item);
        if (!item->isHidden()) {
            (wasTracked ? result.reasserted : result.hidden).push_back(item->identifier());
            s.isReasserting = true;  // the suppressor's own change is not a re-show
            item->setHidden(true);
            s.isReasserting = false;
        }
        s.track(item, state_);
    }
    std::vector<std::weak_ptr<ToolbarItemHandle>> keep;
    for (const auto& weak : s.hiddenItems) {
        const auto item = weak.lock();
        if (!item) continue;  // left the toolbar
        if (std::find(hideList.begin(), hideList.end(), item) != hideList.end()) {
            keep.push_back(weak);
            continue;
        }
        s.hiddenIdentifiers.erase(item->identifier());
        item->onHiddenChanged = nullptr;  // ends the re-show watch
        item->setHidden(false);
        result.restored.push_back(item->identifier());
    }
    s.hiddenItems = std::move(keep);
    return result;
}

// The guard.

std::shared_ptr<ToolbarDuplicateItemGuard> ToolbarDuplicateItemGuard::create(std::weak_ptr<GuardedToolbar> toolbar) {
    std::shared_ptr<ToolbarDuplicateItemGuard> guard(new ToolbarDuplicateItemGuard(std::move(toolbar)));
    guard->start();
    return guard;
}

ToolbarDuplicateItemGuard::ToolbarDuplicateItemGuard(std::weak_ptr<GuardedToolbar> toolbar)
    : toolbar_(std::move(toolbar)) {}

ToolbarDuplicateItemGuard::~ToolbarDuplicateItemGuard() {
    if (auto toolbar = toolbar_.lock()) {
        toolbar->onWillAddItem = nullptr;
        toolbar->onDidRemoveItem = nullptr;
        toolbar->onWindowDidBecomeKey = nullptr;
    }
}

void ToolbarDuplicateItemGuard::start() {
    std::weak_ptr<ToolbarDuplicateItemGuard> weak = weak_from_this();
    if (auto toolbar = toolbar_.lock()) {
        toolbar->onWillAddItem = [weak](std::shared_ptr<ToolbarItemHandle> item) {
            auto self = weak.lock();
            if (!self) return;
            self->suppressor_.hideKnown(item);
            self->scheduleSweep();
        };
        toolbar->onDidRemoveItem = [weak] {
            if (auto self = weak.lock()) self->scheduleSweep();
        };
        toolbar->onWindowDidBecomeKey = [weak] {
            if (auto self = weak.lock()) self->scheduleSweep();
        };
    }
    for (const double delay : {0.5, 2.0}) {
        MainQueue::shared().postAfter(delay, [weak] {
            if (auto self = weak.lock()) self->scheduleSweep();
        });
    }
}

void ToolbarDuplicateItemGuard::scheduleSweep() {
    if (sweepScheduled_) return;
    sweepScheduled_ = true;
    MainQueue::shared().post([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        self->sweepScheduled_ = false;
        self->sweep();
    });
}

void ToolbarDuplicateItemGuard::sweep() {
    auto toolbar = toolbar_.lock();
    if (!toolbar || !toolbar->hasToolbar()) {
        Log::ui().debug("\U0001F9F0 [toolbarDedup] sweep skipped \u2014 window has no toolbar yet");
        return;
    }
    const auto items = toolbar->items();
    std::vector<std::string> identifiers;
    std::vector<std::string> signatures;
    for (const auto& item : items) {
        identifiers.push_back(item->identifier());
        signatures.push_back(item->signature(8));
    }
    std::set<int> stale;
    for (const int i : staleDuplicateIndices(identifiers, repeatableIdentifiers())) stale.insert(i);
    std::vector<bool> isToggle, isFlexibleSpace;
    for (std::size_t i = 0; i < items.size(); ++i) {
        isToggle.push_back(signatures[i].find(kInspectorToggleTooltipMarker) != std::string::npos);
        isFlexibleSpace.push_back(identifiers[i] == kFlexibleSpaceItem);
    }
    for (const int i : staleToggleIndices(isToggle, isFlexibleSpace)) stale.insert(i);
    for (const int i : staleIsolatedPairIndices(identifiers)) stale.insert(i);

    const auto result = suppressor_.apply(stale, items, repeatableIdentifiers());
    const auto caught = suppressor_.takeSyncReassertions();
    const bool changed =
        !result.hidden.empty() || !result.reasserted.empty() || !result.restored.empty() || !caught.empty();
    if (!changed && loggedBaseline_) return;
    loggedBaseline_ = true;

    auto join = [](const std::vector<std::string>& parts) {
        std::string out;
        for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? " | " : "") + parts[i];
        return out;
    };
    Log::ui().debug([&] {
        std::vector<std::string> entries;
        for (std::size_t i = 0; i < items.size(); ++i) {
            entries.push_back(identifiers[i] + (signatures[i].empty() ? "" : " \U0001F4AC" + signatures[i]));
        }
        return "\U0001F9F0 [toolbarDedup] items: " + join(entries);
    });
    Log::ui().debug([&] {
        std::vector<std::string> entries;
        for (const auto& item : items) entries.push_back(describeVisibility(*item, suppressor_.isTracked(item)));
        return "\U0001F9F0 [toolbarDedup] onscreen: " + join(entries);
    });
    if (changed) {
        Log::ui().info(fmt::format(
            "\U0001F9F0 [toolbarDedup] hid {} duplicate toolbar item(s): {} \u2014 re-hid: {} \u2014 restored: {} "
            "\u2014 caught-before-paint: {}",
            result.hidden.size(), join(result.hidden), join(result.reasserted), join(result.restored), caught.size()));
    }
}

}  // namespace quillmere
