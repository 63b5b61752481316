/*
 * Turns the JSON of a settings file into a checked document, then into a typed form, and keeps
 * both in a store that threads can share. The file is merged over the defaults, and the rules
 * adjust values in place or throw a SettingsFault carrying the path of the broken member. The
 * strict caller passes that fault on; the lenient one uses its path to take the member out and
 * check again. Settings::of does no checking of its own, so it needs a document that has been
 * validated. The store writes the file first, then swaps document and typed form together under
 * one lock, and last reports changes of identity or network.
 */
#include "vellix/service/settings.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <sstream>
#include <map>
#include <regex>
#include <set>
#include <stdexcept>

#include "vellix/common/receivers.hpp"
#include "vellix/common/text.hpp"

namespace vellix {

namespace json = boost::json;

namespace {

using Where = std::vector<std::string>;

// The path in `at` is more than text for the message: take_out walks it to find the member in the
// file, so it must follow the JSON's own nesting, with list positions as decimal strings. An empty
// path means the document as a whole.
[[noreturn]] void fail(Where at, const std::string& text) { throw SettingsFault(std::move(at), text); }

const std::regex& ice_form() {
    static const std::regex form("stuns?:[A-Za-z0-9.-]+(:[0-9]{1,5})?", std::regex::ECMAScript);
    return form;
}
const std::regex& grid_form() {
    static const std::regex form("[A-Ra-r]{2}[0-9]{2}([A-Xa-x]{2})?", std::regex::ECMAScript);
    return form;
}
const std::regex& relay_form() {
    static const std::regex form("wss://[A-Za-z0-9.-]+(:[0-9]{1,5})?/[A-Za-z0-9/._-]*", std::regex::ECMAScript);
    return form;
}

// regex_match must cover the whole string, so the forms need no anchors: "stun:host:3478" fits,
// while "stun:host/x" does not. A value that is not text fails here instead of throwing in
// as_string.
bool matches(const json::value& v, const std::regex& form) {
    return v.is_string() && std::regex_match(std::string(v.as_string()), form);
}

// A number as a person writes it: "5000", "2.5", "-3".
std::string number_text(double x) {
    std::ostringstream text;
    // The stream's usual six digits would show 1234567 as 1.23457e+06; fifteen show it in full and
    // still print 0.1 as 0.1.
    text << std::setprecision(15) << x;
    return text.str();
}

// Rounded and brought into its range; what was given instead is named in `notes`.
void number_rule(json::object& d, const char* section, const char* key, double low, double high,
                 std::vector<std::string>* notes) {
    // The lookups throw something other than a SettingsFault when a member is missing or a section
    // is no object, so this runs after the merge with the defaults and the check that sections are
    // objects.
    json::value& v = d.at(section).as_object().at(key);
    if (!v.is_number()) fail({section, key}, "a number was expected");
    double given = as_number(v);
    std::string name = std::string(section) + "." + key;
    if (!std::isfinite(given)) fail({section, key}, name + " is not a number");
    // Rounding comes before the range: for a range of 1 to 200, 2.5 becomes 3 and is noted as not
    // whole, 250 becomes 200 and is noted as out of range. 200.4 also ends at 200, and counts as
    // out of range because the note judges the number as given.
    double x = std::round(given);
    x = x < low ? low : x > high ? high : x;
    if (x != given && notes)
        notes->push_back(name + " " + number_text(given) +
                         (given >= low && given <= high ? " is not a whole number" : " is out of range") + ": " +
                         number_text(x) + " is used (" + number_text(low) + " to " + number_text(high) + ")");
    // The value is stored as a double even when it did not change, so a 10 read as an integer
    // leaves here as a double. Boost.JSON holds an integer and a double unequal, which matters
    // when save compares two documents.
    v = x;
}

// A port is a whole number from 1 to 65535; one below 1024 is moved up to it. Anything
// else is no port at all, and the station stays where it was.
void port_rule(json::object& d, std::vector<std::string>* notes) {
    json::value& v = d.at("network").as_object().at("port");
    if (!v.is_number()) fail({"network", "port"}, "a number was expected");
    double given = as_number(v);
    if (!std::isfinite(given) || given != std::floor(given) || given < 1 || given > 65535)
        fail({"network", "port"}, "network.port " + (std::isfinite(given) ? number_text(given) : std::string("?")) +
                                      " is not a port (a whole number from 1 to 65535)");
    // What reaches this line is already a whole number from 1 to 65535, so the range can only lift
    // a low port: 80 becomes 1024, with a note. 70000 was refused above instead of being lowered
    // to 65535.
    number_rule(d, "network", "port", 1024, 65535, notes);
}

// A null `section` means that the member stands at the top level; the lookup and the path of the
// fault both follow that.
void flag_rule(json::object& d, const char* section, const char* key, const char* name) {
    const json::value& v = section ? d.at(section).as_object().at(key) : d.at(key);
    if (!v.is_bool()) fail(section ? Where{section, key} : Where{key}, std::string(name) + " must be true or false");
}

// Brings a key to one spelling: separators are dropped, letters raised, and dashes put back after
// each four characters, so "abcd efgh-ij" becomes "ABCD-EFGH-IJ". An empty key passes and stays
// empty. The size limit counts what was typed, separators included.
void relay_key_rule(json::value& v, const char* key) {
    if (!v.is_string() || v.as_string().size() > 80) fail({"relay", key}, "the relay key is too long");
    std::string plain;
    for (char c : v.as_string()) {
        if (c == '-' || c == ' ') continue;
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7')))
            fail({"relay", key}, "a relay key has only letters, digits 2 to 7 and dashes");
        plain.push_back(c);
    }
    std::string grouped;
    for (std::size_t i = 0; i < plain.size(); ++i) {
        if (i > 0 && i % 4 == 0) grouped.push_back('-');
        grouped.push_back(plain[i]);
    }
    // With one spelling stored, a key typed again in another way compares equal in save and does
    // not count as a change of identity.
    v = grouped;
}

// The reference points into `d`, so the caller can edit entries in place; it holds until that
// member is assigned anew.
json::array& list_rule(json::object& d, const char* section, const char* key) {
    json::value& v = section ? d.at(section).as_object().at(key) : d.at(key);
    if (!v.is_array())
        fail(section ? Where{section, key} : Where{key}, (section ? std::string(section) + "." : "") + key + " must be a list");
    return v.as_array();
}

// What the service reads a member as: it keeps the kind of its default.
const char* kind_text(const json::value& v) {
    // Null and objects would fall through to "a number"; the defaults hold neither at the places
    // this is asked about.
    return v.is_string() ? "text" : v.is_bool() ? "true or false" : v.is_array() ? "a list" : "a number";
}
// Integers and doubles count as one kind, so 10 and 10.0 both fit a numeric default. Two nulls are
// not the same kind, so a member set to null in the file is refused.
bool same_kind(const json::value& a, const json::value& b) {
    return (a.is_string() && b.is_string()) || (a.is_bool() && b.is_bool()) || (a.is_array() && b.is_array()) ||
           (a.is_number() && b.is_number()) || (a.is_object() && b.is_object());
}

// The error_code form is used because the text is typed by people: a bad address gives false
// instead of an exception.
bool parse_address(const std::string& text, boost::asio::ip::address& out) {
    boost::system::error_code ec;
    out = boost::asio::ip::make_address(text, ec);
    return !ec;
}

// Lets save compare relay sections while ignoring `auto_key`, so storing a new one does not count
// as a change of identity. Anything but an object is treated as an empty section.
json::object without_auto_key(const json::value& relay) {
    json::object r = relay.is_object() ? relay.as_object() : json::object();
    r.erase("auto_key");
    return r;
}

const json::value* member(const json::object& o, const char* section, const char* key) {
    const json::value* s = o.if_contains(section);
    if (!s || !s->is_object()) return nullptr;
    return s->as_object().if_contains(key);
}

}  // namespace

// These values do two jobs: they fill what a file leaves out, and their kinds decide what
// validated accepts. A member that Settings::of reads must stand here, since it looks members up
// without a fallback. Sharing is on by default, which is why the fallbacks further down write it
// as false.
const char* default_settings_text() {
    return R"({"station":{"name":"","callsign":"","operator":"","location":"","grid":"","antenna":"","description":"","contact":"","banner":""},)"
           R"("listeners":{"max":10,"per_address":2,"session_minutes":60,"cooldown_minutes":10,"idle_minutes":30},)"
           R"("content":{"modes":["USB","LSB","CW","AM","FM","FM-W"],"block_fm_broadcast":false,"block_am_broadcast":false},)"
           R"("access":{"banned":[]},)"
           R"("network":{"port":8074,"upnp":false,"ice":["stun:stun.quandrel.net:3478"]},)"
           R"("directory":{"url":"https://directory.quandrel.net/websdr/api","listed":true,"id":"","secret":"","email":""},)"
           R"("relay":{"enabled":false,"key":"","url":"wss://relay.quandrel.net/websdr/relay","fallback":true,"auto_key":""},)"
           R"("sharing":true,"sharing_pending":false,"attach":true,"receivers":[]})";
}

// Only two objects are merged member by member; anything else in `source` replaces what `target`
// had. So {"listeners":{"max":3}} keeps the default `per_address` of 2, while "ice":[] really
// empties that list. Members the defaults do not know are carried along.
void merge(json::object& target, const json::object& source) {
    for (const auto& [key, value] : source) {
        json::value* mine = target.if_contains(key);
        if (mine && mine->is_object() && value.is_object()) merge(mine->as_object(), value.as_object());
        else target[key] = value;
    }
}

// Works by what the file leaves out, so it must see the file before the defaults are merged in;
// afterwards no member would be missing. A station counts as registered when `directory.id` is
// text and not empty.
void upgraded(json::object& file) {
    const json::value* directory = file.if_contains("directory");
    bool registered = directory && directory->is_object() && !directory->as_object().empty() &&
                      directory->as_object().if_contains("id") && directory->as_object().at("id").is_string() &&
                      !directory->as_object().at("id").as_string().empty();
    if (json::value* content = file.if_contains("content"); content && content->is_object()) {
        if (json::value* modes = content->as_object().if_contains("modes"); modes && modes->is_array()) {
            bool fm = false, fmw = false;
            for (const auto& m : modes->as_array()) {
                if (m == "FM") fm = true;
                if (m == "FM-W") fmw = true;
            }
            // ["USB","FM"] becomes ["USB","FM","FM-W"], and a list without FM is left alone. The
            // entry is added after the loop because growing the array may move the elements being
            // walked. This step applies to unregistered stations too.
            if (fm && !fmw) modes->as_array().push_back("FM-W");
        }
    }
    if (!registered) return;
    if (!file.if_contains("network") || !file.at("network").is_object()) file["network"] = json::object();
    // A `upnp` member marks the file as already handled: when it is present, `relay.fallback` is
    // not touched either.
    if (file.at("network").as_object().if_contains("upnp")) return;
    file.at("network").as_object()["upnp"] = false;
    if (!file.if_contains("relay") || !file.at("relay").is_object()) file["relay"] = json::object();
    if (file.at("relay").as_object().if_contains("fallback")) return;
    // Left out, this would come from the defaults as true, so a registered station needs the false
    // written down.
    file.at("relay").as_object()["fallback"] = false;
}

SettingsFault::SettingsFault(std::vector<std::string> at_, const std::string& sentence)
    : std::runtime_error(sentence), at(std::move(at_)) {}

namespace {

// Writes a path for people: {"receivers","2","radio"} becomes "receivers[2].radio". A part made of
// digits alone is taken for a list position, counted from 0.
std::string where_of(const Where& at) {
    std::string text;
    for (const auto& part : at) {
        bool position = !part.empty() && part.find_first_not_of("0123456789") == std::string::npos;
        text += position ? "[" + part + "]" : (text.empty() ? "" : ".") + part;
    }
    return text;
}

}  // namespace

std::string SettingsFault::where() const { return where_of(at); }

// With `entries` unset this is the bare sentence. Otherwise it names the first bad entry and those
// in `more`, each with its place, joined by semicolons.
std::string SettingsFault::listing() const {
    if (!entries) return what();
    std::string text = where() + ": " + what();
    for (const auto& [place, sentence] : more) text += "; " + where_of(place) + ": " + sentence;
    return text;
}

// Returns the defaults overlaid with `value`, with numbers rounded and keys regrouped, or throws
// at the first fault; only the ban list gathers its faults first. The order matters, as later
// steps use as_object and as_string on what earlier ones have checked. With null `notes` numbers
// are still adjusted, just not reported.
ServiceSettings validated(const json::value& value, std::vector<std::string>* notes) {
    const json::object defaults = json::parse(default_settings_text()).as_object();
    if (!value.is_object()) fail({}, "the settings must be a JSON object");
    json::object d = defaults;
    merge(d, value.as_object());
    // A section replaced by something else, as in "relay":5, is caught here as a SettingsFault.
    // Later as_object calls would throw another type, which validated_keeping does not catch.
    for (const auto& [name, v] : defaults)
        if (v.is_object() && !d.at(name).is_object()) fail({std::string(name)}, std::string(name) + " must be an object");

    // Notes of a pass that then fails are not kept: the next pass makes them again.
    std::vector<std::string> said;
    std::vector<std::string>* noted = notes ? &said : nullptr;
    number_rule(d, "listeners", "max", 1, 200, noted);
    number_rule(d, "listeners", "per_address", 1, 20, noted);
    number_rule(d, "listeners", "session_minutes", 0, 1440, noted);
    number_rule(d, "listeners", "cooldown_minutes", 0, 1440, noted);
    number_rule(d, "listeners", "idle_minutes", 1, 1440, noted);
    port_rule(d, noted);

    json::object& network = d.at("network").as_object();
    // An `admin_port` in the file is dropped whatever it holds, so the next save of this document
    // writes none.
    network.erase("admin_port");
    // The two faults differ in reach: a list that is too long is named as a whole and falls back
    // to the default list, while a malformed entry is named by position and can be taken out
    // alone.
    const json::value& ice = network.at("ice");
    if (!ice.is_array() || ice.as_array().size() > 4)
        fail({"network", "ice"}, "network.ice must list up to four stun: addresses");
    for (std::size_t i = 0; i < ice.as_array().size(); ++i)
        if (!matches(ice.as_array()[i], ice_form()))
            fail({"network", "ice", std::to_string(i)}, "network.ice entries look like stun:host:3478");

    json::object& station = d.at("station").as_object();
    for (const auto& [name, v] : station)
        if (!v.is_string() || v.as_string().size() > 400)
            fail({"station", std::string(name)}, "station." + std::string(name) + " must be text of at most 400 characters");
    json::value& grid = station.at("grid");
    // The loop above has made sure that this is text. An empty square is allowed; otherwise
    // "em95AB" is stored as "EM95ab", the digits passing through tolower unchanged.
    if (!grid.as_string().empty()) {
        if (!matches(grid, grid_form())) fail({"station", "grid"}, "the grid square must look like EM95 or EM95ab");
        std::string g(grid.as_string());
        for (std::size_t i = 0; i < g.size(); ++i) g[i] = static_cast<char>(i < 2 ? std::toupper(g[i]) : std::tolower(g[i]));
        grid = g;
    }

    const json::array& modes = list_rule(d, "content", "modes");
    for (std::size_t i = 0; i < modes.size(); ++i)
        if (!is_mode(&modes[i])) fail({"content", "modes", std::to_string(i)}, "unknown mode in content.modes");

    // Every typed entry that is no address is named at once, not one per try.
    const json::array& banned = list_rule(d, "access", "banned");
    std::vector<SettingsFault> bad;
    for (std::size_t i = 0; i < banned.size(); ++i) {
        const json::value& entry = banned[i];
        const Where at{"access", "banned", std::to_string(i)};
        if (!entry.is_string()) {
            bad.emplace_back(at, "not an address or network: " + json::serialize(entry));
            continue;
        }
        std::string e(entry.as_string());
        boost::asio::ip::address a;
        if (e.size() > 60 || !parse_address(e.substr(0, e.find('/')), a) || !address_matches(a.to_string(), e))
            bad.emplace_back(at, "not an address or network: " + e);
    }
    if (!bad.empty()) {
        // The exception carries the first entry's path and the rest in `more`. validated_keeping
        // uses just that path, taking out one entry per pass; listing shows them together.
        SettingsFault first = bad.front();
        first.entries = true;
        for (std::size_t k = 1; k < bad.size(); ++k) first.more.emplace_back(bad[k].at, bad[k].what());
        throw first;
    }

    flag_rule(d, "relay", "enabled", "enabled");
    flag_rule(d, "relay", "fallback", "fallback");
    flag_rule(d, "network", "upnp", "upnp");
    flag_rule(d, nullptr, "sharing", "sharing");
    flag_rule(d, nullptr, "sharing_pending", "sharing_pending");

    json::object& relay = d.at("relay").as_object();
    relay_key_rule(relay.at("key"), "key");
    relay_key_rule(relay.at("auto_key"), "auto_key");
    if (!matches(relay.at("url"), relay_form())) fail({"relay", "url"}, "the relay address must be wss://host/path");

    json::array& receivers = list_rule(d, nullptr, "receivers");
    // The path names the ninth entry, not the list, so validated_keeping drops one entry per pass
    // until eight are left and the first eight stay.
    if (receivers.size() > 8) fail({"receivers", "8"}, "at most eight shared devices");
    std::set<std::pair<std::string, std::string>> seen;  // one entry per device: the broker runs one engine each
    for (std::size_t i = 0; i < receivers.size(); ++i) {
        const Where at{"receivers", std::to_string(i)};
        if (!receivers[i].is_object()) fail(at, "each shared device must be an object");
        json::object& entry = receivers[i].as_object();
        // The merge does not reach into list entries, so this default is set by hand. It is
        // inserted before pointers into `entry` are taken, because growing the object may move its
        // members.
        if (!entry.if_contains("enabled")) entry["enabled"] = true;
        const json::value* backend = entry.if_contains("backend");
        // A radio is checked only with a text `backend` beside it; otherwise the entry goes
        // straight to check_receiver. The fault names the "radio" member, so the lenient path
        // drops the radio settings and keeps the device.
        if (json::value* radio = entry.if_contains("radio"); radio && backend && backend->is_string()) {
            try {
                *radio = check_radio(*radio, std::string(backend->as_string()));
            } catch (const std::runtime_error& e) {
                fail({"receivers", std::to_string(i), "radio"}, e.what());
            }
        }
        try {
            check_receiver(entry);
        } catch (const std::runtime_error& e) {
            fail(at, e.what());
        }
        std::string serial(entry.at("serial").as_string());
        // Backend and serial together identify a device. The same serial under two backends is
        // accepted, but two entries of one backend that both lack a serial collide.
        if (!seen.emplace(std::string(entry.at("backend").as_string()), serial).second)
            fail(at, "the same device is listed twice: " + (serial.empty() ? std::string("(no serial)") : serial));
    }

    // Every other member the service reads keeps the kind of its default.
    for (const auto& [name, v] : defaults) {
        if (v.is_object()) {
            for (const auto& [key, inner] : v.as_object())
                if (!same_kind(inner, d.at(name).as_object().at(key)))
                    fail({std::string(name), std::string(key)},
                         std::string(name) + "." + std::string(key) + " must be " + kind_text(inner));
        } else if (!same_kind(v, d.at(name))) {
            fail({std::string(name)}, std::string(name) + " must be " + kind_text(v));
        }
    }
    if (notes) notes->insert(notes->end(), said.begin(), said.end());
    return d;
}

namespace {

// Takes the broken member out of the file, so its default applies; false when it is not there.
bool take_out(json::value& file, const std::vector<std::string>& at) {
    // `at` must not be empty, since its last part is read below. The walk stops one level short,
    // so that the member is erased from the object or list holding it. A path that leads nowhere
    // in the file gives false, which tells the caller that another pass would meet the same fault.
    json::value* here = &file;
    for (std::size_t i = 0; i + 1 < at.size(); ++i) {
        if (here->is_object()) here = here->as_object().if_contains(at[i]);
        else if (here->is_array() && std::stoul(at[i]) < here->as_array().size()) here = &here->as_array()[std::stoul(at[i])];
        else here = nullptr;
        if (!here) return false;
    }
    const std::string& last = at.back();
    if (here->is_object()) return here->as_object().erase(last) > 0;
    if (here->is_array()) {
        auto& list = here->as_array();
        std::size_t n = std::stoul(last);
        if (n >= list.size()) return false;
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(n));
        return true;
    }
    return false;
}

}  // namespace

