// Session profiles: the multi-receiver form of a launcher profile, and assignment lists.
#include <algorithm>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "engine/core/audio_channel.hpp"
#include "engine/core/backend_type.hpp"
#include "engine/core/band_presets.hpp"
#include "gui/planner/plan.hpp"
#include "gui/planner/planner.hpp"

namespace launcher {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& message) {
    throw std::runtime_error(message);
}

// Searching backwards from position 0 can match at the start alone, so this is a prefix test that
// does not scan the rest of the text.
bool starts_with(const std::string& text, const char* prefix) {
    return text.rfind(prefix, 0) == 0;
}

// A profile without a gui-format key is read as the single-receiver form, and one with another
// value is refused, so changing this text makes saved sessions unreadable.
const char* const session_format = "multi-receiver-v1";

bool preset_band(const std::string& name) {
    for (const auto& row : band_presets())
        if (name == row.id) return true;
    return false;
}

// The match is exact, so "True" or "1" gives false as the answer and leaves `flag` as it was;
// session_profile turns that into an error.
bool flag_value(const std::string& value, bool& flag) {
    if (value == "true")
        flag = true;
    else if (value == "false")
        flag = false;
    else
        return false;
    return true;
}

bool plain_model(const std::string& model) {
    if (model.size() > 128) return false;
    // The bytes are read as unsigned so that UTF-8 text passes: as a signed char, a byte above 127
    // would be negative and fail the test against 32. An empty model passes too.
    for (unsigned char c : model)
        if (c < 32 || c == 127) return false;
    return true;
}

}  // namespace

PlanError::PlanError(PlanIssue issue_, const std::string& message, std::string band_,
                     std::string receiver_, std::string setting_, std::string value_)
    : std::runtime_error(message),
      issue(issue_),
      band(std::move(band_)),
      receiver(std::move(receiver_)),
      setting(std::move(setting_)),
      value(std::move(value_)),
      detail(message) {}

std::vector<std::string> assigned_serials(const std::string& value) {
    return pieces(value, ',');
}

// Whole entries are compared, so "12" is not found in "123,45", and an empty serial matches
// nothing.
bool assigned_to(const std::string& value, const std::string& serial) {
    if (serial.empty()) return false;
    for (const auto& s : assigned_serials(value))
        if (s == serial) return true;
    return false;
}

std::string join_serials(const std::vector<std::string>& serials) {
    std::set<std::string> seen;
    std::string out;
    for (const auto& s : serials) {
        // Empty entries and repeats are skipped while the first occurrence keeps its place: B, A,
        // B becomes "B,A".
        if (s.empty() || !seen.insert(s).second) continue;
        if (!out.empty()) out += ',';
        out += s;
    }
    return out;
}

// The value is rewritten in place. Dropping A from "A,B" leaves "B", and dropping the last serial
// leaves an empty string, the same value session_profile stores for a band line with no receiver.
void drop_serial(std::string& value, const std::string& serial) {
    std::vector<std::string> kept;
    for (auto& s : assigned_serials(value))
        if (s != serial) kept.push_back(s);
    value = join_serials(kept);
}

std::string receiver_name(const ReceiverProfile& receiver) {
    return receiver.model.empty() ? receiver.serial
                                  : receiver.model + " \xC2\xB7 " + receiver.serial;
}

// Turns a session back into the flat map that session_profile reads. It throws on a bad serial
// instead of leaving the receiver out.
Values session_values(const SessionProfile& profile) {
    Values out = profile.values;
    out.erase("serial");
    out["gui-format"] = session_format;
    std::set<std::string> seen;
    for (const auto& r : profile.receivers) {
        // The serial becomes part of the key, so two receivers with the same one would overwrite
        // each other's lines.
        if (!safe_serial(r.serial) || !seen.insert(r.serial).second)
            fail("Invalid or duplicate receiver serial");
        const std::string prefix = "receiver." + r.serial + ".";
        out[prefix + "enabled"] = r.enabled ? "true" : "false";
        out[prefix + "model"] = r.model;
        // Spot and share are written when switched off; without the line, loading leaves the value
        // a new ReceiverProfile starts with.
        if (!r.spot) out[prefix + "spot"] = "false";
        if (!r.share) out[prefix + "share"] = "false";
        for (const auto& [key, value] : r.values) out[prefix + key] = value;
        // emplace does not replace a key already in the map, so an unknown option cannot override
        // a setting written above.
        for (const auto& [key, value] : r.unknown) out.emplace(prefix + key, value);
    }
    for (const auto& [name, value] : profile.assignments) out["band." + name + ".receiver"] = value;
    // What a newer version wrote goes back as it was; what this version sets wins.
    for (const auto& [key, value] : profile.unknown) out.emplace(key, value);
    return out;
}

