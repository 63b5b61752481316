// Receiver discovery: the engines the broker may share, found by their control sockets,
// with their range, decoders, device name and FM ability.
#include <algorithm>
#include <chrono>
#include <utility>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include "engine/core/backend_type.hpp"
#include "platform/local_socket.hpp"
#include "platform/product_folders.hpp"
#include "vellix/broker/broker.hpp"
#include "vellix/common/text.hpp"

namespace vellix::broker {

namespace fs = std::filesystem;

namespace {

// Counts on the steady clock, so a change of the system time can't stretch or shorten the spans
// between misses or since an engine's start.
double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// An own engine gets this long to open its control socket before the report goes without it.
constexpr double engine_start_seconds = 20;
}  // namespace

// Hands out a copy of the list, so callers can go through it, and ask engines meanwhile, without
// holding receivers_lock. A receiver that a pass drops stays alive as long as such a copy holds
// it.
std::vector<ReceiverPtr> Broker::all_receivers() {
    std::lock_guard lock(receivers_lock);
    return receivers;
}

// The caller is counted in urgent_ before it waits, which keeps lock_poll's callers back even if
// the turn falls free first. The count drops again once the turn is taken.
void EngineTurn::lock() {
    std::unique_lock hold(mutex_);
    ++urgent_;
    urgent_free_.wait(hold, [&] { return !busy_; });
    --urgent_;
    busy_ = true;
}

// A poll takes the turn only when no urgent caller is queued, so a steady run of urgent ones keeps
// polls waiting.
void EngineTurn::lock_poll() {
    std::unique_lock hold(mutex_);
    poll_free_.wait(hold, [&] { return !busy_ && urgent_ == 0; });
    busy_ = true;
}

// Whether an urgent caller waits is read under the mutex, but the wake-up follows its release, so
// the woken thread need not wait for the mutex. Waking a poll while an urgent caller is queued
// would be lost: its condition would still be false.
void EngineTurn::unlock() {
    bool urgent;
    {
        std::lock_guard hold(mutex_);
        busy_ = false;
        urgent = urgent_ > 0;
    }
    // One waiter at a time: a woken one that finds the turn taken waits for the next unlock.
    if (urgent) urgent_free_.notify_one();
    else poll_free_.notify_one();
}

// Both edges must lie within one receiver's range; a span across two receivers finds neither.
// Where ranges overlap, the first in the list wins, and discovery keeps that list in socket path
// order. Null when none covers it.
ReceiverPtr Broker::receiver_for(double lo, double hi) {
    for (const auto& r : all_receivers())
        if (lo >= r->lo.load() && hi <= r->hi.load()) return r;
    return nullptr;
}

// Splits at commas, then at the first equals sign: "a=1,b,c=x=y" gives a as "1" and c as "x=y",
// while b is skipped. A repeated key keeps its last value.
std::map<std::string, std::string> fields(const std::string& text) {
    std::map<std::string, std::string> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        std::string piece = text.substr(start, end - start);
        if (auto eq = piece.find('='); eq != std::string::npos) out[piece.substr(0, eq)] = piece.substr(eq + 1);
        start = end + 1;
    }
    return out;
}

// A line counts only when the whole of it matches: name = 'some text' gives "some text", and the
// quotes may be absent. A key can't contain #, so comment lines drop out. A file that can't be
// opened gives an empty map.
std::map<std::string, std::string> conf_values(const std::string& path) {
    static const std::regex line_form(R"(\s*([^#=\s]+)\s*=\s*'?([^']*)'?\s*)");
    std::map<std::string, std::string> out;
    std::ifstream in(path);
    std::smatch m;
    for (std::string line; std::getline(in, line);)
        if (std::regex_match(line, m, line_form)) out[m[1]] = m[2];
    return out;
}

