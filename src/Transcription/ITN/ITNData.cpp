#include "Transcription/ITN/ITNData.hpp"

#include "Audio/Streaming/MergeNeighbours.hpp"

namespace quillmere {

const std::set<std::string>& ITNData::allNumberWords() { return MergeNeighbours::allNumberWords(); }

const std::map<std::string, std::int64_t>& ITNData::ordinals() {
    static const std::map<std::string, std::int64_t> table{
        {"first", 1},      {"second", 2},       {"third", 3},       {"fourth", 4},      {"fifth", 5},
        {"sixth", 6},      {"seventh", 7},      {"eighth", 8},      {"ninth", 9},       {"tenth", 10},
        {"eleventh", 11},  {"twelfth", 12},     {"thirteenth", 13}, {"fourteenth", 14}, {"fifteenth", 15},
        {"sixteenth", 16}, {"seventeenth", 17}, {"eighteenth", 18}, {"nineteenth", 19}};
    return table;
}

const std::map<std::string, std::int64_t>& ITNData::ordinalTies() {
    static const std::map<std::string, std::int64_t> table{{"twentieth", 20}, {"thirtieth", 30}, {"fortieth", 40},
                                                           {"fiftieth", 50},  {"sixtieth", 60},  {"seventieth", 70},
                                                           {"eightieth", 80}, {"ninetieth", 90}};
    return table;
}

const std::map<std::string, std::int64_t>& ITNData::ordinalScales() {
    static const std::map<std::string, std::int64_t> table{
        {"hundredth", 100}, {"thousandth", 1000}, {"millionth", 1000000}, {"billionth", 1000000000}};
    return table;
}

}  // namespace quillmere
