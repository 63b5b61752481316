#pragma once
// A hash table from short texts (message texts, calls) to small values, for the decode
// log's hundreds of thousands of distinct messages: open addressing, each slot one cache
// line holding the text itself (longer texts are kept beside it), so a look-up touches
// one line of memory. Texts are copied in; nothing is ever removed but by clear().
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

namespace stats {

inline std::uint64_t text_hash(std::string_view text) {
    std::uint64_t h = 0x9E3779B97F4A7C15ull ^ text.size();
    const char* p = text.data();
    std::size_t n = text.size();
    while (n >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        h = (h ^ w) * 0xBF58476D1CE4E5B9ull;
        h ^= h >> 29;
        p += 8;
        n -= 8;
    }
    if (n) {
        std::uint64_t w = 0;
        std::memcpy(&w, p, n);
        h = (h ^ w) * 0x94D049BB133111EBull;
    }
    h ^= h >> 31;
    h *= 0xD6E8FEB86659FD93ull;
    return h ^ (h >> 32);
}

template <typename Value, std::size_t SlotBytes = 64>
class TextTable {
    static constexpr std::size_t head = 8 + sizeof(Value);
    static_assert(SlotBytes >= head + sizeof(const char*), "slot too small");
    static constexpr std::size_t inline_bytes = SlotBytes - head;

    struct alignas(SlotBytes >= 64 ? 64 : SlotBytes) Slot {
        std::uint32_t tag;   // 0: empty
        std::uint32_t size;  // of the text
        Value value;
        char text[inline_bytes];  // the text, or a pointer to it when it does not fit
    };

  public:
    std::size_t size() const { return used; }
    bool empty() const { return used == 0; }

    void clear() {
        slots.reset();
        capacity = 0;
        used = 0;
        long_texts.clear();
    }

    // The value of a text, or null.
    Value* find(std::string_view text) { return find(text, text_hash(text)); }
    // The same with the text's hash (text_hash) worked out before, perhaps on another thread.
    Value* find(std::string_view text, std::uint64_t h) {
        if (!capacity) return nullptr;
        const std::uint32_t tag = tag_of(h);
        for (std::size_t i = h & (capacity - 1);; i = (i + 1) & (capacity - 1)) {
            Slot& s = slots[i];
            if (s.tag == 0) return nullptr;
            if (s.tag == tag && s.size == text.size() && text_of(s) == text) return &s.value;
        }
    }

    // Brings the slot of a text of hash h towards the processor before it is looked up.
    void prefetch(std::uint64_t h) const {
        if (capacity) __builtin_prefetch(&slots[h & (capacity - 1)]);
    }

    // Adds a text that is not in the table; returns its value.
    Value& insert(std::string_view text, const Value& value) {
        return insert(text, value, text_hash(text));
    }
    Value& insert(std::string_view text, const Value& value, std::uint64_t h) {
        if ((used + 1) * 10 > capacity * 7) grow();
        Slot& s = free_slot(h);
        s.tag = tag_of(h);
        s.size = static_cast<std::uint32_t>(text.size());
        s.value = value;
        if (text.size() <= inline_bytes) {
            std::memcpy(s.text, text.data(), text.size());
        } else {
            long_texts.emplace_back(new char[text.size()]);
            std::memcpy(long_texts.back().get(), text.data(), text.size());
            const char* at = long_texts.back().get();
            std::memcpy(s.text, &at, sizeof at);
        }
        ++used;
        return s.value;
    }

    template <typename Each>
    void for_each(Each&& each) {
        for (std::size_t i = 0; i < capacity; ++i)
            if (slots[i].tag) each(text_of(slots[i]), slots[i].value);
    }

  private:
    std::unique_ptr<Slot[]> slots;
    std::size_t capacity = 0;  // a power of two, or 0
    std::size_t used = 0;
    std::vector<std::unique_ptr<char[]>> long_texts;

    static std::uint32_t tag_of(std::uint64_t h) {
        return static_cast<std::uint32_t>(h >> 32) | 1u;
    }

    static std::string_view text_of(const Slot& s) {
        if (s.size <= inline_bytes) return {s.text, s.size};
        const char* at;
        std::memcpy(&at, s.text, sizeof at);
        return {at, s.size};
    }

    Slot& free_slot(std::uint64_t h) {
        for (std::size_t i = h & (capacity - 1);; i = (i + 1) & (capacity - 1))
            if (slots[i].tag == 0) return slots[i];
    }

    void grow() {
        const std::size_t next = capacity ? capacity * 2 : 1024;
        std::unique_ptr<Slot[]> old = std::move(slots);
        const std::size_t old_capacity = capacity;
        slots.reset(new Slot[next]);
        for (std::size_t i = 0; i < next; ++i) slots[i].tag = 0;
        capacity = next;
        for (std::size_t i = 0; i < old_capacity; ++i) {
            if (!old[i].tag) continue;
            Slot& s = free_slot(text_hash(text_of(old[i])));
            s = old[i];
        }
    }
};

}  // namespace stats