// Works on its own copy of the file. The loop ends because each pass returns, switches sharing
// off, takes one member out of the file, or falls back to the defaults.
ServiceSettings validated_keeping(json::value file, std::vector<std::string>& notes) {
    if (!file.is_object()) {
        notes.push_back("the settings are not a JSON object; the defaults apply, with sharing off, until they are saved again");
        // An empty object would not do: the default for sharing is true.
        file = json::object{{"sharing", false}};
    }
    // One fault at a time: each broken member is taken out (its default applies) and the
    // rest is checked again; every member that passes keeps its value. An entry taken out
    // of a list moves the later ones up: the notes give each its place in the file.
    std::map<std::vector<std::string>, std::vector<std::size_t>> removed;  // by list, places in the file
    for (;;) {
        try {
            return validated(file, &notes);
        } catch (const SettingsFault& fault) {
            // Taking this member out like the others would bring its default back, which is true,
            // so it is overwritten instead.
            if (fault.at == Where{"sharing"}) {
                file.as_object()["sharing"] = false;  // a doubtful switch does not open the station
                notes.push_back(std::string(fault.what()) + "; sharing stays off until the settings are saved again");
                continue;
            }
            bool position = !fault.at.empty() && fault.at.back().find_first_not_of("0123456789") == std::string::npos;
            SettingsFault named = fault;
            if (position) {
                Where list(fault.at.begin(), fault.at.end() - 1);
                // Turns a position in the shortened list into one in the file. With entries 1, 2
                // and 3 bad, the third is found at 1 after two removals: 1 <= 1 makes it 2, 2 <= 2
                // makes it 3. This needs `gone` in ascending order; walked as 2, 1 it would stop
                // at 2.
                std::size_t place = std::stoul(fault.at.back());
                auto& gone = removed[list];
                for (std::size_t earlier : gone)
                    if (earlier <= place) ++place;
                gone.push_back(place);
                std::sort(gone.begin(), gone.end());
                // Only the copy used for the note gets the file's position. take_out below needs
                // `fault.at`, which fits the list as it is now.
                named.at.back() = std::to_string(place);
            }
            notes.push_back(named.where() + (position ? " is left out: " : " keeps its default: ") + fault.what());
            // The empty path is tested first because take_out may not be given one.
            if (fault.at.empty() || !take_out(file, fault.at)) {
                notes.push_back("the defaults apply, with sharing off, until the settings are saved again");
                return validated(json::object{{"sharing", false}});
            }
        }
    }
}

