#pragma once
// The country-prefix database of a CTY.DAT file: which DXCC entity a callsign as decoded
// from the air belongs to, with its zones and continent. Immutable once parsed; shared
// read-only between threads.
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace cty {

struct Entity {
    std::string name;
    std::string prefix;  // primary prefix without its '*'
    std::string continent;
    int cq_zone = 0;
    int itu_zone = 0;
    bool dxcc = true;  // false when the primary prefix carries the '*' mark
};

struct Result {
    const Entity* entity = nullptr;  // null: the call belongs to no entity
    int cq_zone = 0;
    int itu_zone = 0;
    std::string continent;
    bool mobile = false;  // /MM or /AM
};

class Database {
public:
    struct Alias {
        std::size_t entity = 0;
        int cq_zone = 0;
        int itu_zone = 0;
        std::string continent;
    };

    // Both give no database for bad input and put the reason in *error; nor when `stop`
    // is set while they work ("stopped").
    static std::optional<Database> load(const std::string& path, std::string* error,
                                        unsigned long long min_entities, const std::atomic<bool>* stop = nullptr);
    static std::optional<Database> parse(const std::string& text, std::string* error,
                                         unsigned long long min_entities, const std::atomic<bool>* stop = nullptr);

    Result resolve(const std::string& call) const;
    std::optional<Result> exact(const std::string& call) const;
    std::optional<Result> longest(const std::string& text) const;
    Result result(const Alias& alias) const;
    // True when `text` is a leading part of a longer prefix and no prefix itself.
    bool is_stem(std::string_view text) const;

    std::size_t size() const { return entities.size(); }

    std::vector<std::unique_ptr<Entity>> entities;
    std::unordered_map<std::string, Alias> prefixes;
    std::unordered_map<std::string, Alias> exact_calls;
    // The keys of `prefixes` in order (views of the map's own keys, which stay put when the
    // database moves; a Database is never copied).
    std::vector<std::string_view> sorted_prefixes;
    std::size_t longest_prefix = 0;
};

// The call with its last digit replaced; unchanged without digits.
std::string with_call_area(const std::string& call, char digit);

// The last digit stands after the first character and is not the last one: a home call
// of the usual shape, not a bare prefix such as VE3 or DL.
bool call_shaped(const std::string& part);

// The downloaded country file in the state folder.
std::string downloaded_file();
// The copies installed with the program, then the one of Debian's hamradio-files, in order
// of preference.
std::vector<std::string> bundled_files();
std::vector<std::string> default_files();

// A prefix longer than any call resolve looks at can never match; such entries are skipped.
inline constexpr std::size_t longest_call = 32;

// Largest country file read.
inline constexpr std::size_t max_file_bytes = 16777216;

}  // namespace cty
