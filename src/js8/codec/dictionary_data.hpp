#pragma once
// The generated dictionary arrays (see tools/js8_dictionary_gen.cpp).
#include <cstdint>

namespace js8::dictionary_data {

struct Group {
    std::uint32_t byte;   // first byte of every text in the group
    std::uint32_t count;  // entries in the group
    std::uint32_t first;  // position of its first entry in list_words
};

extern const char text_pool[];
extern const std::uint32_t text_offsets[];  // 262,145: entry i is pool[offsets[i], offsets[i+1])
extern const std::uint32_t list_words[];    // 262,144 word indices in prefix-search order
extern const Group groups[];
extern const std::uint32_t group_count;

}  // namespace js8::dictionary_data