namespace {

std::vector<std::string> texts(const json::value& list) {
    std::vector<std::string> out;
    for (const auto& e : list.as_array()) out.emplace_back(e.as_string());
    return out;
}

json::array texts(const std::vector<std::string>& list) {
    json::array out;
    for (const auto& e : list) out.emplace_back(e);
    return out;
}

}  // namespace

// Expects a document from validated: `at` and the as_ calls throw on a member that is missing or
// of another kind.
Settings Settings::of(const json::object& d) {
    Settings s;
    auto section = [&](const char* name) -> const json::object& { return d.at(name).as_object(); };
    auto string = [](const json::object& o, const char* key) { return std::string(o.at(key).as_string()); };
    s.station = section("station");
    const json::object& listeners = section("listeners");
    // These braces fill the struct by position. Neighbours of the same type can be swapped without
    // a compile error, so the order must follow the struct's fields.
    s.listeners = {as_number(listeners.at("max")), as_number(listeners.at("per_address")),
                   as_number(listeners.at("session_minutes")), as_number(listeners.at("cooldown_minutes")),
                   as_number(listeners.at("idle_minutes"))};
    const json::object& content = section("content");
    s.content = {texts(content.at("modes")), content.at("block_fm_broadcast").as_bool(),
                 content.at("block_am_broadcast").as_bool()};
    s.banned = texts(section("access").at("banned"));
    const json::object& network = section("network");
    s.network = {as_number(network.at("port")), network.at("upnp").as_bool(), texts(network.at("ice"))};
    const json::object& directory = section("directory");
    s.directory = {string(directory, "url"), directory.at("listed").as_bool(), string(directory, "id"),
                   string(directory, "secret"), string(directory, "email")};
    const json::object& relay = section("relay");
    s.relay = {relay.at("enabled").as_bool(), string(relay, "key"), string(relay, "url"), relay.at("fallback").as_bool(),
               string(relay, "auto_key")};
    s.sharing = d.at("sharing").as_bool();
    s.sharing_pending = d.at("sharing_pending").as_bool();
    s.attach = d.at("attach").as_bool();
    s.receivers = d.at("receivers").as_array();
    return s;
}