// Keys in profile.unknown are already complete, while a receiver's unknown options are stored bare
// and get their prefix here. Sorting merges the two groups into one order.
std::vector<std::string> unknown_keys(const SessionProfile& profile) {
    std::vector<std::string> keys;
    for (const auto& [key, value] : profile.unknown) keys.push_back(key);
    for (const auto& r : profile.receivers)
        for (const auto& [option, value] : r.unknown)
            keys.push_back("receiver." + r.serial + "." + option);
    std::sort(keys.begin(), keys.end());
    return keys;
}

SessionProfile session_profile(const Values& values) {
    SessionProfile profile;
    auto format = values.find("gui-format");
    // The single-receiver form: the settings are taken over as they are, and a serial that is not
    // empty becomes one ticked receiver. Without it the session has no receivers.
    if (format == values.end()) {
        profile.values = values;
        profile.values.erase("serial");
        auto serial = values.find("serial");
        if (serial != values.end() && !serial->second.empty()) {
            ReceiverProfile r;
            r.serial = serial->second;
            r.enabled = true;
            profile.receivers.push_back(r);
        }
        return profile;
    }
    if (format->second != session_format) fail("Unsupported GUI profile format");

    std::map<std::string, ReceiverProfile> receivers;
    // Keys arrive sorted, so an unknown option such as "aaa" comes before "enabled" of the same
    // receiver. It waits here until the loop has shown whether that receiver is made.
    std::map<std::string, Values> stray;  // newer options of a receiver not made yet
    for (const auto& [key, value] : values) {
        if (key == "gui-format") continue;
        if (starts_with(key, "receiver.")) {
            std::string rest = key.substr(9);
            // The serial ends at the first dot and the option keeps later ones: "receiver.A1.x.y"
            // gives serial A1 and option x.y.
            auto dot = rest.find('.');
            if (dot == std::string::npos) fail("Malformed receiver profile key");
            std::string serial = rest.substr(0, dot);
            std::string option = rest.substr(dot + 1);
            if (!safe_serial(serial)) fail("Invalid receiver serial in profile");
            // A receiver is made by the keys this version reads, not by a newer one's alone.
            const bool read_here = option == "enabled" || option == "spot" || option == "share" ||
                                   option == "model" || device_keys().count(option) ||
                                   starts_with(option, "remote-");
            if (!read_here && !receivers.count(serial)) {
                stray[serial][option] = value;
                continue;
            }
            // The first readable key makes the receiver and later ones find it again. It starts
            // unticked, so a receiver without an enabled line stays off.
            auto [it, made] = receivers.try_emplace(serial);
            if (made) {
                it->second.serial = serial;
                it->second.enabled = false;
            }
            ReceiverProfile& r = it->second;
            if (option == "enabled") {
                if (!flag_value(value, r.enabled)) fail("Receiver enabled must be true or false");
            } else if (option == "spot") {
                if (!flag_value(value, r.spot)) fail("Receiver spot must be true or false");
            } else if (option == "share") {
                if (!flag_value(value, r.share)) fail("Receiver share must be true or false");
            } else if (option == "model") {
                if (!plain_model(value)) fail("Receiver model in profile is not plain text");
                r.model = value;
            } else if (device_keys().count(option)) {
                // Device options are tested before the remote- prefix, so one that is in
                // device_keys is stored here; another remote- option has made the receiver, but
                // its value is not kept.
                r.values[option] = value;
            } else if (starts_with(option, "remote-")) {
            } else {
                r.unknown[option] = value;
            }
        } else if (starts_with(key, "band.")) {
            std::string rest = key.substr(5);
            auto dot = rest.find('.');
            if (dot == std::string::npos || rest.substr(dot + 1) != "receiver")
                fail("Malformed band assignment key");
            std::string name = rest.substr(0, dot);
            // A name with "@" stands for a channel rather than a band, and what follows the sign
            // must be a valid audio id.
            bool consumer = name.size() > 1 && name[0] == '@' && valid_audio_id(name.substr(1));
            // A band this version does not have (a newer one's) is kept, not planned; a
            // name no version could write is refused.
            if (!consumer && !preset_band(name)) {
                if (name.empty() || name[0] == '@') fail("Unsupported assigned band");
                // Stored under the full key, so session_values can put the line back without
                // rebuilding it.
                profile.unknown[key] = value;
                continue;
            }
            // An empty assignment is kept as an entry, not skipped, so the line is written again
            // on the next save.
            if (value.empty()) {
                profile.assignments[name] = "";
                continue;
            }
            auto serials = assigned_serials(value);
            // A channel runs on exactly one receiver, while a band may name several; one bad
            // serial refuses the whole profile.
            bool good = consumer ? serials.size() == 1 : !serials.empty();
            for (const auto& s : serials) good = good && safe_serial(s);
            if (!good) fail("Invalid assigned receiver serial");
            profile.assignments[name] = join_serials(serials);
        } else {
            profile.values[key] = value;
        }
    }
    profile.values.erase("serial");
    // Waiting options join their receiver if a readable key made it. Otherwise they go to the
    // session's unknown keys with the full name rebuilt, so they survive a save without making a
    // receiver.
    for (auto& [serial, options] : stray) {
        if (auto it = receivers.find(serial); it != receivers.end())
            it->second.unknown.merge(options);
        else
            for (auto& [option, value] : options)
                profile.unknown["receiver." + serial + "." + option] = value;
    }
    for (auto& [serial, r] : receivers) {
        auto backend = r.values.find("backend");
        if (backend != r.values.end() && backend->second == "soapy-remote") {
            // The receiver is left out of the session, so its serial must leave the assignments as
            // well, or a band would point at a receiver that is not there. A band that named it
            // alone ends up with an empty assignment.
            for (auto& [name, value] : profile.assignments) drop_serial(value, serial);
            continue;
        }
        // The map is ordered by serial, so the receivers come out in that order whatever their
        // order was before saving.
        profile.receivers.push_back(std::move(r));
    }
    return profile;
}

