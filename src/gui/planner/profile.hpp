#pragma once
// Launcher profile files: the key = 'value' text the desktop program hands to each engine
// and keeps its own settings in, the per-user folders they live in, and their check by the
// engine's own option parser.
#include <cstddef>
#include <map>
#include <set>
#include <string>

#include "engine/core/backend_type.hpp"
#include "engine/core/options.hpp"

namespace launcher {

// Key to value, sorted byte-wise by key: the order of the lines in a profile file.
using Values = std::map<std::string, std::string>;

// The engine's on/off keys, handed to the parser as --key or --no-key.
const std::set<std::string>& switches();
// Keys whose values are file or folder paths ("off" is no path for the journal keys).
const std::set<std::string>& path_keys();
// The 25 keys a receiver's own settings may hold.
const std::set<std::string>& device_keys();

// `name` in the per-user configuration or state folder (the engine's folder rules);
// throws "Cannot determine your profile folder".
std::string config_path(const std::string& name);
std::string state_path(const std::string& name);
// `name` in the folder of the engines' control sockets, where the web SDR's broker finds them.
std::string control_socket_path(const std::string& name);

// `prefix` and 16 hex digits of a hash of `whole`: a short name that stands for a long text.
std::string hashed_name(const std::string& prefix, const std::string& whole);
// `path`, or when it is too long for a local socket a short name for it beside it or in the
// runtime folder; throws a sentence saying what to shorten when none fits.
std::string fitting_socket_path(const std::string& path);
// The control socket and profile file of engine `index` that the desktop program of
// process `gui_pid` starts.
struct EngineFiles {
    std::string control_socket;
    std::string profile;
};
EngineFiles engine_files(long gui_pid, std::size_t index);

// Removes what desktop programs no longer running left of their engines' files (one that
// was killed could not): control sockets nothing answers on, the engines' lock files
// ("<socket>.lock") no engine holds, and profiles, a relaunch's ("session-<pid>-r<n>.conf")
// too. The number of files removed.
std::size_t remove_leftovers_of_gone_programs();

// The whole file text; refuses keys and values that would not read back as written.
std::string serialize(const Values& values);
// Writes the file owner-only under a temporary name, syncs it and renames it into place;
// `tail` follows the settings as it is.
void save(const std::string& path, const Values& values, const std::string& tail = "");
// A single-receiver profile, paths made absolute, checked by the engine's parser.
Values load(const std::string& path);
// The engine's Options for the map; throws the parser's sentence.
Options validate(const Values& values);
// The backend a receiver's values name: SDRplay when they name none, none for a name no
// built-in backend has.
std::optional<BackendType> backend_of(const Values& values);

// Profile defaults and per-mode reduction.
Values defaults();
Values for_mode(Values values, bool decoding);
Options capture(const Values& values);
std::string rx888_default_rate(unsigned threads);
std::string upper(const std::string& text);
// Whether a callsign and grid as the owner typed them may report: what the engine takes.
bool reporting_station(const std::string& callsign, const std::string& grid);
bool reporting_station(const Values& values);
// A locator as it is written: trimmed, its field and square in capitals and the rest in small
// letters ("em10AB" is EM10ab).
std::string grid_text(const std::string& text);

}  // namespace launcher
