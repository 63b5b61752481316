// The settings API's questions about devices and radio settings, each answered on a
// thread of its own.
#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>

#include "engine/core/backend_type.hpp"
#include "platform/local_socket.hpp"
#include "vellix/broker/broker.hpp"
#include "vellix/common/receivers.hpp"

namespace vellix::broker {

namespace {

// With a start position of 0, rfind can match only at the beginning, so the rest of a long text is
// not searched. An empty head matches any text.
bool starts(const std::string& text, const std::string& head) { return text.rfind(head, 0) == 0; }

}  // namespace

// Reads the texts in the order given. A serial seen in an earlier line or text is dropped later,
// so the first mention decides its backend and model.
json::array device_entries(const std::vector<std::string>& outputs) {
    // The model is matched lazily, up to the first " serial=" that fits. "0: Foo Bar serial=A1
    // available=0" gives model "Foo Bar", serial "A1" and available "0", with the backend group
    // unmatched.
    static const std::regex device_line(R"(^\d+: (.+?) serial=(\S+)(?: available=(\d))?(?:.* backend=(\S+))?)",
                                        std::regex::ECMAScript);
    json::array list;
    std::set<std::string> seen;
    for (const std::string& output : outputs) {
        std::istringstream in(output);
        for (std::string line; std::getline(in, line);) {
            std::smatch m;
            if (!std::regex_search(line, m, device_line, std::regex_constants::match_continuous)) continue;
            // A line that names no backend counts as an sdrplay device.
            const std::string backend = m[4].matched ? m[4].str() : std::string(backend_name(BackendType::sdrplay));
            // RTL-SDR lines are skipped because rtl_dongles() supplies those devices below. The
            // test comes first, so a skipped line does not claim its serial in `seen`.
            if (names_backend(backend, BackendType::rtl_sdr) || !seen.insert(m[2].str()).second) continue;
            // A line without an available field counts as available; with one, only "1" does.
            list.push_back(json::object{{"backend", backend},
                                        {"model", m[1].str()},
                                        {"serial", m[2].str()},
                                        {"available", !m[3].matched || m[3].str() == "1"}});
        }
    }
    for (const auto& dongle : platform::os::rtl_dongles())
        list.push_back(json::object{
            {"backend", backend_name(BackendType::rtl_sdr)},
            {"model", "RTL-SDR " + dongle.name},
            {"serial", dongle.serial},
            {"available", true}});
    return list;
}

// Asks the engine twice, the second time with the rx888 backend. A capture that yields nothing
// becomes an empty text, which adds no devices, so the answer is still sent.
void Broker::list_devices(double q) {
    std::vector<std::string> outputs;
    for (auto argv : {std::vector<std::string>{paths.engine, "--list-devices"},
                      std::vector<std::string>{paths.engine, "--backend", std::string(backend_name(BackendType::rx888)),
                                               "--list-devices"}})
        outputs.push_back(platform::os::capture(argv).value_or(""));
    send_text({{"t", "devices"}, {"q", q}, {"list", device_entries(outputs)}});
}

void Broker::radio_report(double q) {
    json::array list;
    for (const auto& receiver : all_receivers()) {
        json::object entry{{"device", receiver->device},
                           {"lo", receiver->lo.load()},
                           {"hi", receiver->hi.load()},
                           {"attached", !starts(receiver->socket, paths.control)}};
        // The index is checked against the size of `spawned` under its lock before use. A receiver
        // without an entry there gets no serial, backend or saved settings in its answer.
        if (long n = own_index(receiver->socket); n >= 0) {
            std::lock_guard lock(spawned_lock);
            if (n < static_cast<long>(spawned.size())) {
                const json::object& config = spawned[n].config;
                entry["serial"] = config.contains("serial") ? config.at("serial") : json::value();
                entry["backend"] = config.contains("backend") ? config.at("backend") : json::value();
                if (config.contains("model")) entry["model"] = config.at("model");
                auto* radio = config.if_contains("radio");
                entry["saved"] = radio && radio->is_object() ? *radio : json::object();
            }
        }
        // Each question has its own try and takes the receiver's lock anew, so a failed one only
        // leaves its key out and the other is still asked. spawned_lock is already released here.
        for (const auto& [request, key] : {std::pair{"RADIO METER", "meter"}, std::pair{"RADIO STATUS", "status"}}) {
            try {
                std::lock_guard lock(receiver->lock);
                entry[key] = platform::os::ask_receiver(receiver->socket, request, 1);
            } catch (const std::exception&) {
            }
        }
        list.push_back(std::move(entry));
    }
    send_text({{"t", "radio"}, {"q", q}, {"list", list}});
}

// Failures thrown as std::exception become an answer with ok false and the error text, so the
// asker still gets a reply under its `q`.
void Broker::set_radio(double q, json::object question) {
    json::object result;
    try {
        auto* serial = question.if_contains("serial");
        auto* set = question.if_contains("set");
        if (!serial || !set || !serial->is_string()) throw std::runtime_error("which receiver, and what to set?");
        std::vector<std::string> sent;
        std::string socket;
        {
            // Held while the entry is found and changed, then released before the engine is asked,
            // which may take a while. Hence the socket is copied out, and `entry` must not be used
            // after this block.
            std::lock_guard lock(spawned_lock);
            Spawned* entry = nullptr;
            for (Spawned& s : spawned)
                if (auto* own = s.config.if_contains("serial"); own && *own == *serial) {
                    entry = &s;
                    break;
                }
            if (!entry) throw std::runtime_error("that receiver is not one Vellix started");
            const std::string backend = entry->config.contains("backend") && entry->config.at("backend").is_string()
                                            ? std::string(entry->config.at("backend").as_string())
                                            : std::string();
            auto* m = entry->config.if_contains("model");
            const std::string model = m && m->is_string() ? std::string(m->as_string()) : std::string();
            json::object checked = check_radio(*set, backend);
            auto* old = entry->config.if_contains("radio");
            // Starts from a copy of the saved settings, so those the question does not name
            // survive: saved a=1, b=2 with b=3 asked gives a=1, b=3.
            json::object merged = old && old->is_object() ? old->as_object() : json::object();
            for (const auto& [key, value] : checked) {
                merged[key] = value;
                const std::string name(key);
                // Saved with the rest, but not sent to the running engine.
                if (name == "rx888-bias-t") continue;
                // For backends other than rx888, a setting the model does not take is saved but
                // not sent.
                if (!names_backend(backend, BackendType::rx888) && !model_takes(model, name, value)) continue;
                sent.push_back(name + "=" + radio_text(value));
            }
            entry->config["radio"] = merged;
            socket = entry->socket;
        }
        // Nothing needs to go to the engine, so saving was the whole job.
        if (sent.empty()) {
            result = {{"ok", true}};
        } else {
            std::string request = "RADIO SET ";
            // Commas go between settings only: "a=1" and "b=2" make "RADIO SET a=1,b=2".
            for (std::size_t i = 0; i < sent.size(); ++i) request += (i ? "," : "") + sent[i];
            std::string answer = platform::os::ask_receiver(socket, request, 3);
            if (starts(answer, "OK")) result = {{"ok", true}, {"reply", answer.substr(0, 300)}};
            else result = {{"ok", false}, {"error", answer.substr(0, 300)}};
        }
    } catch (const std::exception& fault) {
        result = {{"ok", false}, {"error", fault.what()}};
    }
    send_text({{"t", "radio-set"}, {"q", q}, {"list", json::array{result}}});
}

}  // namespace vellix::broker
