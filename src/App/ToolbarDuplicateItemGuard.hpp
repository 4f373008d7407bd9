#pragma once

#include <memory>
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
};

// Finds stale copies in the meetings window's toolbar (a doubled identifier, a second inspector
// toggle, a second isolated item between flexible spaces). It only decides; the suppressor hides.
namespace ToolbarDuplicateItemGuard {

inline constexpr const char* kSpaceItem = "NSToolbarSpaceItem";
inline constexpr const char* kFlexibleSpaceItem = "NSToolbarFlexibleSpaceItem";
inline constexpr const char* kInspectorToggleTooltipMarker = "Transcript (\u2325\u2318I)";

const std::set<std::string>& repeatableIdentifiers();
// On unless QUILLMERE_TOOLBAR_DEDUP is exactly "0"; read on every use.
bool isEnabled();

std::vector<int> staleDuplicateIndices(const std::vector<std::string>& identifiers,
                                       const std::set<std::string>& repeatable);
std::vector<int> staleToggleIndices(const std::vector<bool>& isToggle, const std::vector<bool>& isFlexibleSpace);
std::vector<int> staleIsolatedPairIndices(const std::vector<std::string>& identifiers);

}  // namespace ToolbarDuplicateItemGuard

// Hides stale items (never removes them), remembers them, and shows them again once they are
// no longer stale.
class ToolbarDuplicateItemSuppressor {
public:
    struct Result {
        std::vector<std::string> hidden, reasserted, restored;
    };
    Result apply(const std::set<int>& staleIndices, const std::vector<std::shared_ptr<ToolbarItemHandle>>& items,
                 const std::set<std::string>& repeatable);
    const std::set<std::string>& hiddenIdentifiers() const { return hiddenIdentifiers_; }

private:
    std::vector<std::weak_ptr<ToolbarItemHandle>> hiddenItems_;
    std::set<std::string> hiddenIdentifiers_;
};

}  // namespace quillmere
