#include "Views/Shared/OverlayFontManager.hpp"

#include "Platform/Preferences/PreferenceStore.hpp"
#include "support/TempDirFixture.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

class OverlayFontManagerTest : public ::testing::Test {
protected:
    quillmere::testing::TempDir dir;
    PreferenceStore store{dir / "app.quillmere.json"};
};

TEST_F(OverlayFontManagerTest, StartingSizeFromStoredLegacyOrDefault) {
    struct Case {
        std::optional<PreferenceStore::Value> current, legacy;
        double expected;
        std::optional<std::int64_t> storedAfter;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, 18, std::nullopt},
        {std::nullopt, 15, 15, 15},              // legacy integer moves over
        {std::nullopt, "15", 18, std::nullopt},  // legacy text is not an integer
        {20, 14, 20, 20},                        // current value wins; legacy untouched
        {0, std::nullopt, 18, 0},                // not positive: the default
    };
    for (const auto& c : cases) {
        store.removeObject("overlayFontSize");
        store.removeObject("geminiFontSize");
        if (c.current) store.set("overlayFontSize", *c.current);
        if (c.legacy) store.set("geminiFontSize", *c.legacy);
        OverlayFontManager fonts(store);
        EXPECT_EQ(fonts.fontSize(), c.expected);
        if (c.storedAfter) {
            EXPECT_EQ(store.integerForKey("overlayFontSize"), *c.storedAfter);
        } else {
            EXPECT_FALSE(store.hasStoredValue("overlayFontSize"));
        }
    }
}

TEST_F(OverlayFontManagerTest, AdjustClampsStoresIntegersAndNotifiesOnlyOnChange) {
    OverlayFontManager fonts(store);
    std::vector<double> seen;
    auto connection = fonts.fontSizeChanged.connect([&](double size) { seen.push_back(size); });
    for (int i = 0; i < 10; ++i) fonts.adjust(1.0);
    EXPECT_EQ(fonts.fontSize(), 24);
    EXPECT_EQ(store.integerForKey("overlayFontSize"), 24);
    EXPECT_TRUE(store.object("overlayFontSize")->is_number_integer());
    EXPECT_EQ(seen, (std::vector<double>{19, 20, 21, 22, 23, 24}));
    for (int i = 0; i < 20; ++i) fonts.adjust(-1.0);
    EXPECT_EQ(fonts.fontSize(), 11);
    EXPECT_EQ(store.integerForKey("overlayFontSize"), 11);
}

}  // namespace
}  // namespace quillmere
