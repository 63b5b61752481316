#pragma once
// The service's settings document: built-in defaults, the merge of a file or a client's
// document over them, the upgrade of older files, the checks every kept document
// passes, the one kept copy with its lock, and the small questions the rest of the
// service asks of it.
#include <boost/json.hpp>

#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace vellix {

using ServiceSettings = boost::json::object;

// The defaults as one JSON text.
const char* default_settings_text();
// Lays `source` over `target`: objects merge member by member, everything else replaces.
void merge(boost::json::object& target, const boost::json::object& source);
// Upgrade steps of a file written by an older release (start-up only).
void upgraded(boost::json::object& file);
// A rule of the document that a member broke: the sentence, and the member.
struct SettingsFault : std::runtime_error {
    SettingsFault(std::vector<std::string> at, const std::string& sentence);
    std::vector<std::string> at;  // member names from the top, list positions in decimal
    std::string where() const;    // "relay.key", "access.banned[2]"
};
// The accepted document, or throws the SettingsFault of the first broken rule.
ServiceSettings validated(const boost::json::value& value);
// The accepted document of a settings file: every member that breaks a rule keeps its
// default (a list entry is left out; a doubtful `sharing` is off), every other keeps its
// value, and `notes` gets a sentence for each member so treated.
ServiceSettings validated_keeping(boost::json::value file, std::vector<std::string>& notes);

// The kept document and its lock (held only for a copy, a swap or one short read).
extern ServiceSettings settings;
extern std::mutex settings_lock;
// The settings file the document is saved to.
extern std::string settings_path;

ServiceSettings current();
// Writes the (validated) document to the file, then makes it the kept one and wakes
// the reachability and relay threads when their parts changed.
void save_settings(const ServiceSettings& document);
// One read-modify-save at a time: `change` gets a current copy and returns the new
// document, which is validated and saved under the same lock. Returns what was saved.
ServiceSettings change_settings(const std::function<ServiceSettings(ServiceSettings)>& change);

std::string text(const boost::json::object& object, const std::string& section, const std::string& key);
double number(const boost::json::object& object, const std::string& section, const std::string& key);
// The same on a current copy, for readers that do not hold the lock.
std::string text(const std::string& section, const std::string& key);
double number(const std::string& section, const std::string& key);

bool sharing();
bool banned(const std::string& address);
bool address_matches(const std::string& address, const std::string& pattern);
// Why a tune record would stream broadcast audio the station does not pass on; empty when allowed.
std::string blocked_reason(const boost::json::object& tune, bool relayed);

// What clients and logs see in place of a secret; a document sent back with it keeps the secret.
inline constexpr const char* secret_mask = "********";
// The document with directory.secret, relay.key and relay.auto_key masked when set.
boost::json::object masked(boost::json::object document);
// Puts the kept secrets back where a client sent the mask.
void unmask(boost::json::object& incoming, const boost::json::object& kept);

}  // namespace vellix
