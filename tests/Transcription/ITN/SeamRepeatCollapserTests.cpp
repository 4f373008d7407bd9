#include "Audio/ScopedTunables.hpp"
#include "Audio/Streaming/MergeNeighbours.hpp"
#include "Transcription/ITN/SeamRepeatCollapser.hpp"

#include <gtest/gtest.h>

namespace quillmere {
namespace {

std::string collapse(std::string_view text) { return SeamRepeatCollapser::collapseLowercaseSeamRepeat(text); }

TEST(SeamRepeatCollapser, FoldsALowercaseRepeatAcrossASentenceEnd) {
    struct Case {
        const char* in;
        const char* out;
    };
    for (const auto& c :
         {Case{"we need to. to go", "we need to go"}, Case{"to. to, then", "to, then"}, Case{"The. the", "The"},
          Case{"word. word. word", "word. word"}, Case{"is it? it is", "is it is"}, Case{"to.  to", "to"},
          Case{"Don't. don't", "Don't"},
          // What stays.
          Case{"The. The", "The. The"}, Case{"a. a", "a. a"}, Case{"I. i", "I. i"}, Case{"e.g. e.g.", "e.g. e.g."},
          Case{"iphone. iPhone", "iphone. iPhone"}, Case{"go. Go", "go. Go"}, Case{"one. one", "one. one"},
          Case{"first. first", "first. first"}, Case{"twentieth. twentieth", "twentieth. twentieth"},
          Case{"oh. oh", "oh. oh"}, Case{"um. um", "um. um"}, Case{"to.to", "to.to"}, Case{"to. two", "to. two"},
          Case{"2020. 2020", "2020. 2020"}, Case{"", ""}})
        EXPECT_EQ(collapse(c.in), c.out) << c.in;
}

TEST(SeamRepeatCollapser, LeavesAPairThatOpensASpokenValue) {
    // A normalizer that writes "quarter past" as a time: a repeated "quarter" that starts one stays.
    MergeNeighbours n;
    n.normalizeNumbers = [](std::string_view text, bool) {
        std::string s(text);
        const auto at = s.find("quarter past");
        return at == std::string::npos ? s : s.replace(at, 12, ":15 past");
    };
    MergeNeighbours::install(std::move(n));
    EXPECT_EQ(collapse("a quarter. quarter past two"), "a quarter. quarter past two");
    EXPECT_EQ(collapse("a quarter. quarter of it"), "a quarter of it");
    MergeNeighbours::install(MergeNeighbours::standIns());
}

TEST(SeamRepeatCollapser, SwitchedOffOnlyByZero) {
    {
        testing::ScopedTunables off{{"QUILLMERE_SEAM_REPEAT_COLLAPSE", "0"}};
        EXPECT_EQ(collapse("we need to. to go"), "we need to. to go");
    }
    testing::ScopedTunables on{{"QUILLMERE_SEAM_REPEAT_COLLAPSE", "false"}};
    EXPECT_EQ(collapse("we need to. to go"), "we need to go");
}

}  // namespace
}  // namespace quillmere
