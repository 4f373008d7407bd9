#include "Sonwright/Convert/SentencePieceVocabulary.hpp"

#include "Sonwright/Convert/ConversionError.hpp"

#include <optional>

namespace sonwright::convert {

namespace {

// Protobuf's wire format, as much as a SentencePiece model needs.
class WireReader {
public:
    WireReader(std::span<const std::uint8_t> bytes, const std::string& label) : bytes_(bytes), label_(label) {}

    bool atEnd() const noexcept { return at_ == bytes_.size(); }

    std::uint64_t varint() {
        std::uint64_t value = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (atEnd()) broken();
            const std::uint8_t b = bytes_[at_++];
            value |= static_cast<std::uint64_t>(b & 0x7f) << shift;
            if (!(b & 0x80)) return value;
        }
        broken();
    }
    std::span<const std::uint8_t> bytes(std::uint64_t n) {
        if (n > bytes_.size() - at_) broken();
        const auto out = bytes_.subspan(at_, static_cast<std::size_t>(n));
        at_ += static_cast<std::size_t>(n);
        return out;
    }
    void skip(std::uint64_t wireType) {
        switch (wireType) {
        case 0:
            varint();
            break;
        case 1:
            bytes(8);
            break;
        case 2:
            bytes(varint());
            break;
        case 5:
            bytes(4);
            break;
        default:
            broken();
        }
    }
    [[noreturn]] void broken() const {
        throw ConversionError(ConversionError::Kind::invalidTokenizer,
                              "The tokenizer " + label_ + " is not a readable SentencePiece model");
    }

private:
    std::span<const std::uint8_t> bytes_;
    const std::string& label_;
    std::size_t at_ = 0;
};

}  // namespace

std::vector<std::string> readSentencePieces(std::span<const std::uint8_t> model, const std::string& label) {
    constexpr std::uint64_t kPieces = 1, kPieceText = 1;
    std::vector<std::string> pieces;
    WireReader reader(model, label);
    while (!reader.atEnd()) {
        const std::uint64_t tag = reader.varint();
        if ((tag >> 3) != kPieces || (tag & 7) != 2) {
            reader.skip(tag & 7);
            continue;
        }
        WireReader entry(reader.bytes(reader.varint()), label);
        std::optional<std::string> text;
        while (!entry.atEnd()) {
            const std::uint64_t field = entry.varint();
            if ((field >> 3) == kPieceText && (field & 7) == 2) {
                const auto b = entry.bytes(entry.varint());
                text.emplace(reinterpret_cast<const char*>(b.data()), b.size());
            } else {
                entry.skip(field & 7);
            }
        }
        if (!text) entry.broken();
        pieces.push_back(std::move(*text));
    }
    if (pieces.empty()) reader.broken();
    return pieces;
}

}  // namespace sonwright::convert
