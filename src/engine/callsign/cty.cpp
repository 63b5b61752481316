/*
 * Parses the text of a country file into lookup tables and resolves a callsign against them. parse
 * reads one entity at a time, a header of colon-separated fields and then an alias list closed by
 * ';', and read_alias files each alias under the exact calls or the prefixes. An alias holds its
 * entity's index, which result turns into a pointer. resolve tries the whole call as an exact
 * entry first, then works on the parts around '/', mostly through longest.
 */
#include "engine/callsign/cty.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <cerrno>
#include <iterator>

#include "engine/core/ascii.hpp"
#include "engine/core/state_paths.hpp"
#include "platform/owned_file.hpp"
#include "platform/installed.hpp"
#include "platform/product_folders.hpp"
#include "platform/program.hpp"

namespace cty {

namespace {

// White space as isspace sees it in the C locale.
std::string trim(const std::string& text) { return std::string(trim_blanks(text, " \t\n\v\f\r")); }

// Returns false so that a failing bool function can end with it; in functions that give an
// optional, the comma operator drops the false and std::nullopt is returned. A null `error` is
// allowed.
bool fail(std::string* error, const std::string& message) {
    if (error) *error = message;
    return false;
}

// Empty parts are kept: "a::b" gives three parts and an empty text gives one. parse needs this to
// count header fields.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = text.find(separator, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        if (at == std::string::npos) return parts;
        start = at + 1;
    }
}

bool is_suffix_mark(const std::string& part) {
    static const char* const marks[] = {"A", "B", "M", "P", "QRP", "QRPP", "LGT", "LH", "MM", "AM"};
    return std::any_of(std::begin(marks), std::end(marks), [&](const char* m) { return part == m; });
}

// One entry of an alias list: key and modifiers. False with the message on an error.
bool read_alias(const std::string& raw, std::size_t line, Database& db, std::size_t index, const Entity& entity,
                std::string* error) {
    std::string entry = raw;
    bool exact = false;
    if (!entry.empty() && entry[0] == '=') {
        exact = true;
        entry.erase(0, 1);
    }
    // Starts from the entity's own values, and modifiers replace just what they name:
    // "=K1ABC(4)[7]" becomes an exact call with CQ zone 4, ITU zone 7 and the entity's continent.
    Database::Alias alias{index, entity.cq_zone, entity.itu_zone, entity.continent};
    std::size_t marker = entry.find_first_of("([<{~");
    std::string key = trim(entry.substr(0, marker));
    for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::size_t at = marker;
    while (at != std::string::npos && at < entry.size()) {
        char open = entry[at];
        char close = open == '(' ? ')' : open == '[' ? ']' : open == '<' ? '>' : open == '{' ? '}' : '~';
        // The search starts one past the opening mark because '~' is its own closing mark.
        std::size_t end = entry.find(close, at + 1);
        if (end == std::string::npos)
            return fail(error, "line " + std::to_string(line) + ": unterminated modifier in " + entry);
        std::string value = entry.substr(at + 1, end - at - 1);
        // Values in '<>' and '~~' are stepped over and not stored.
        if (open == '(') alias.cq_zone = std::atoi(value.c_str());
        else if (open == '[') alias.itu_zone = std::atoi(value.c_str());
        else if (open == '{') alias.continent = value;
        at = end + 1;
        while (at < entry.size() && std::isspace(static_cast<unsigned char>(entry[at]))) ++at;
    }
    // An entry with nothing but modifiers is accepted and adds no key.
    if (key.empty()) return true;
    if (key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/") != std::string::npos)
        return fail(error, "line " + std::to_string(line) + ": bad prefix " + key);
    if (exact) {
        db.exact_calls[key] = alias;
    } else if (key.size() <= longest_call) {
        // longest starts at this length, so it must grow with the map; a prefix longer than this
        // would never be tried.
        db.longest_prefix = std::max(db.longest_prefix, key.size());
        db.prefixes[key] = alias;
    }
    return true;
}

}  // namespace

bool call_shaped(const std::string& part) {
    std::size_t digit = part.find_last_of("0123456789");
    return digit != std::string::npos && digit > 0 && digit + 1 < part.size();
}

// Taking the last digit leaves a digit inside the prefix alone: "9A1AA" with '5' gives "9A5AA".
std::string with_call_area(const std::string& call, char digit) {
    std::string out = call;
    std::size_t at = out.find_last_of("0123456789");
    if (at != std::string::npos) out[at] = digit;
    return out;
}

