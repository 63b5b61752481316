/*
 * Turns text into bit codewords and back by way of numbered dictionary words. To pack,
 * dictionary_compress splits text at blanks and repeatedly takes off a leading word found by
 * dictionary_lookup, which puts a mutex-guarded cache in front of the linear search in
 * dictionary_find; dictionary_codeword then writes the word's number as digits.
 * dictionary_decompress reads the digits back into numbers and fetches each text through
 * dictionary_word. The generated arrays are only read, so the cache is the one piece of shared
 * state that changes.
 */
#include "js8/codec/dictionary.hpp"

#include <mutex>
#include <unordered_map>

#include "js8/codec/dictionary_data.hpp"
#include "js8/codec/varicode.hpp"

namespace js8 {

namespace data = dictionary_data;

namespace {

std::mutex cache_mutex;
std::unordered_map<std::string, std::uint32_t>& cache() {
    static std::unordered_map<std::string, std::uint32_t> map;
    return map;
}

}  // namespace

std::string_view dictionary_word(std::uint32_t index) {
    if (index >= dictionary_size) return {};
    const std::uint32_t a = data::text_offsets[index], b = data::text_offsets[index + 1];
    return std::string_view(data::text_pool + a, b - a);
}

std::uint32_t dictionary_list_word(std::uint32_t position) {
    return position < dictionary_size ? data::list_words[position] : 0;
}

std::vector<DictionaryGroup> dictionary_groups() {
    std::vector<DictionaryGroup> g;
    for (std::uint32_t i = 0; i < data::group_count; ++i)
        g.push_back({static_cast<unsigned char>(data::groups[i].byte), data::groups[i].count, data::groups[i].first});
    return g;
}

std::uint32_t dictionary_find(std::string_view text, bool& found) {
    found = false;
    if (text.empty()) return 0;
    const auto first = static_cast<unsigned char>(text[0]);
    for (std::uint32_t g = 0; g < data::group_count; ++g) {
        const auto& group = data::groups[g];
        if (group.byte != first) continue;
        // A group of one is accepted on its first byte alone, so this shortcut relies on such an
        // entry being a one-byte text.
        if (group.count == 1) {
            found = true;
            return data::list_words[group.first];
        }
        // The first entry that is a prefix of the text wins, not the longest one, so the order of
        // list_words decides which word is taken.
        for (std::uint32_t k = 0; k < group.count; ++k) {
            const std::uint32_t index = data::list_words[group.first + k];
            const std::string_view word = dictionary_word(index);
            if (word.size() <= text.size() && text.substr(0, word.size()) == word) {
                found = true;
                return index;
            }
        }
        return 0;
    }
    return 0;
}

// The lock is released during the search, so two threads may search the same text at once; emplace
// then leaves the first stored entry in place. Only hits are cached, and a text without a match is
// searched again each time.
std::uint32_t dictionary_lookup(const std::string& text, bool& found) {
    {
        std::lock_guard lock(cache_mutex);
        const auto it = cache().find(text);
        if (it != cache().end()) {
            found = true;
            return it->second;
        }
    }
    const std::uint32_t index = dictionary_find(text, found);
    if (found) {
        std::lock_guard lock(cache_mutex);
        // Keys are whole remaining texts, so a long run of distinct messages would grow
        // the map without end; a full map starts afresh instead.
        if (cache().size() >= dictionary_cache_limit) cache().clear();
        cache().emplace(text, index);
    }
    return index;
}

std::size_t dictionary_cache_size() {
    std::lock_guard lock(cache_mutex);
    return cache().size();
}

// A prefix as long as the whole text must be the text itself. The index is written even when the
// result is false, and may then belong to a shorter word.
bool dictionary_exists(const std::string& text, std::uint32_t& index) {
    bool found = false;
    index = dictionary_lookup(text, found);
    return found && dictionary_word(index).size() == text.size();
}

// The last digit is a stopper below s with the blank bit behind it; the digits put in front are s
// or more. With s = 7 and c = 9, index 100 gives stopper 2 and x = 14, then continuers 7 + 4 = 11
// and 7 + 0 = 7, so the digits read 7, 11, 2.
BitVector dictionary_codeword(std::uint32_t index, bool blank_follows, int b, int s, int c) {
    BitVector bits = int_to_bits(((index % s) << 1) | (blank_follows ? 1 : 0), b + 1);
    std::uint32_t x = index / s;
    while (x > 0) {
        x -= 1;
        bits = append_bits(int_to_bits(s + (x % c), b), bits);
        x /= c;
    }
    return bits;
}

std::vector<DictionaryCodeword> dictionary_compress(const std::string& text) {
    std::vector<std::string> words;
    std::size_t start = 0;
    while (true) {
        const auto blank = text.find(' ', start);
        words.push_back(text.substr(start, blank == std::string::npos ? std::string::npos : blank - start));
        if (blank == std::string::npos) break;
        start = blank + 1;
    }
    std::vector<DictionaryCodeword> out;
    for (std::size_t w = 0; w < words.size(); ++w) {
        const bool last = w + 1 == words.size();
        std::string word = words[w];
        bool blank_word = false;
        // An empty word comes from a leading or doubled blank and is coded as a blank of its own.
        // "A  B" becomes "A" with its blank bit set, then " ", then "B".
        if (word.empty() && !last) {
            word.assign(1, ' ');
            blank_word = true;
        }
        while (!word.empty()) {
            bool found = false;
            const std::uint32_t index = dictionary_lookup(word, found);
            if (!found) break;
            word.erase(0, dictionary_word(index).size());
            const bool blank_follows = word.empty() && !last && !blank_word;
            out.push_back({dictionary_codeword(index, blank_follows, 4, 7, 9),
                           static_cast<std::uint32_t>(dictionary_word(index).size()) + (blank_follows ? 1 : 0)});
        }
    }
    return out;
}

std::string dictionary_decompress(const BitVector& bits) {
    struct Digit {
        unsigned value;
        bool blank;
    };
    std::vector<Digit> digits;
    std::size_t pos = 0;
    while (pos + 4 <= bits.size()) {
        const auto v = static_cast<unsigned>(bits_to_int(bits, pos, pos + 4));
        if (v < 7) {
            const bool blank = pos + 4 < bits.size() && bits[pos + 4];
            digits.push_back({v, blank});
            pos += 5;
        } else {
            digits.push_back({v, false});
            pos += 4;
        }
    }
    // Entry k is the first index that has k continuers: base[k + 1] = base[k] + 7 * 9^k. Digits 7,
    // 11, 2 give k = 2 and l = 4, so the index is 4 * 7 + 2 + 70 = 100.
    static constexpr std::uint64_t base[8] = {0, 7, 70, 637, 5740, 51667, 465010, 4185097};
    std::string out;
    std::size_t i = 0;
    while (i < digits.size()) {
        std::size_t k = 0;
        std::uint64_t l = 0;
        while (i < digits.size() && digits[i].value >= 7) {
            if (k < 8) l = l * 9 + (digits[i].value - 7);
            ++k;
            ++i;
        }
        if (i == digits.size()) break;  // continuers without a stopper
        if (k >= 8) break;
        const std::uint64_t index = l * 7 + digits[i].value + base[k];
        if (index >= dictionary_size) break;
        out += dictionary_word(static_cast<std::uint32_t>(index));
        if (digits[i].blank) out += ' ';
        ++i;
    }
    return out;
}

}  // namespace js8