// The reverse of Settings::of. It writes the members named here, so unknown ones elsewhere in a
// file are lost on this way; `station` and `receivers` are kept as JSON and come back whole.
json::object Settings::document() const {
    return {
        {"station", station},
        {"listeners",
         {{"max", listeners.max},
          {"per_address", listeners.per_address},
          {"session_minutes", listeners.session_minutes},
          {"cooldown_minutes", listeners.cooldown_minutes},
          {"idle_minutes", listeners.idle_minutes}}},
        {"content",
         {{"modes", texts(content.modes)},
          {"block_fm_broadcast", content.block_fm_broadcast},
          {"block_am_broadcast", content.block_am_broadcast}}},
        {"access", {{"banned", texts(banned)}}},
        {"network", {{"port", network.port}, {"upnp", network.upnp}, {"ice", texts(network.ice)}}},
        {"directory",
         {{"url", directory.url},
          {"listed", directory.listed},
          {"id", directory.id},
          {"secret", directory.secret},
          {"email", directory.email}}},
        {"relay",
         {{"enabled", relay.enabled},
          {"key", relay.key},
          {"url", relay.url},
          {"fallback", relay.fallback},
          {"auto_key", relay.auto_key}}},
        {"sharing", sharing},
        {"sharing_pending", sharing_pending},
        {"attach", attach},
        {"receivers", receivers},
    };
}