namespace {

// The spotter's folder in `parent`: its own, else the folder of its earlier name when only
// that one is there.
std::string product_folder(const std::string& parent) {
    // With an error code these calls report trouble instead of throwing. symlink_status looks at
    // the link itself, so a link whose target is gone still counts as present.
    std::error_code error;
    const fs::path own = fs::path(parent) / platform::spotter_folder_name;
    const fs::path earlier = fs::path(parent) / "tellomar-tuner";
    if (!fs::exists(fs::symlink_status(own, error)) && fs::exists(fs::symlink_status(earlier, error)))
        return earlier.string();
    return own.string();
}

// Searching backwards from position 0 can match only at the start, so the rest of a long text is
// not scanned.
bool starts(const std::string& text, const std::string& head) { return text.rfind(head, 0) == 0; }

// How the user reads a backend's name; an unknown name as it is.
std::string display_name(const std::string& backend) {
    const auto type = parse_backend(backend);
    return type ? std::string(traits(*type).display_name) : backend;
}

// Finds the profile whose audio-control is this socket and names the device from its backend. An
// empty result, for no such profile or for an RTL-SDR, makes device_name ask the engine itself.
std::string profile_device(const std::string& roaming_data, const std::string& socket) {
    const std::string folder = product_folder(roaming_data);
    std::vector<std::string> files;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
        if (it->path().extension() == ".conf") files.push_back(it->path().string());
    for (const std::string& file : files) {
        auto values = conf_values(file);
        if (values["audio-control"] != socket) continue;
        const auto backend = parse_backend(values["backend"]);
        if (backend == BackendType::rx888) return std::string(traits(BackendType::rx888).display_name);
        if (backend == BackendType::rtl_sdr) return {};
        auto receivers_conf = conf_values((fs::path(folder) / platform::remembered_receivers_name).string());
        // The model is remembered by serial: serial 123 is looked up as "receiver.123.model".
        // Without an entry the plain backend name stands alone.
        std::string model = receivers_conf["receiver." + values["serial"] + ".model"];
        const std::string sdrplay(traits(BackendType::sdrplay).display_name);
        return model.empty() ? sdrplay : sdrplay + " " + model;
    }
    return {};
}

// The engine's status line and the lines of its channels.
std::vector<std::string> lines_of(const std::string& text) {
    // Unlike fields, this stops at the end of the text, so a final line break adds no empty line
    // and an empty text gives no lines at all.
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

// Strict on purpose of the caller: a missing key, a value that is no number or one with trailing
// characters such as "100x" throws, and discovery_pass counts the whole answer as a miss.
double number_of(const std::map<std::string, std::string>& values, const std::string& key) {
    auto it = values.find(key);
    if (it == values.end()) throw std::runtime_error("missing " + key);
    std::size_t used = 0;
    double v = std::stod(it->second, &used);
    if (used != it->second.size()) throw std::runtime_error("bad " + key);
    return v;
}

// The receiver's lock is held for the whole exchange, and a failure is swallowed, so callers can't
// tell whether the request was carried out.
void ask_quietly(Receiver& receiver, const std::string& request, double seconds) {
    try {
        std::lock_guard lock(receiver.lock);
        platform::os::ask_receiver(receiver.socket, request, seconds);
    } catch (const std::exception&) {
    }
}

// What an earlier broker left on an engine: listeners' audio channels with their views
// (the engine does not list views; unpolled ones also expire there).
void remove_leftover(Receiver& receiver, const std::string& id) {
    // The view's name is made from the channel's by replacing "qv" with "qvv": channel "qv12-x"
    // has the view "qvv12-x". If the removal fails, the channel is still listed at the next pass
    // and is tried again.
    ask_quietly(receiver, "REMOVE " + id, 4);
    ask_quietly(receiver, "SPECTRUM OFF qvv" + id.substr(2), 2);
}

}  // namespace

// True for "qv12" and for "qv12-" followed by anything but this broker's exact lifetime mark.
// "qvprobe" and "qvv12" have no digit after "qv" and are left alone.
bool Broker::leftover_channel(const std::string& id) {
    if (!starts(id, "qv")) return false;
    std::size_t digits = 2;
    while (digits < id.size() && id[digits] >= '0' && id[digits] <= '9') ++digits;
    if (digits == 2) return false;
    if (digits == id.size()) return true;  // the names of brokers before lifetime marks
    return id[digits] == '-' && id.compare(digits + 1, lifetime.size(), lifetime) != 0;
}

std::string Broker::spotter() { return product_folder(paths.local_data); }

std::string Broker::own_socket() { return (fs::path(paths.control) / "rx").string(); }

// Reads the number after the common prefix: "rx3.sock" in the control folder gives 3, the place in
// spawned. Another folder, or no number after "rx", gives -1.
long Broker::own_index(const std::string& socket) {
    const std::string prefix = own_socket();
    if (!starts(socket, prefix)) return -1;
    const char* p = socket.c_str() + prefix.size();
    char* end = nullptr;
    long n = std::strtol(p, &end, 10);
    return end == p ? -1 : n;
}

// Tries the cheapest source first: the profile for another program's engine, the configured model
// for an own one. Only then is the engine asked, and the backend's display name is the last
// resort.
std::string Broker::device_name(const std::string& socket) {
    const long own = own_index(socket);
    std::string backend;
    if (own < 0) {
        if (std::string name = profile_device(paths.roaming_data, socket); !name.empty()) return name;
    } else {
        std::lock_guard lock(spawned_lock);
        // A socket's number may lie beyond the configured receivers, so it is checked before it is
        // used as an index.
        if (own < static_cast<long>(spawned.size())) {
            const json::object& config = spawned[own].config;
            if (auto* m = config.if_contains("model"); m && m->is_string() && !m->as_string().empty())
                return std::string(m->as_string());
            if (auto* b = config.if_contains("backend"); b && b->is_string()) backend = std::string(b->as_string());
        }
    }
    // spawned_lock has been released by here, so a slow engine doesn't hold up others who need
    // that list.
    try {
        std::string answer = platform::os::ask_receiver(socket, "RADIO DEVICE", 2);
        if (starts(answer, "OK DEVICE ")) {
            // The name starts after the 10 characters of "OK DEVICE " and keeps at most 40, cut at
            // the first line break.
            std::string name = answer.substr(10, 40);
            if (auto nl = name.find('\n'); nl != std::string::npos) name.resize(nl);
            if (!name.empty()) return name;
        }
    } catch (const std::exception&) {
    }
    return display_name(backend);
}

// Returns true only in the pass that settles the question, which discovery_pass treats as a change
// to report. A features field in the status decides at once; otherwise a disabled FM channel is
// tried on the engine.
bool learn_fm(Receiver& receiver, const std::map<std::string, std::string>& status, double capture) {
    if (receiver.fm_known) return false;
    if (auto it = status.find("features"); it != status.end()) {
        bool fm = false;
        std::size_t start = 0;
        const std::string& text = it->second;
        while (start <= text.size()) {
            std::size_t end = text.find('/', start);
            if (end == std::string::npos) end = text.size();
            if (text.compare(start, end - start, "fm") == 0) fm = true;
            start = end + 1;
        }
        receiver.fm = fm;
        receiver.fm_known = true;
        return true;
    }
    // After a probe without a usable answer, probe_wait is 5: the next five passes only count it
    // down, and the sixth tries again.
    if (receiver.probe_wait >= 1) {
        --receiver.probe_wait;
        return false;
    }
    char request[200];
    std::snprintf(request, sizeof request,
                  "ADD id=qvprobe,frequency=%.0f,modulation=FM,bandwidth=10000,audio-rate=%d,enabled=false", capture,
                  12000);
    std::string answer;
    try {
        std::lock_guard lock(receiver.lock);
        answer = platform::os::ask_receiver(receiver.socket, request, 2);
    } catch (const std::exception&) {
    }
    bool fm;
    // Only an error about the modulation or an unknown field means no FM. Any other error shows
    // that the request was refused for a different reason, and counts as yes.
    if (starts(answer, "OK")) fm = true;
    else if (starts(answer, "ERROR"))
        fm = answer.find("Audio modulation must be") == std::string::npos &&
             answer.find("Unknown audio channel field") == std::string::npos;
    else {
        receiver.probe_wait = 5;
        return false;
    }
    receiver.fm = fm;
    receiver.fm_known = true;
    say("receiver " + receiver.device + ": FM " + (fm ? "yes" : "no") + " (" + answer.substr(0, 80) + ")");
    return true;
}

void Broker::discovery_pass() {
    // Read before the sockets are looked for: a configuration that arrives during the pass then
    // differs from passed_config_, and receivers_settled waits for another pass.
    const unsigned config_now = configs;
    std::vector<std::string> folders{paths.control};
    {
        std::lock_guard lock(config_lock);
        if (attach) folders.push_back((fs::path(spotter()) / platform::control_socket_folder_name).string());
    }
    std::vector<std::string> sockets;
    for (const std::string& folder : folders) {
        std::error_code error;
        for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
            if (it->path().extension() == ".sock") sockets.push_back((fs::path(folder) / it->path().filename()).string());
    }
    // Folder order is unspecified. Sorting keeps the comparison with the old list from seeing a
    // mere reordering as a change.
    std::sort(sockets.begin(), sockets.end());

    const auto old = all_receivers();
    std::set<std::string> current;  // the channels of this broker's listeners
    for (const auto& listener : all_listeners()) current.insert(listener->channel_id);
    std::vector<ReceiverPtr> fresh;
    bool changed = false;
    for (const std::string& socket : sockets) {
        ReceiverPtr known;
        // The same object is carried on for the same socket, since the lists are compared by
        // pointer further down.
        for (const auto& r : old)
            if (r->socket == socket) {
                known = r;
                break;
            }
        std::map<std::string, std::string> status;
        std::vector<std::string> channel_lines;
        double capture = 0, span = 0;
        auto decoders = std::make_shared<std::vector<double>>();
        bool failed = false;
        const double asked = steady_seconds();
        try {
            std::string answer = platform::os::ask_receiver(socket, "STATUS", 2);
            // The first three characters, the "OK " of a good answer, are cut off below; anything
            // shorter is treated as a miss.
            if (answer.size() < 3) throw std::runtime_error("short");
            auto lines = lines_of(answer.substr(3));
            status = fields(lines.empty() ? std::string() : lines[0]);
            // An engine that doesn't want to be shared is left out of the new list at once,
            // without the patience given to misses.
            if (status.count("share") && status["share"] == "off") continue;
            capture = number_of(status, "capture");
            span = number_of(status, "span");
            const std::string list = status.count("decoders") ? status["decoders"] : "";
            std::size_t start = 0;
            while (start <= list.size()) {
                std::size_t end = list.find('/', start);
                if (end == std::string::npos) end = list.size();
                if (end > start) {
                    std::string piece = list.substr(start, end - start);
                    std::size_t used = 0;
                    decoders->push_back(std::stod(piece, &used));
                    if (used != piece.size()) throw std::runtime_error("bad decoder");
                }
                start = end + 1;
            }
            channel_lines.assign(lines.size() > 1 ? lines.begin() + 1 : lines.end(), lines.end());
        } catch (const std::exception&) {
            failed = true;
        }
        if (failed) {
            // A known receiver survives three counted misses and goes at the fourth. Failures
            // within miss_seconds of the last counted one don't add to the count, so quick passes
            // can't use it up. A socket that was never known isn't added until it answers.
            if (known && known->misses > 0 && asked - known->missed_at < miss_seconds) {
                fresh.push_back(known);  // asked again soon after a miss: not another one
            } else if (known && known->misses <= 2) {
                ++known->misses;
                known->missed_at = asked;
                fresh.push_back(known);
            }
            continue;
        }
        // The capture frequency is the middle: 7100000 with a span of 200000 covers 7000000 to
        // 7200000.
        const double lo = capture - span * 0.5, hi = capture + span * 0.5;
        // After a miss, a different engine may have taken over the socket. Another device name
        // makes a new Receiver, and so a changed list; an empty name proves nothing, and the old
        // one is kept.
        if (known && known->misses > 0) {
            std::string name = device_name(socket);
            if (!name.empty() && name != known->device) known.reset();
            else known->misses = 0;
        }
        ReceiverPtr receiver = known;
        if (known) {
            if (known->lo != lo || known->hi != hi) {
                known->lo = lo;
                known->hi = hi;
                changed = true;
            }
            // Compared by content, as the pointer is new in each pass. The vector is replaced
            // rather than altered, so a reader that loaded the old one can finish with it.
            auto current = known->decoders.load();
            if (*current != *decoders) {
                known->decoders.store(decoders);
                changed = true;
            }
        } else {
            // Filled in completely before the list is published, so no other thread sees it
            // without its range.
            receiver = std::make_shared<Receiver>(socket, device_name(socket));
            receiver->lo = lo;
            receiver->hi = hi;
            receiver->decoders.store(decoders);
            // An FM probe left by an earlier broker would make this one's fail as a duplicate.
            for (const std::string& line : channel_lines)
                if (fields(line)["id"] == "qvprobe") ask_quietly(*receiver, "REMOVE qvprobe", 4);
        }
        // Channels an earlier broker left go before this one's listeners are given the
        // engine; those of other programs count against its room.
        int others = 0;
        std::vector<std::string> listed;
        for (const std::string& line : channel_lines) {
            auto channel = fields(line);
            // This reference stays valid when the lookup of "socket" below adds an entry, because
            // std::map doesn't move its elements.
            const std::string& id = channel["id"];
            const bool mine = starts(id, "qv") && id.find("-" + lifetime) != std::string::npos;
            // One of this broker's whose listener has left (its REMOVE went astray) goes too.
            if (leftover_channel(id) || (mine && !current.count(id))) remove_leftover(*receiver, id);
            else if (mine) listed.push_back(id);
            else if (!channel["socket"].empty()) ++others;
        }
        receiver->others = others;
        receiver->listed = std::move(listed);
        // The time from before the request, so the channel list is never older than its stamp
        // says.
        receiver->listed_at = asked;
        // learn_fm stands first so that it runs even when a change has already been seen.
        changed = learn_fm(*receiver, status, capture) || changed;
        fresh.push_back(receiver);
    }

    // Equal means the same objects in the same order; new ranges or decoders within them show only
    // in changed.
    if (fresh == old) {
        passed_config_ = config_now;
        // A report that said the receivers were not all found yet is followed by one that
        // says they are, once they are.
        const bool now_settled = receivers_settled() && unsettled_reported.exchange(false);
        look_after_listeners(fresh, changed);
        // When changed is already true, rediscover is not cleared here, and discover goes straight
        // into another pass.
        if (changed || rediscover.exchange(false) || now_settled) notify_station();
        return;
    }
    {
        std::lock_guard lock(receivers_lock);
        receivers = fresh;
    }
    passed_config_ = config_now;  // only now: a report made meanwhile must not call an empty list complete
    unsettled_reported = false;  // the report below says it
    look_after_listeners(fresh, true);
    std::string line = "receivers: ";
    if (fresh.empty()) line += "none";
    for (std::size_t i = 0; i < fresh.size(); ++i) {
        char entry[160];
        std::snprintf(entry, sizeof entry, "%s%s %.3f-%.3f MHz", i ? ", " : "", fresh[i]->device.c_str(),
                      fresh[i]->lo / 1e6, fresh[i]->hi / 1e6);
        line += entry;
    }
    say(line);
    notify_station();
}

// True once a pass has finished under the current configuration and each own engine still within
// its starting time has shown up in the list.
bool Broker::receivers_settled() {
    // Until the service's configuration has been taken (it says whether to attach to the
    // spotter's engines, and which receivers to start), nothing found so far is complete.
    const unsigned taken = configs;
    if (taken == 0 || passed_config_ != taken) return false;
    const auto list = all_receivers();
    const double now = steady_seconds();
    // The list was copied first, so receivers_lock and spawned_lock are not held together here.
    std::lock_guard lock(spawned_lock);
    for (const Spawned& s : spawned) {
        // One started 25 seconds ago and still missing no longer holds the report back, nor does
        // an entry without a process.
        if (!s.process || now - s.started_at >= engine_start_seconds) continue;
        if (std::none_of(list.begin(), list.end(), [&](const ReceiverPtr& r) { return r->socket == s.socket; }))
            return false;
    }
    return true;
}

void Broker::discover(std::stop_token stop) {
    double watch_until = 0;  // looking often, for an engine that went
    while (!stop.stop_requested()) {
        // Cleared before the pass, so a request made while it runs is still seen in the wait
        // below.
        recheck = false;
        discovery_pass();
        const double now = steady_seconds();
        for (const auto& r : all_receivers())
            if (r->misses > 0) watch_until = std::max(watch_until, now + 5);
        // Waits in steps of 0.1 seconds to react quickly: 5 steps, half a second, while watching
        // closely, otherwise 50, about five seconds. A set rediscover ends the wait at once.
        for (int i = 0; i < (now < watch_until ? 5 : 50) && !rediscover; ++i) {
            // Set when an engine's audio connection closes; passes then follow each other quickly
            // for the next minute.
            if (recheck) {
                watch_until = steady_seconds() + 60;
                break;
            }
            if (!nap(stop, 0.1)) return;
        }
    }
}

}  // namespace vellix::broker
