// The broker's own engines: one per receiver of the service's list, kept in line with it,
// restarted with a growing delay when they stop, and stopped together.
#include <chrono>
#include <cstdio>

#include "engine/core/backend_type.hpp"
#include "vellix/broker/broker.hpp"
#include "vellix/common/receivers.hpp"
#include "vellix/common/text.hpp"

namespace vellix::broker {

namespace {

// A steady clock, so that a change of the system's time neither hurries nor delays a restart.
double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

// Gives plain digits without fraction or exponent, as in 2400000.0 to "2400000".
std::string whole(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.0f", value);
    return text;
}

std::string text_of(const json::object& config, const char* key) {
    auto* v = config.if_contains(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

// The configuration as far as a running engine cannot take it by a radio change.
json::object restart_part(json::object config) {
    // Works on its own copy. Configurations that differ just in other radio keys compare equal and
    // need no restart. One with a radio object and one without still differ, because an emptied
    // object stays in place.
    if (auto* radio = config.if_contains("radio"); radio && radio->is_object()) {
        json::object kept;
        if (auto* bias = radio->as_object().if_contains("rx888-bias-t")) kept["rx888-bias-t"] = *bias;
        config["radio"] = kept;
    }
    return config;
}

}  // namespace

// Builds the arguments for receiver n. rtl_port comes back nonzero only for an rtl_sdr without a
// serial, which tells start_receiver to provide an rtl_tcp on that port.
std::vector<std::string> Broker::engine_command(const json::object& config, int n, int& rtl_port) {
    const std::string name = text_of(config, "backend");
    const auto backend = parse_backend(name);
    const std::string serial = text_of(config, "serial");
    // Must be the same path apply_receivers stores in the entry, since engine_gone finds the
    // engine by it.
    const std::string socket = own_socket() + std::to_string(n) + ".sock";
    std::vector<std::string> argv{paths.engine, "--config",        paths.null_file, "--mode",     "receivers",
                                  "--backend",  name,              "--audio-control", socket,      "--all-txt",
                                  paths.null_file, "--no-daemon"};
    if (backend == BackendType::rx888) {
        argv.insert(argv.end(), {"--rx888-coverage", "all"});
    } else {
        TuningPlan plan = plan_for(config);
        argv.insert(argv.end(), {"--center-frequency", whole(plan.center), "--sample-rate", whole(plan.sample_rate)});
    }
    if (backend == BackendType::sdrplay && !serial.empty()) argv.insert(argv.end(), {"--serial", serial});
    if (auto* radio = config.if_contains("radio"); radio && radio->is_object()) {
        const std::string model = text_of(config, "model");
        for (const auto& [key, value] : radio->as_object()) {
            // Settings the named model does not take are left off the command line; for rx888 all
            // are passed on.
            if (backend != BackendType::rx888 && !model_takes(model, std::string(key), value)) continue;
            argv.push_back("--" + std::string(key));
            argv.push_back(radio_text(value));
        }
    }
    rtl_port = 0;
    if (backend == BackendType::rtl_sdr) {
        if (!serial.empty()) {
            argv.insert(argv.end(), {"--serial", serial});
        } else {
            // A port for each position, so that receivers do not collide: receiver 2 gets 12342.
            rtl_port = 12340 + n;
            argv.insert(argv.end(), {"--rtl-port", std::to_string(rtl_port)});
        }
    }
    return argv;
}

// Needs spawned_lock held by the caller. If the command cannot be built, no process is started,
// and supervise_pass tries again 30 seconds later.
void Broker::start_receiver(Spawned& entry, int n) {
    int port = 0;
    std::vector<std::string> argv;
    try {
        argv = engine_command(entry.config, n, port);
    } catch (const std::exception& fault) {
        say("receiver " + std::to_string(n) + ": " + fault.what());
        return;
    }
    if (port) {
        // The helper is started before the engine that is given its port, and listens on the
        // loopback address only.
        std::string program = platform::os::find_helper("rtl_tcp");
        if (!program.empty())
            entry.rtl_tcp = platform::os::start_process({program, "-a", "127.0.0.1", "-p", std::to_string(port), "-d", "0"},
                                              entry.log + ".rtl_tcp");
        else
            say("receiver " + std::to_string(n) + ": no rtl_tcp here; using one already serving port " +
                std::to_string(port));
    }
    entry.process = platform::os::start_process(argv, entry.log);
    entry.started_at = now();
    say("started receiver " + std::to_string(n) + " (" + text_of(entry.config, "backend") + " " +
        text_of(entry.config, "serial") + ")");
}

void Broker::stop_spawned() {
    // Both processes of every entry go into one call. The pointers lead into spawned, so the
    // caller must hold spawned_lock throughout.
    std::vector<std::shared_ptr<platform::os::Process>*> all;
    for (Spawned& s : spawned) {
        all.push_back(&s.process);
        all.push_back(&s.rtl_tcp);
    }
    platform::os::stop_processes(all);
}

// Stops what no longer fits and records the new list; starting is left to supervise_pass. Entries
// are compared by position. A list of another length restarts everything: going from three
// receivers to two stops all three engines.
void Broker::apply_receivers() {
    std::vector<json::object> wanted;
    {
        // Copied and released before spawned_lock is taken, so the two locks are never held
        // together here.
        std::lock_guard lock(config_lock);
        for (const json::value& v : configured)
            if (v.is_object()) wanted.push_back(v.as_object());
    }
    std::lock_guard lock(spawned_lock);
    if (spawned.size() == wanted.size()) {
        for (std::size_t n = 0; n < wanted.size(); ++n) {
            Spawned& entry = spawned[n];
            if (restart_part(entry.config) != restart_part(wanted[n])) {
                say("receiver " + std::to_string(n) + ": settings changed; restarting it");
                platform::os::stop_processes({&entry.process, &entry.rtl_tcp});
                // A time long past, so the next pass need not wait out an earlier delay; the
                // failure count starts afresh with the new settings.
                entry.restart_at = 0;
                entry.backoff = 2;
                entry.failures = 0;
            }
            // Stored even without a restart, so that an engine that stops later comes back with
            // the current radio settings.
            entry.config = wanted[n];
        }
        return;
    }
    stop_spawned();
    spawned.clear();
    for (std::size_t n = 0; n < wanted.size(); ++n) {
        Spawned entry;
        entry.config = wanted[n];
        entry.socket = own_socket() + std::to_string(n) + ".sock";
        entry.log = paths.base + "/receiver-" + std::to_string(n) + ".log";
        spawned.push_back(std::move(entry));
    }
}

// restart_at has two meanings: for a stopped engine it is the earliest time of the next start, for
// a running one the end of its 30-second trial.
void Broker::supervise_pass() {
    bool changed = false;
    {
        std::lock_guard lock(spawned_lock);
        for (std::size_t n = 0; n < spawned.size(); ++n) {
            Spawned& entry = spawned[n];
            const double t = now();
            if (entry.process && platform::os::finished(entry.process)) {
                say("receiver " + std::to_string(n) + " stopped; see " + entry.log);
                platform::os::stop_processes({&entry.rtl_tcp});
                entry.restart_at = t + entry.backoff;
                // Beginning at 2, the waits are 2, 4, 8, 16, 32 and then 60 seconds for as long as
                // the engine keeps stopping within its trial.
                entry.backoff = std::min(2 * entry.backoff, 60.0);
                ++entry.failures;
                changed = true;
            }
            if (entry.process) {
                // The engine has outlived its trial, so its next stop is treated as a first one
                // again.
                if (entry.restart_at <= t) {
                    entry.backoff = 2;
                    entry.failures = 0;
                }
                continue;
            }
            if (entry.restart_at <= t) {
                start_receiver(entry, static_cast<int>(n));
                // Also holds when start_receiver could not start anything, which spaces such
                // attempts 30 seconds apart.
                entry.restart_at = t + 30;
                changed = true;
            }
        }
    }
    // Sent after the lock is released, because station_report takes spawned_lock.
    if (changed) notify_station();
}

// True after enough stops in a row without a completed trial. A socket that is not one of the
// broker's own engines gives false. Listener::apply uses this to choose what it tells the
// listener.
bool Broker::engine_gone(const std::string& socket) {
    std::lock_guard lock(spawned_lock);
    for (const Spawned& entry : spawned)
        if (entry.socket == socket) return entry.failures >= engine_restart_limit;
    return false;
}

void Broker::supervise(std::stop_token stop) {
    // The first pass runs at once, then one follows each second until nap reports a stop.
    do supervise_pass();
    while (nap(stop, 1));
}

}  // namespace vellix::broker