bool Settings::is_banned(const std::string& address) const {
    for (const auto& entry : banned)
        if (address_matches(address, entry)) return true;
    return false;
}

// The typed form is built before the lock is taken, so a document it cannot read throws and leaves
// the store as it was. This must come before the first save, which writes to `path_`.
void SettingsStore::open(std::string path, ServiceSettings document) {
    auto typed = std::make_shared<const Settings>(Settings::of(document));
    std::lock_guard hold(lock_);
    path_ = std::move(path);
    document_ = std::move(document);
    typed_ = std::move(typed);
}

ServiceSettings SettingsStore::current() const {
    std::lock_guard hold(lock_);
    return document_;
}

// Hands out a shared snapshot instead of a copy. A save puts a new object in its place and never
// alters this one, so a caller can go on reading it without a lock, but must ask again to see
// later changes.
std::shared_ptr<const Settings> SettingsStore::now() const {
    std::lock_guard hold(lock_);
    return typed_;
}

// `save_lock_` is held to the end, callback included, so saves and their reports come one after
// another. `lock_` is held only for the comparison and the swap, so readers do not wait for the
// disk.
void SettingsStore::save(const ServiceSettings& document) {
    std::lock_guard saving(save_lock_);
    // The file comes first: if writing throws, the store still holds the settings it had.
    write_private_file(path_, json::serialize(document));
    auto typed = std::make_shared<const Settings>(Settings::of(document));
    bool identity = false, network = false;
    {
        std::lock_guard hold(lock_);
        const ServiceSettings& kept = document_;
        auto differs = [&](const char* section, const char* key) {
            const json::value* a = member(document, section, key);
            const json::value* b = member(kept, section, key);
            // With one side missing, the pointers are compared: both null means no change, one
            // null means the member appeared or vanished.
            return !(a && b ? *a == *b : a == b);
        };
        const json::value* new_relay = document.if_contains("relay");
        const json::value* old_relay = kept.if_contains("relay");
        identity = without_auto_key(new_relay ? *new_relay : json::value()) !=
                       without_auto_key(old_relay ? *old_relay : json::value()) ||
                   differs("directory", "id") || differs("directory", "secret") ||
                   (document.if_contains("sharing") ? json::value(document.at("sharing")) : json::value()) !=
                       (kept.if_contains("sharing") ? json::value(kept.at("sharing")) : json::value());
        // At most one of the two flags is set. A save that changes both the relay key and the port
        // is reported as identity alone.
        if (!identity) {
            const json::value* a = document.if_contains("network");
            const json::value* b = kept.if_contains("network");
            network = !(a && b ? *a == *b : a == b);
        }
        // `kept` refers to this very member, so the comparisons must be finished before it is
        // assigned.
        document_ = document;
        typed_ = std::move(typed);
    }
    // Runs after `lock_` is released, so the callback can call current or now and sees the new
    // settings. Other changes, such as a ban or a listener limit, are not reported; readers meet
    // them in the next snapshot.
    if ((identity || network) && changed) changed(identity, network);
}