// Lines that could not be read follow the settings as the tail. session_values runs before save is
// entered, so an invalid serial throws before the file is touched.
void save_session(const std::string& path, const SessionProfile& profile) {
    std::string kept;
    if (!profile.kept.empty()) kept = "# Lines this version could not read, kept as they were:\n";
    for (const auto& line : profile.kept) kept += line + "\n";
    save(path, session_values(profile), kept);
}

SessionProfile load_session(const std::string& path) {
    SessionText read = read_session_text(path, session_file_text(path));
    Values& map = read.values;
    // Keys of no version but a newer one's alone make no session; nor does a file of lines
    // none of which reads.
    if (map.empty()) {
        // The order decides which reason the user sees: binary data first, then the first line
        // problem, and an empty file last.
        if (!read.text)
            throw SessionFileError("The configuration file " + path +
                                   " is not a text file: it holds binary data, not settings.");
        if (!read.problems.empty()) fail(read.problems.front());
        throw SessionFileError("The configuration file " + path + " holds no settings.");
    }
    // This looks at the top-level backend key, not at those under a receiver's prefix. A missing
    // backend passes, while the three iq and start keys refuse the profile by being present, even
    // when empty.
    auto backend = map.find("backend");
    if ((backend != map.end() && !names_backend(backend->second, BackendType::sdrplay)) ||
        map.count("iq-file") || map.count("start-utc") || map.count("iq-rate"))
        fail("The launcher supports live SDRplay profiles only");
    SessionProfile profile = session_profile(map);
    // merge moves over keys that are not there yet, so what session_profile put into unknown
    // stays.
    profile.unknown.merge(read.unknown);
    profile.kept = std::move(read.kept);
    profile.problems = std::move(read.problems);
    profile.repeated = std::move(read.repeated);
    // Relative paths are resolved against the working directory at load time, and "." and ".." are
    // removed by text alone, without following links. From /home/u, "logs/../all.txt" becomes
    // /home/u/all.txt.
    auto absolute = [](std::string& value) {
        value = fs::absolute(fs::path(value)).lexically_normal().string();
    };
    for (const char* key :
         {"all-txt", "work-dir", "wav", "api-library", "decoder", "js8-decoder", "wspr-decoder",
          "history-db", "signal-journal", "wefax-images", "survey-journal"}) {
        auto it = profile.values.find(key);
        // An empty value means no path is set, so it is left empty rather than resolved.
        if (it == profile.values.end() || it->second.empty()) continue;
        std::string k = key;
        // For the journal keys "off" is a keyword; made absolute, it would turn into a file of
        // that name.
        if ((k == "history-db" || k == "signal-journal" || k == "survey-journal") &&
            it->second == "off")
            continue;
        // A program name without a slash is left as it is, while "bin/tool" is resolved like the
        // other paths.
        if ((k == "decoder" || k == "js8-decoder" || k == "wspr-decoder") &&
            it->second.find('/') == std::string::npos)
            continue;
        absolute(it->second);
    }
    for (auto& r : profile.receivers) {
        auto it = r.values.find("api-library");
        if (it != r.values.end() && !it->second.empty()) absolute(it->second);
    }
    // These are set after reading, so whatever the file said about running as a daemon or its pid
    // and log files does not reach the session or its next save.
    profile.values["daemon"] = "false";
    profile.values.erase("pid-file");
    profile.values.erase("log-file");
    return profile;
}

}  // namespace launcher
