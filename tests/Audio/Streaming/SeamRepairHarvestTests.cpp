#include "Audio/Streaming/MergeText.hpp"
#include "SeamRepairFixtures.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

using SRC = SeamRepairCoordinator;
using Target = SRC::Target;
using Harvest = SRC::Harvest;
const std::string W = "\u2581";
constexpr std::int64_t kBlank = TimestampMerger::blankId;

class SeamHarvest : public ::testing::Test {
protected:
    std::optional<Harvest> harvest(const TokenList& probe, const Target& target, const TokenList& merged,
                                   bool guard = true) {
        return SRC::harvest(probe, target, merged, v.table(), kBlank, 12, guard);
    }
    Target stump(std::int64_t from, std::int64_t to, const TokenList& merged) {
        TokenList kept;
        for (const auto& t : merged)
            if (t.tokenId != kBlank && t.frameIndex >= from && t.frameIndex <= to) kept.push_back(t);
        std::string pieces;
        for (const auto& t : kept) pieces += v.table().at(t.tokenId);
        return {{from, to}, Target::Stump{mergetext::lettersAndNumbers(text::lowercased(pieces)), kept}};
    }
    std::string pieces(const TokenList& tokens) { return v.pieces(tokens); }

    testing::PieceVocabulary v;
    testing::SpokenNumbers numbers;
};

TEST_F(SeamHarvest, StumpIsReplacedByTheWordItWasCutFrom) {
    // 'i' kept over 120...121; the probe reads "it's" over 119...123.
    const auto merged = v.tokens({{W + "so", 100}, {W + "i", 120}, {W + "go", 130}});
    const auto probe = v.tokens({{W + "it", 119}, {"", 121}, {"'s", 123}, {W + "go", 160}});
    auto h = harvest(probe, stump(120, 121, merged), merged);
    ASSERT_TRUE(h);
    const auto& replace = std::get<Harvest::Replace>(h->value);
    EXPECT_EQ(pieces(replace.remove), W + "i|");
    EXPECT_EQ(pieces(replace.tokens), W + "it|_'s|");
    for (const auto& t : replace.tokens) EXPECT_EQ(t.frameIndex, 120);

    // A kept mark after the stump goes to the end of the new tokens when the completion has none.
    const auto withComma = v.tokens({{W + "so", 100}, {W + "i", 120}, {",", 121}, {W + "go", 130}});
    h = harvest(probe, stump(120, 121, withComma), withComma);
    ASSERT_TRUE(h);
    EXPECT_EQ(pieces(std::get<Harvest::Replace>(h->value).tokens), W + "it|_'s|,|");
}

TEST_F(SeamHarvest, StumpTakesTheCommittedHeadOfItsWordOnlyWhenTheCompletionCoversIt) {
    // The committed head 'Net' and the stump 'work' are one word of the probe, read as 'network'.
    const auto merged = v.tokens({{W + "the", 100}, {W + "Net", 118}, {"", 119}, {"work", 120}, {W + "is", 130}});
    const auto target = stump(120, 120, merged);
    auto h = harvest(v.tokens({{W + "network", 119}, {W + "now", 160}}), target, merged);
    ASSERT_TRUE(h);
    auto replace = std::get<Harvest::Replace>(h->value);
    EXPECT_EQ(pieces(replace.remove), W + "Net|work|");
    EXPECT_EQ(pieces(replace.tokens), W + "network|");
    EXPECT_EQ(replace.tokens[0].frameIndex, 118);

    h = harvest(v.tokens({{W + "homework", 119}, {W + "now", 160}}), target, merged);
    ASSERT_TRUE(h);
    replace = std::get<Harvest::Replace>(h->value);
    EXPECT_EQ(pieces(replace.remove), "work|");
    EXPECT_EQ(replace.tokens[0].frameIndex, 120);

    // The probe decoded the very pieces it would replace: nothing to do.
    EXPECT_FALSE(harvest(v.tokens({{W + "Net", 118}, {"work", 120}, {W + "now", 160}}), target, merged));
    EXPECT_FALSE(harvest(v.tokens({{W + "Network", 119}, {W + "now", 160}}), target, merged));
}