// The lock spans reading, changing and saving, so two changes at once build on each other instead
// of one overwriting the other. Inside, `change` is the function passed in, not this method. A
// fault from validated leaves before save, with file and store untouched.
ServiceSettings SettingsStore::change(const std::function<ServiceSettings(ServiceSettings)>& change) {
    std::lock_guard hold(change_lock_);
    ServiceSettings next = validated(change(current()));
    save(next);
    return next;
}

std::string text(const json::object& object, const std::string& section, const std::string& key) {
    return std::string(object.at(section).as_object().at(key).as_string());
}

double number(const json::object& object, const std::string& section, const std::string& key) {
    return as_number(object.at(section).as_object().at(key));
}

// The pattern is an address or address/prefix, and its host bits are ignored. IPv4 and IPv6 never
// match each other, so "::/0" covers no IPv4 address. Anything that does not parse gives false.
bool address_matches(const std::string& address, const std::string& pattern) {
    boost::asio::ip::address a, p;
    if (!parse_address(address, a)) return false;
    auto slash = pattern.find('/');
    if (!parse_address(pattern.substr(0, slash), p)) return false;
    if (a.is_v4() != p.is_v4()) return false;
    unsigned max = a.is_v4() ? 32 : 128, prefix = max;
    if (slash != std::string::npos) {
        std::string rest = pattern.substr(slash + 1);
        // Four digits at most keep the sum below 10000, so it cannot overflow before the range
        // check. A bare slash, a sign or a blank makes the pattern invalid.
        if (rest.empty() || rest.size() > 4) return false;
        prefix = 0;
        for (char c : rest) {
            if (c < '0' || c > '9') return false;
            prefix = prefix * 10 + static_cast<unsigned>(c - '0');
        }
        if (prefix > max) return false;
    }
    std::array<unsigned char, 16> x{}, y{};
    if (a.is_v4()) {
        auto b1 = a.to_v4().to_bytes(), b2 = p.to_v4().to_bytes();
        std::copy(b1.begin(), b1.end(), x.begin());
        std::copy(b2.begin(), b2.end(), y.begin());
    } else {
        x = a.to_v6().to_bytes();
        y = p.to_v6().to_bytes();
    }
    for (unsigned bit = 0; bit < prefix; ++bit) {
        unsigned byte = bit / 8, mask = 0x80u >> (bit % 8);
        if ((x[byte] & mask) != (y[byte] & mask)) return false;
    }
    return true;
}

