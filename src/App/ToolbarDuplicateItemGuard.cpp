#include "App/ToolbarDuplicateItemGuard.hpp"

#include "Core/Uuid.hpp"

#include <algorithm>
#include <cstdlib>
#include <map>

namespace quillmere {

namespace ToolbarDuplicateItemGuard {

const std::set<std::string>& repeatableIdentifiers() {
    static const std::set<std::string> ids = {kSpaceItem, kFlexibleSpaceItem};
    return ids;
}

bool isEnabled() {
    const char* value = std::getenv("QUILLMERE_TOOLBAR_DEDUP");
    return !(value && std::string(value) == "0");
}

std::vector<int> staleDuplicateIndices(const std::vector<std::string>& identifiers,
                                       const std::set<std::string>& repeatable) {
    std::map<std::string, int> last;
    for (int i = 0; i < static_cast<int>(identifiers.size()); ++i) last[identifiers[i]] = i;
    std::vector<int> stale;
    for (int i = 0; i < static_cast<int>(identifiers.size()); ++i) {
        if (!repeatable.contains(identifiers[i]) && last[identifiers[i]] != i) stale.push_back(i);
    }
    return stale;
}

std::vector<int> staleToggleIndices(const std::vector<bool>& isToggle, const std::vector<bool>& isFlexibleSpace) {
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

std::vector<int> staleIsolatedPairIndices(const std::vector<std::string>& identifiers) {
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

}  // namespace ToolbarDuplicateItemGuard

ToolbarDuplicateItemSuppressor::Result ToolbarDuplicateItemSuppressor::apply(
    const std::set<int>& staleIndices, const std::vector<std::shared_ptr<ToolbarItemHandle>>& items,
    const std::set<std::string>& repeatable) {
    Result result;
    std::vector<std::shared_ptr<ToolbarItemHandle>> hideList;
    for (const int i : staleIndices) {
        if (i < 0 || i >= static_cast<int>(items.size())) continue;
        if (repeatable.contains(items[i]->identifier())) continue;
        hideList.push_back(items[i]);
    }
    auto tracked = [this](const std::shared_ptr<ToolbarItemHandle>& item) {
        return std::any_of(hiddenItems_.begin(), hiddenItems_.end(),
                           [&](const std::weak_ptr<ToolbarItemHandle>& w) { return w.lock() == item; });
    };
    for (const auto& item : hideList) {
        const bool wasTracked = tracked(item);
        if (!item->isHidden()) {
            (wasTracked ? result.reasserted : result.hidden).push_back(item->identifier());
            item->setHidden(true);
        }
        if (!wasTracked) hiddenItems_.push_back(item);
        hiddenIdentifiers_.insert(item->identifier());
    }
    std::vector<std::weak_ptr<ToolbarItemHandle>> keep;
    for (const auto& weak : hiddenItems_) {
        const auto item = weak.lock();
        if (!item) continue;  // left the toolbar
        if (std::find(hideList.begin(), hideList.end(), item) != hideList.end()) {
            keep.push_back(weak);
            continue;
        }
        hiddenIdentifiers_.erase(item->identifier());
        item->setHidden(false);
        result.restored.push_back(item->identifier());
    }
    hiddenItems_ = std::move(keep);
    return result;
}

}  // namespace quillmere