TEST_F(SeamHarvest, StumpWithoutCompletionRecordsAnotherReadingAsAMarker) {
    const auto merged = v.tokens({{W + "so", 100}, {W + "ca", 120}, {W + "go", 130}});
    const auto target = stump(120, 121, merged);
    auto h = harvest(v.tokens({{W + "dog", 119}, {"", 120}, {W + "now", 160}}), target, merged);
    ASSERT_TRUE(h);
    EXPECT_EQ(*h, Harvest::marker(120, 121, v.tokens({{W + "dog", 119}})));
    EXPECT_FALSE(harvest(v.tokens({{W + "do", 119}, {W + "now", 160}}), target, merged));   // two letters
    EXPECT_FALSE(harvest(v.tokens({{W + "dog", 150}, {W + "now", 160}}), target, merged));  // at the edge
    EXPECT_FALSE(harvest(v.tokens({{"", 119}}), target, merged));                           // no words
}

TEST_F(SeamHarvest, ValueDisputeSwapsOnlyWhenTheProbeHearsTheAlternative) {
    const auto kept = v.tokens({{W + "twenty", 120}, {W + "five", 121}});
    const auto alt = v.tokens({{W + "twenty", 119}, {W + "nine", 122}});
    const Target target{{120, 122}, Target::ValueDispute{kept, alt, "25", "29"}};
    const auto merged = v.tokens({{W + "about", 110}, {W + "twenty", 120}, {W + "five", 121}, {W + "people", 130}});
    const auto probeReading = [&](std::vector<std::string> words) {
        TokenList probe;
        std::int64_t frame = 118;
        for (const auto& w : words) probe.push_back(v.tokens({{W + w, frame++}})[0]);
        probe.push_back(v.tokens({{W + "later", 170}})[0]);
        return probe;
    };
    auto h = harvest(probeReading({"twenty", "nine"}), target, merged);
    ASSERT_TRUE(h);
    EXPECT_EQ(*h, Harvest::replace(kept, SRC::restamped(alt, 120)));
    EXPECT_FALSE(harvest(probeReading({"twenty", "five"}), target, merged));  // "kept"
    EXPECT_FALSE(harvest(probeReading({"twenty", "nine", "or", "twenty", "five"}), target, merged));
    EXPECT_FALSE(harvest(probeReading({"many"}), target, merged));
    // The target ends within the margin of the probe's last token.
    EXPECT_FALSE(harvest(v.tokens({{W + "twenty", 120}, {W + "nine", 130}}), target, merged));
    EXPECT_FALSE(harvest(v.tokens({{"", 120}, {"", 130}}), target, merged));  // no edge at all
}

TEST_F(SeamHarvest, MarkerGapsKeepTheMarkersInOrder) {
    const auto a = v.tokens({{W + "a", 10}});
    const auto gaps = SRC::markerGaps(
        {Harvest::insert(a), Harvest::marker(10, 14, a), Harvest::replace(a, a), Harvest::marker(30, 31, {})});
    EXPECT_EQ(gaps, (std::vector<AmbiguityGap>{{10, 14, a}, {30, 31, {}}}));
}

class EnergyGapHarvest : public SeamHarvest {
protected:
    // Target 200...215 between the committed '▁we' (190...192) and '▁go' (217...218).
    const Target target{{200, 215}, Target::EnergyGap{}};
    TokenList merged = v.tokens({{W + "we", 190}, {"", 191}, {W + "go", 217}});
    // A probe of the given words at the given frames, ending with a word at 240.
    TokenList probe(std::initializer_list<std::pair<std::string, std::int64_t>> words) {
        TokenList out;
        for (const auto& [piece, frame] : words) out.push_back(v.tokens({{piece, frame}})[0]);
        out.push_back(v.tokens({{W + "end", 240}})[0]);
        return out;
    }
};

TEST_F(EnergyGapHarvest, PlacementCoversWordsTheStreamAlreadyHas) {
    // The best local alignment is 'we' alone: 'really' and 'did' are new and keep their probe frames.
    auto h = harvest(probe({{W + "we", 190}, {W + "rea", 203}, {"lly", 205}, {W + "did", 208}, {W + "go", 217}}),
                     target, merged);
    ASSERT_TRUE(h);
    const auto& insert = std::get<Harvest::Insert>(h->value);
    EXPECT_EQ(pieces(insert.tokens), W + "rea|lly|" + W + "did|");
    EXPECT_EQ(insert.tokens.front().frameIndex, 203);
    // 'we really go' aligns as a whole, bridging the one word between: nothing is new.
    EXPECT_FALSE(harvest(probe({{W + "we", 190}, {W + "really", 203}, {W + "go", 217}}), target, merged));
}