std::optional<Database> Database::parse(const std::string& text, std::string* error,
                                        unsigned long long min_entities, const std::atomic<bool>* stop) {
    Database db;
    std::size_t pos = 0, line = 1;
    for (;;) {
        // Checked once per entity, so a stop takes effect between entities and gives no partial
        // database.
        if (stop && stop->load(std::memory_order_relaxed)) return fail(error, "stopped"), std::nullopt;
        while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) {
            if (text[pos] == '\n') ++line;
            ++pos;
        }
        if (pos >= text.size()) break;
        std::size_t eol = text.find('\n', pos);
        std::string header = text.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
        std::vector<std::string> fields = split(header, ':');
        const std::string bad_header = "line " + std::to_string(line) + ": not a cty.dat entity header";
        // The header's closing ':' yields a ninth, empty field, so eight colons make exactly nine
        // fields. Text in the ninth field, or a tenth field, is refused below.
        if (fields.size() < 9) return fail(error, bad_header), std::nullopt;
        for (auto& f : fields) f = trim(f);
        bool trailing = false;
        for (std::size_t i = 8; i < fields.size(); ++i) trailing = trailing || !fields[i].empty() || i > 8;
        if (fields[0].empty() || fields[7].empty() || trailing) return fail(error, bad_header), std::nullopt;

        auto entity = std::make_unique<Entity>();
        entity->name = fields[0];
        entity->cq_zone = std::atoi(fields[1].c_str());
        entity->itu_zone = std::atoi(fields[2].c_str());
        entity->continent = fields[3];
        entity->prefix = fields[7];
        if (entity->prefix[0] == '*') {
            entity->prefix.erase(0, 1);
            entity->dxcc = false;
        }
        // atoi gives 0 for text that is no number, and the lower bound of 1 turns that into an
        // error as well.
        if (entity->cq_zone < 1 || entity->cq_zone > 40 || entity->itu_zone < 1 || entity->itu_zone > 90 ||
            entity->continent.size() != 2)
            return fail(error, "line " + std::to_string(line) + ": bad zones or continent for " + entity->name),
                   std::nullopt;

        std::size_t list_start = eol == std::string::npos ? text.size() : eol + 1;
        ++line;
        std::size_t semicolon = text.find(';', list_start);
        if (semicolon == std::string::npos)
            return fail(error, "line " + std::to_string(line) + ": alias list for " + entity->name + " has no ';'"),
                   std::nullopt;
        std::string list = text.substr(list_start, semicolon - list_start);
        // Moves on to the line of the ';' before the aliases are read, so an error in an alias
        // reports the line where its list ends.
        line += static_cast<std::size_t>(std::count(list.begin(), list.end(), '\n'));

        // The index the entity will get from push_back below; nothing may be added to `entities`
        // in between, or the aliases would point at another entity.
        const std::size_t index = db.entities.size();
        for (const auto& piece : split(list, ',')) {
            std::string entry = trim(piece);
            if (entry.empty()) continue;
            if (!read_alias(entry, line, db, index, *entity, error)) return std::nullopt;
        }
        db.entities.push_back(std::move(entity));
        pos = semicolon + 1;
    }
    // Built once the prefix map is complete. is_stem does a binary search here, so the order is
    // required.
    db.sorted_prefixes.reserve(db.prefixes.size());
    for (const auto& entry : db.prefixes) db.sorted_prefixes.emplace_back(entry.first);
    std::sort(db.sorted_prefixes.begin(), db.sorted_prefixes.end());
    if (db.entities.size() < min_entities) {
        fail(error, "only " + std::to_string(db.entities.size()) + " entities (expected at least " +
                        std::to_string(min_entities) + ")");
        return std::nullopt;
    }
    return db;
}

std::optional<Database> Database::load(const std::string& path, std::string* error,
                                       unsigned long long min_entities, const std::atomic<bool>* stop) {
    auto text = platform::read_regular_file(path, max_file_bytes);
    // errno must be read before another call can change it; EFBIG separates a file over the limit
    // from one that cannot be read.
    if (!text && errno == EFBIG) return fail(error, path + " is too large for a country file"), std::nullopt;
    if (!text) return fail(error, "cannot open " + path), std::nullopt;
    return parse(*text, error, min_entities, stop);
}

// Keys that begin with `text` sort directly from the lower bound on, so one look is enough. With
// VP2E and VP2M as keys, "VP2" is a stem; if VP2 were a key too, it would not be.
bool Database::is_stem(std::string_view text) const {
    auto at = std::lower_bound(sorted_prefixes.begin(), sorted_prefixes.end(), text);
    return at != sorted_prefixes.end() && *at != text && at->substr(0, text.size()) == text;
}

