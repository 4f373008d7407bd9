#include "Core/Text.hpp"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <string_view>

namespace quillmere {
namespace {

namespace t = text;

// Text longer than 2 GiB, backed by untouched anonymous pages (NUL bytes, valid UTF-8) so it
// costs almost no memory; only its last page is written.
class HugeText {
public:
    static constexpr std::size_t size = (std::size_t{1} << 31) + 4096;

    HugeText() {
        void* mapped =
            ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (mapped != MAP_FAILED) bytes_ = static_cast<char*>(mapped);
    }
    ~HugeText() {
        if (bytes_) ::munmap(bytes_, size);
    }
    HugeText(const HugeText&) = delete;
    HugeText& operator=(const HugeText&) = delete;

    bool ok() const { return bytes_ != nullptr; }
    char* data() { return bytes_; }
    std::string_view view() const { return {bytes_, size}; }

private:
    char* bytes_ = nullptr;
};

TEST(TextSizeLimitTest, ScalarsPastTwoGibibytesDecode) {
    HugeText huge;
    ASSERT_TRUE(huge.ok());
    std::memcpy(huge.data() + HugeText::size - 2, "\xC3\xA9", 2);
    EXPECT_EQ(t::lastScalar(huge.view()), U'\u00E9');
    EXPECT_TRUE(t::isValidUtf8(huge.view()));

    huge.data()[HugeText::size - 3] = '\xFF';
    EXPECT_FALSE(t::isValidUtf8(huge.view()));
}

TEST(TextSizeLimitTest, CharacterBreaksPastTwoGibibytesAreRefusedClearly) {
    HugeText huge;
    ASSERT_TRUE(huge.ok());
    std::memcpy(huge.data() + HugeText::size - 2, "\xC3\xA9", 2);
    EXPECT_THROW(t::characterCount(huge.view()), std::runtime_error);
    EXPECT_THROW(t::localizedCaseInsensitiveCompare(huge.view(), "a", "en"), std::runtime_error);
    EXPECT_THROW(t::localizedCaseInsensitiveCompare("a", huge.view(), "en"), std::runtime_error);
}

}  // namespace
}  // namespace quillmere
