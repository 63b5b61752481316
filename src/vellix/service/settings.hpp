#pragma once
// The service's settings document: built-in defaults, the merge of a file or a client's
// document over them, the upgrade of older files, the checks every kept document
// passes, its typed reading, and the store that keeps it.
#include <boost/json.hpp>

#include <functional>
#include <memory>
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
    // For entries a person types into a list: the later entries that break the rule too,
    // each with its sentence.
    bool entries = false;
    std::vector<std::pair<std::vector<std::string>, std::string>> more;
    // What a person is told: the sentence; for list entries every one, each with its place.
    std::string listing() const;
};
// The accepted document, or throws the SettingsFault of the first broken rule. A number
// rounded or brought into its range is named in `notes`, with what is used instead.
ServiceSettings validated(const boost::json::value& value, std::vector<std::string>* notes = nullptr);
// The accepted document of a settings file: every member that breaks a rule keeps its
// default (a list entry is left out; a doubtful `sharing` is off), every other keeps its
// value, and `notes` gets a sentence for each member so treated.
ServiceSettings validated_keeping(boost::json::value file, std::vector<std::string>& notes);

// The document as the service reads it, parsed once from a validated document: every
// member with its default's type. `station` and `receivers` stay JSON: they go on whole to
// the listeners, the directory and the broker.
struct Settings {
    boost::json::object station;
    struct Listeners {
        double max = 10, per_address = 2, session_minutes = 60, cooldown_minutes = 10, idle_minutes = 30;
    } listeners;
    struct Content {
        std::vector<std::string> modes;
        bool block_fm_broadcast = false, block_am_broadcast = false;
    } content;
    std::vector<std::string> banned;
    struct Network {
        double port = 8074;
        bool upnp = false;
        std::vector<std::string> ice;
    } network;
    struct Directory {
        std::string url;
        bool listed = true;
        std::string id, secret, email;
    } directory;
    struct Relay {
        bool enabled = false;
        std::string key, url;
        bool fallback = true;
        std::string auto_key;
    } relay;
    bool sharing = true, sharing_pending = false, attach = true;
    boost::json::array receivers;

    // From a document `validated` accepted; back to the same document.
    static Settings of(const boost::json::object& document);
    boost::json::object document() const;

    bool is_banned(const std::string& address) const;
    // Why a tune record would stream broadcast audio the station does not pass on; empty when allowed.
    std::string blocked_reason(const boost::json::object& tune, bool relayed) const;
};

// The kept document, its typed reading and the file it is saved to. Readers take a copy
// or the typed reading, never a reference into the store.
class SettingsStore {
public:
    // What a save changed, for those who wake on it: the station's identity (reach and relay),
    // or only its network.
    std::function<void(bool identity, bool network)> changed;

    // Start-up: the file and the document read from it (validated).
    void open(std::string path, ServiceSettings document);
    const std::string& path() const { return path_; }
    ServiceSettings current() const;
    std::shared_ptr<const Settings> now() const;
    // Writes the (validated) document to the file, then makes it the kept one and tells
    // `changed` when the reachability or relay parts changed.
    void save(const ServiceSettings& document);
    // One read-modify-save at a time: `change` gets a current copy and returns the new
    // document, which is validated and saved under the same lock. Returns what was saved.
    ServiceSettings change(const std::function<ServiceSettings(ServiceSettings)>& change);

private:
    mutable std::mutex lock_;  // held only for a copy or a swap
    ServiceSettings document_;
    std::shared_ptr<const Settings> typed_;
    std::string path_;
    std::mutex save_lock_;    // one writer of the file at a time
    std::mutex change_lock_;  // one read-modify-save at a time
};

std::string text(const boost::json::object& object, const std::string& section, const std::string& key);
double number(const boost::json::object& object, const std::string& section, const std::string& key);

bool address_matches(const std::string& address, const std::string& pattern);
// What clients and logs see in place of a secret; a document sent back with it keeps the secret.
inline constexpr const char* secret_mask = "********";
// The document with directory.secret, relay.key and relay.auto_key masked when set.
boost::json::object masked(boost::json::object document);
// Puts the kept secrets back where a client sent the mask.
void unmask(boost::json::object& incoming, const boost::json::object& kept);

}  // namespace vellix