TEST_F(EnergyGapHarvest, WordsThatCannotBeInserted) {
    EXPECT_FALSE(harvest(probe({{W + "re", 205}}), target, merged));                 // nothing over 2 characters
    EXPECT_FALSE(harvest(probe({{W + "really", 196}, {"", 205}}), target, merged));  // starts before the target
    EXPECT_FALSE(harvest(v.tokens({{W + "really", 203}, {W + "end", 214}}), target, merged));  // reaches the edge
    EXPECT_FALSE(harvest(probe({{W + "go", 205}}), target, merged));  // a committed id within the margin
    // With no neighbours at all nothing is placed and the word goes in.
    const auto alone = harvest(probe({{W + "really", 203}}), target, v.tokens({{W + "far", 100}}));
    ASSERT_TRUE(alone);
    EXPECT_TRUE(std::holds_alternative<Harvest::Insert>(alone->value));
    // A short word goes in only beside a longer one.
    const auto both = harvest(probe({{W + "so", 202}, {W + "really", 206}}), target, v.tokens({{W + "far", 100}}));
    ASSERT_TRUE(both);
    EXPECT_EQ(pieces(std::get<Harvest::Insert>(both->value).tokens), W + "so|" + W + "really|");
}

TEST_F(EnergyGapHarvest, HomophoneGuardTurnsNearReadingsIntoMarkers) {
    const auto neighbourAt = [&](const std::string& word) {
        return v.tokens({{W + "we", 190}, {W + word, 212}, {"", 213}, {W + "go", 217}});
    };
    // 'there' against 'their': edit distance 2, different letters: inserted.
    auto h = harvest(probe({{W + "there", 205}}), target, neighbourAt("their"));
    ASSERT_TRUE(h);
    EXPECT_TRUE(std::holds_alternative<Harvest::Insert>(h->value));
    // 'form' against 'from' (an anagram) and 'then' against 'than' (one edit): markers over the neighbour.
    h = harvest(probe({{W + "form", 205}}), target, neighbourAt("from"));
    ASSERT_TRUE(h);
    EXPECT_EQ(*h, Harvest::marker(212, 212, v.tokens({{W + "form", 205}})));
    h = harvest(probe({{W + "then", 205}}), target, neighbourAt("than"));
    ASSERT_TRUE(h);
    EXPECT_TRUE(std::holds_alternative<Harvest::Marker>(h->value));
    h = harvest(probe({{W + "then", 205}}), target, neighbourAt("than"), false);
    ASSERT_TRUE(h);
    EXPECT_TRUE(std::holds_alternative<Harvest::Insert>(h->value));
}

TEST(SeamHomophones, NearHomophones) {
    struct Case {
        const char* a;
        const char* b;
        bool near;
    };
    for (const auto& c : {Case{"cat", "cats", true}, Case{"to", "too", false}, Case{"abc", "abc", false},
                          Case{"there", "their", false}, Case{"form", "from", true}, Case{"then", "than", true},
                          Case{"accept", "except", false}, Case{"listen", "silent", true}})
        EXPECT_EQ(SRC::isNearHomophone(c.a, c.b, 1), c.near) << c.a << " " << c.b;
    EXPECT_TRUE(SRC::isNearHomophone("there", "their", 2));

    const std::vector<SRC::AlnumWordSpan> neighbours{{"cats", {100, 102}}, {"from", {150, 152}}};
    EXPECT_EQ(SRC::homophoneNeighbor("form", {160, 163}, neighbours, 12), neighbours[1]);
    EXPECT_FALSE(SRC::homophoneNeighbor("form", {170, 173}, neighbours, 12));  // beyond the margin
    EXPECT_FALSE(SRC::homophoneNeighbor("dog", {100, 102}, neighbours, 12));
}

}  // namespace
}  // namespace quillmere
