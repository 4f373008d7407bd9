#include "App/ToolbarDuplicateItemGuard.hpp"

#include "Core/MainQueue.hpp"
#include "Core/Uuid.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using G = ToolbarDuplicateItemGuard;

TEST(ToolbarDuplicateItemGuard, StaleRules) {
    const std::string flex = G::kFlexibleSpaceItem;
    EXPECT_EQ(G::staleDuplicateIndices({"A", "B", "A", "C", "A"}, G::repeatableIdentifiers()),
              (std::vector<int>{0, 2}));
    EXPECT_TRUE(G::staleDuplicateIndices({flex, flex, "A"}, G::repeatableIdentifiers()).empty());

    EXPECT_EQ(G::staleToggleIndices({false, true, false, true}, {true, false, false, false}), (std::vector<int>{1, 0}));
    EXPECT_TRUE(G::staleToggleIndices({false, true}, {true, false}).empty());

    const auto u1 = Uuid::random().string(), u2 = Uuid::random().string();
    EXPECT_EQ(G::staleIsolatedPairIndices({flex, u1, flex, u2}), (std::vector<int>{0, 1}));
    EXPECT_TRUE(G::staleIsolatedPairIndices({u1, flex, u2}).empty()) << "a single pair";
    EXPECT_TRUE(G::staleIsolatedPairIndices({flex, u1, "A", flex, u2}).empty()) << "followed by another item";
}

TEST(ToolbarDuplicateItemGuard, SwitchedOffOnlyByZero) {
    for (const auto& [value, enabled] : std::vector<std::pair<std::optional<std::string>, bool>>{
             {std::nullopt, true}, {"0", false}, {"false", true}, {"1", true}}) {
        quillmere::testing::ScopedEnv env("QUILLMERE_TOOLBAR_DEDUP", value);
        EXPECT_EQ(G::isEnabled(), enabled) << value.value_or("(unset)");
    }
}

struct Item : ToolbarItemHandle {
    std::string id;
    bool hidden = false;
    explicit Item(std::string i) : id(std::move(i)) {}
    std::string identifier() const override { return id; }
    bool isHidden() const override { return hidden; }
    void setHidden(bool h) override { hidden = h; }
};

TEST(ToolbarDuplicateItemSuppressor, HidesRehidesAndRestores) {
    auto a1 = std::make_shared<Item>("A"), flex = std::make_shared<Item>(G::kFlexibleSpaceItem),
         a2 = std::make_shared<Item>("A");
    std::vector<std::shared_ptr<ToolbarItemHandle>> items = {a1, flex, a2};
    ToolbarDuplicateItemSuppressor suppressor;

    auto r = suppressor.apply({0, 1, 9}, items, G::repeatableIdentifiers());
    EXPECT_EQ(r.hidden, std::vector<std::string>{"A"});
    EXPECT_TRUE(a1->hidden);
    EXPECT_FALSE(flex->hidden) << "spaces are never hidden";

    a1->hidden = false;  // something showed it again
    r = suppressor.apply({0}, items, G::repeatableIdentifiers());
    EXPECT_EQ(r.reasserted, std::vector<std::string>{"A"});
    EXPECT_TRUE(r.hidden.empty());

    r = suppressor.apply({}, items, G::repeatableIdentifiers());  // its twin is gone
    EXPECT_EQ(r.restored, std::vector<std::string>{"A"});
    EXPECT_FALSE(a1->hidden);
    EXPECT_TRUE(suppressor.hiddenIdentifiers().empty());
}

// An item that tells its watcher about every change, as a toolbar item's observation does.
struct WatchedItem : ToolbarItemHandle {
    std::string id, tip;
    bool hidden = false;
    WatchedItem(std::string i, std::string t = {}) : id(std::move(i)), tip(std::move(t)) {}
    std::string identifier() const override { return id; }
    bool isHidden() const override { return hidden; }
    void setHidden(bool h) override {
        hidden = h;
        if (onHiddenChanged) onHiddenChanged(h);
    }
    std::string signature(int) const override { return tip; }
};

struct FakeToolbar : GuardedToolbar {
    std::vector<std::shared_ptr<ToolbarItemHandle>> list;
    bool present = true;
    bool hasToolbar() const override { return present; }
    std::vector<std::shared_ptr<ToolbarItemHandle>> items() const override { return list; }
    void add(std::shared_ptr<ToolbarItemHandle> item) {
        if (onWillAddItem) onWillAddItem(item);
        list.push_back(std::move(item));
    }
};

TEST(ToolbarDuplicateItemGuard, KeepsStaleCopiesHiddenUntilTheirTwinLeaves) {
    auto toolbar = std::make_shared<FakeToolbar>();
    auto a1 = std::make_shared<WatchedItem>("A"), b = std::make_shared<WatchedItem>("B"),
         a2 = std::make_shared<WatchedItem>("A");
    toolbar->list = {a1, b, a2};
    auto guard = G::create(toolbar);
    toolbar->onWindowDidBecomeKey();
    toolbar->onWindowDidBecomeKey();  // one sweep per turn
    MainQueue::shared().drain();
    EXPECT_TRUE(a1->hidden);
    EXPECT_FALSE(a2->hidden);

    // Shown again by someone else: hidden again within the same change.
    a1->setHidden(false);
    EXPECT_TRUE(a1->hidden);

    // A new copy of a suppressed identifier is hidden as it is added.
    auto a3 = std::make_shared<WatchedItem>("A");
    toolbar->add(a3);
    EXPECT_TRUE(a3->hidden);
    MainQueue::shared().drain();
    EXPECT_TRUE(a1->hidden);
    EXPECT_TRUE(a2->hidden) << "the last copy is the live one now";
    EXPECT_FALSE(a3->hidden);

    // Its twins gone, the last copy standing is shown again and no longer watched.
    toolbar->list = {b, a2};
    toolbar->onDidRemoveItem();
    MainQueue::shared().drain();
    EXPECT_FALSE(a2->hidden);
    EXPECT_TRUE(guard->suppressor().hiddenIdentifiers().empty());
    a2->setHidden(false);
    EXPECT_FALSE(a2->hidden);
}

TEST(ToolbarDuplicateItemGuard, SecondInspectorToggleIsHiddenButNeverItsFlexibleSpace) {
    auto toolbar = std::make_shared<FakeToolbar>();
    const std::string marker = G::kInspectorToggleTooltipMarker;
    auto flex = std::make_shared<WatchedItem>(G::kFlexibleSpaceItem);
    auto oldToggle = std::make_shared<WatchedItem>(Uuid::random().string(), "Show " + marker);
    auto toggle = std::make_shared<WatchedItem>("inspector", "Hide " + marker);
    toolbar->list = {flex, oldToggle, std::make_shared<WatchedItem>("X"), toggle};
    auto guard = G::create(toolbar);
    guard->sweep();
    EXPECT_FALSE(flex->hidden);
    EXPECT_TRUE(oldToggle->hidden);
    EXPECT_FALSE(toggle->hidden);
    EXPECT_EQ(G::describeVisibility(*oldToggle, true).substr(8), " [hidden invis noview]");
}

}  // namespace
}  // namespace quillmere