// The entity pointer leads into this database, so a Result must not be used after the database is
// gone.
Result Database::result(const Alias& alias) const {
    Result r;
    r.entity = entities[alias.entity].get();
    r.cq_zone = alias.cq_zone;
    r.itu_zone = alias.itu_zone;
    r.continent = alias.continent;
    return r;
}

std::optional<Result> Database::exact(const std::string& call) const {
    auto it = exact_calls.find(call);
    if (it == exact_calls.end()) return std::nullopt;
    return result(it->second);
}

// Tries the longest candidate first: with longest_prefix 4, "DL1ABC" is looked up as DL1A, DL1, DL
// and D. An empty text skips the loop.
std::optional<Result> Database::longest(const std::string& text) const {
    for (std::size_t n = std::min(longest_prefix, text.size()); n >= 1; --n) {
        auto it = prefixes.find(text.substr(0, n));
        if (it != prefixes.end()) return result(it->second);
    }
    return std::nullopt;
}

Result Database::resolve(const std::string& call) const {
    if (call.empty() || call.size() > 32) return {};
    if (auto hit = exact(call)) return *hit;
    std::vector<std::string> parts;
    for (auto& p : split(call, '/'))
        if (!p.empty()) parts.push_back(std::move(p));
    if (parts.empty()) return {};
    bool mobile = false;
    // Drops marks from the end but keeps at least one part: "K1ABC/QRP/MM" becomes K1ABC with
    // mobile set.
    while (parts.size() > 1 && is_suffix_mark(parts.back())) {
        if (parts.back() == "MM" || parts.back() == "AM") mobile = true;
        parts.pop_back();
    }
    auto exact_or_longest = [&](const std::string& part) {
        auto hit = exact(part);
        return hit ? hit : longest(part);
    };
    std::optional<Result> found;
    if (parts.size() == 1) {
        found = exact_or_longest(parts[0]);
    } else if (parts.size() >= 3) {
        // With three or more parts left the shortest one is taken as the prefix, the first of them
        // on a tie.
        const std::string* shortest = &parts[0];
        for (const auto& p : parts)
            if (p.size() < shortest->size()) shortest = &p;
        found = longest(*shortest);
    } else {
        const std::string& a = parts[0];
        const std::string& b = parts[1];
        // A lone digit moves the call to another area: "K1ABC/4" is looked up as K4ABC. Just the
        // prefixes are asked, since an exact entry for K1ABC need not hold there.
        if (b.size() == 1 && std::isdigit(static_cast<unsigned char>(b[0]))) {
            found = longest(with_call_area(a, b[0]));
        } else {
            bool prefix_is_b;
            // When one side alone looks like a home call, the other is the prefix: VP9 in both
            // "K1ABC/VP9" and "VP9/K1ABC". Otherwise the shorter side is, and the first on equal
            // length.
            if (call_shaped(a) != call_shaped(b)) prefix_is_b = call_shaped(a);
            else prefix_is_b = b.size() < a.size();
            const std::string& prefix = prefix_is_b ? b : a;
            const std::string& rest = prefix_is_b ? a : b;
            found = longest(prefix);
            if (!found) {
                // No prefix matched. A single character or the start of a longer prefix is too
                // little to name an entity, so the other side decides. Below, a short ending with
                // a non-digit after a home call is ignored in the same way; what remains gets no
                // entity.
                if (prefix.size() == 1 || is_stem(prefix)) {
                    found = exact_or_longest(rest);
                } else if (prefix_is_b && call_shaped(a) && b.size() <= 4 &&
                           b.find_first_not_of("0123456789") != std::string::npos) {
                    found = exact_or_longest(a);
                }
            }
        }
    }
    if (!found) return {};
    found->mobile = mobile;
    return *found;
}

std::string downloaded_file() { return default_state_file("cty.dat"); }

std::vector<std::string> bundled_files() {
    std::filesystem::path folder = platform::program_directory();
    return {platform::installed::data(platform::spotter_package_name, "cty.dat").string(), (folder / "cty.dat").string(),
            platform::system_country_file().string()};
}

std::vector<std::string> default_files() {
    std::vector<std::string> files{downloaded_file()};
    for (auto& f : bundled_files()) files.push_back(std::move(f));
    return files;
}

}  // namespace cty