// Works out the stretch of spectrum the listener would hear and returns the sentence to show when
// it touches a broadcast band, or an empty string when the audio may go out. The numbers in `tune`
// must be stored as doubles, since as_double throws on an integer.
std::string Settings::blocked_reason(const json::object& tune, bool relayed) const {
    if (tune.empty()) return "";
    double f = tune.at("f").as_double(), bw = tune.at("bw").as_double(), low = tune.at("low").as_double();
    std::string mode(tune.at("mode").as_string());
    double bottom = 0, top = 0;
    if (mode == "CW") {
        // The passband is laid around a 700 Hz tone and shifted back by 700, so a `bw` of 500
        // gives f-250 to f+250. The lower side stops at f-700: 1600 gives f-700 to f+800, and
        // anything above 2000 gives f-700 to f+1000.
        double a = bw > 2000 ? 0 : std::max(0.0, 700 - bw / 2), b = bw > 2000 ? 1700 : 700 + bw / 2;
        bottom = f - 700 + a;
        top = f - 700 + b;
    } else if (mode == "FM-W") {
        bottom = f - 12500;
        top = f + 12500;
    } else if (mode == "AM" || mode == "FM") {
        // AM is capped at 10000. For FM, 5000 is widened to 8000, 12000 and 30000 both give 10000,
        // and above 30000 the width is taken as asked, up to 200000.
        double w = mode == "AM" ? std::min(bw, 10000.0)
                   : bw < 8000  ? 8000
                   : bw <= 30000 ? std::min(bw, 10000.0)
                                 : std::min(bw, 200000.0);
        bottom = f - w / 2;
        top = f + w / 2;
    } else {
        // Here `bw` is the far edge from the carrier and `low` the near one: 2700 and 300 give
        // f+300 to f+2700 for USB, mirrored below f for the rest. The near edge is held at least
        // 200 under the far one, so a `low` of 2600 becomes 2500.
        double h = std::min(bw, 5000.0), l = low < 0 ? 0 : low;
        if (l > h - 200) l = h - 200;
        bottom = mode == "USB" ? f + l : f - h;
        top = mode == "USB" ? f + h : f - l;
    }
    std::string band;
    // Any overlap counts, not just the tuned frequency: USB at 518000 with a `bw` of 2700 reaches
    // 520700 and so touches the AM band.
    if (top > 87.3e6) {
        if (bottom < 108.2e6) band = "FM";
    } else if (top > 520e3 && bottom < 1.71e6) {
        band = "AM";
    }
    if (band.empty()) return "";
    // Comes before the station's own switches: over the relay both bands are withheld, whatever
    // the station allows.
    if (relayed) return "Quandrel does not relay " + band + " broadcast audio. The waterfall still shows the band.";
    bool block = band == "FM" ? content.block_fm_broadcast : content.block_am_broadcast;
    return block ? "This station does not stream " + band + " broadcast audio." : "";
}

// Changes its own copy. An empty secret stays empty, so whoever sees the document can tell that
// none is set.
json::object masked(json::object document) {
    auto mask = [&](const char* section, const char* key) {
        json::value* s = document.if_contains(section);
        if (!s || !s->is_object()) return;
        json::value* v = s->as_object().if_contains(key);
        if (v && v->is_string() && !v->as_string().empty()) *v = secret_mask;
    };
    mask("directory", "secret");
    mask("relay", "key");
    mask("relay", "auto_key");
    return document;
}

// Undoes masked on a document that comes back edited: a field still holding the mask gets the kept
// value, while any other text, an empty one included, stands as the new value. The pairs must
// match those in masked, or the mask itself would be stored as the secret.
void unmask(json::object& incoming, const json::object& kept) {
    for (auto [section, key] : {std::pair{"directory", "secret"}, {"relay", "key"}, {"relay", "auto_key"}}) {
        json::value* s = incoming.if_contains(section);
        if (!s || !s->is_object()) continue;
        json::value* v = s->as_object().if_contains(key);
        const json::value* k = member(kept, section, key);
        if (v && *v == secret_mask && k) *v = *k;
    }
}

}  // namespace vellix
