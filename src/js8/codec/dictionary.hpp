#pragma once
// The dictionary text codec of JS8 data frames: an (s,c)-dense code over 4-bit digits
// with 7 stoppers and 9 continuers, and a blank-follows bit after every word.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "js8/codec/tables.hpp"

namespace js8 {

inline constexpr std::uint32_t dictionary_size = 262144;

struct DictionaryCodeword {
    BitVector bits;
    std::uint32_t characters = 0;
};

// Text of a word index (empty for an index outside the table).
std::string_view dictionary_word(std::uint32_t index);

std::uint32_t dictionary_find(std::string_view text, bool& found);
std::uint32_t dictionary_lookup(const std::string& text, bool& found);
bool dictionary_exists(const std::string& text, std::uint32_t& index);
BitVector dictionary_codeword(std::uint32_t index, bool blank_follows, int digit_width, int stoppers, int continuers);
std::vector<DictionaryCodeword> dictionary_compress(const std::string& text);
std::string dictionary_decompress(const BitVector& bits);

// The first-byte index as the prefix search sees it.
struct DictionaryGroup {
    unsigned char byte;
    std::uint32_t count;
    std::uint32_t first;
};
std::vector<DictionaryGroup> dictionary_groups();
// Word index at a position of the prefix-search list.
std::uint32_t dictionary_list_word(std::uint32_t position);

// Entries the lookup cache holds at most; beyond that it starts afresh.
inline constexpr std::size_t dictionary_cache_limit = 4096;
std::size_t dictionary_cache_size();

}  // namespace js8
