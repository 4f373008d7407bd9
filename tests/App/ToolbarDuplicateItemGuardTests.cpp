#include "App/ToolbarDuplicateItemGuard.hpp"

#include "Core/Uuid.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

namespace G = ToolbarDuplicateItemGuard;

TEST(ToolbarDuplicateItemGuard, StaleRules) {
    const std::string flex = G::kFlexibleSpaceItem;
    EXPECT_EQ(G::staleDuplicateIndices({"A", "B", "A", "C", "A"}, G::repeatableIdentifiers()), (std::vector<int>{0, 2}));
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

}  // namespace
}  // namespace quillmere
