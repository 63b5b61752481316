/*
 * Runs the service program from its command line to its exit. Defaults, options and then the
 * settings file decide the paths and the port; the public port is opened before any thread starts,
 * so a failure up to there is a plain return with an exit code. After that every long-running job
 * gets a thread with a stop token, and all of them share one Service object that lives in
 * service()'s own frame. The main thread waits for the stop, takes leave of the listeners, ends
 * the threads and leaves through _Exit, so that frame is never unwound under a thread that is
 * still running.
 */
#include "vellix/service/service.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <functional>
#include <stop_token>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>

#include "platform/owner.hpp"
#include "platform/product_folders.hpp"
#include "platform/service.hpp"
#include "platform/thread.hpp"
#include "vellix/common/text.hpp"
#include "vellix/common/version.hpp"
#include "vellix/service/broker_link.hpp"
#include "vellix/service/front.hpp"
#include "vellix/service/reach.hpp"
#include "vellix/service/sessions.hpp"
#include "vellix/service/settings.hpp"
#include "vellix/service/settings_api.hpp"
#include "vellix/service/state.hpp"
#include "vellix/service/watcher.hpp"

namespace vellix {

namespace json = boost::json;

namespace {

constexpr const char* usage =
    "usage: vellix [--config FILE] [--www DIR] [--owner USER] [--broker-socket PATH] [--settings-socket PATH] "
    "[--trust CA_FILE] [--portmap off|SSDP[,GATEWAY]]\n";

constexpr const char* help =
    "The Vellix web SDR service: the listener page, WebSockets and WebRTC on its port (8074 unless\n"
    "its settings say otherwise), the settings API on settings.sock.\n"
    "  --config FILE              settings file (default vellix.json in the data folder)\n"
    "  --www DIR                  the listener page's folder (default the page installed with this copy)\n"
    "  --owner USER               station owner for this run, instead of the recorded one\n"
    "  --broker-socket PATH       the broker's socket\n"
    "  --settings-socket PATH     the settings API's socket\n"
    "  --trust CA_FILE            another certificate authority for the directory, relay and certificate\n"
    "  --portmap off|SSDP[,GATEWAY[:PORT]]\n"
    "                             no port mapping, or where the router is\n"
    "  --service                  run under the service manager (the unit vellix --install writes)\n"
    "  --help                     print this text\n"
    "  --version                  print the version\n"
    "Setup (as root; each is the only thing the program does that run):\n"
    "  vellix --install [--product NAME]\n"
    "                             make the vellix account and data folder, record the signed-in\n"
    "                             user as station owner, write and start vellix.service and the\n"
    "                             owner's vellix-broker.service, open the port in the firewall\n"
    "  vellix --uninstall [--product NAME] [--remove-settings]\n"
    "                             remove what --install set up (and, with --remove-settings, the data folder)\n"
    "  vellix --stop-all          stop the service and every broker\n"
    "  vellix --start-all         start the service and the owner's broker\n"
    "  vellix --set-owner ACCOUNT make the account (a user name or id) the station owner and\n"
    "                             start their broker\n"
    "  vellix --stay-on-air on|off\n"
    "                             keep the owner's broker running while nobody is logged in\n"
    "  vellix --open-port         put the firewall rule on the service's port of now (the units\n"
    "                             that --install writes run it at each start and settings change)\n";

// Reads the leading digits and ignores the rest: "8080x" gives 8080, while "" and "x" give 0. The
// loop ends once the value passes 1000000 ("12345678" gives 1234567), so the result is at most
// 10000009 and the int cannot overflow. Whether the number suits its use is for the caller to
// judge.
int lenient_number(const std::string& text) {
    int n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        n = n * 10 + (c - '0');
        if (n > 1000000) break;
    }
    return n;
}

// The settings file as far as it can be used: a member that breaks a rule keeps its
// default and is named in the log; every other member (the port among them) keeps its
// value. A file that cannot be read as JSON at all leaves sharing off.
void load_settings(SettingsStore& store, const std::string& settings_path) {
    const std::string closed = "; the defaults apply, with sharing off, until the settings are saved again";
    std::vector<std::string> notes;
    json::value file = json::object();  // no file yet: a first start, with the defaults
    try {
        file = parse_strict(read_file(settings_path));
    } catch (const std::exception&) {
        // A failed read has two meanings. Only a file that does not exist counts as a first start;
        // one that is there but unreadable, or whose state cannot be told, turns sharing off. The
        // error_code form keeps this check from throwing inside the handler.
        std::error_code ec;
        if (std::filesystem::status(settings_path, ec).type() != std::filesystem::file_type::not_found) {
            notes.push_back(settings_path + " cannot be read as a JSON document" + closed);
            file = json::object{{"sharing", false}};
        }
    }
    // Upgrading comes before validation, so that members are judged after upgraded() has had its
    // turn. JSON that is not an object goes to validated_keeping as it is.
    if (file.is_object()) upgraded(file.as_object());
    json::object kept = validated_keeping(std::move(file), notes);
    for (const auto& note : notes) say("settings: " + note);
    store.open(settings_path, std::move(kept));
}

void network_loop(boost::asio::io_context& ioc, std::stop_token stop, const char* name = "network") {
    platform::name_this_thread(name);
    // Work comes to it from other threads: it runs until it is stopped, idle or not.
    auto kept = boost::asio::make_work_guard(ioc);
    // If the stop came before this line, the callback runs right here and run() below returns at
    // once. It is declared after the work guard and goes first, so it never outlives the reference
    // to ioc.
    std::stop_callback ending(stop, [&ioc] { ioc.stop(); });
    while (!stop.stop_requested()) {
        try {
            // With the work guard held, run() comes back normally only when the context was
            // stopped. An exception from a handler leaves run() but does not stop the context, so
            // the loop logs it and calls run() again, and one bad handler does not end the thread.
            ioc.run();
            return;
        } catch (const std::exception& e) {
            say(std::string("network: ") + e.what());
        }
    }
}

// The service's threads; at the stop each is asked to end and the process waits a while
// for them, so none is cut off in a write of the settings or a message to the broker.
class Threads {
public:
    static constexpr auto stop_wait = std::chrono::seconds(3);

    // The body must return soon after its token is stopped and must not let an exception out,
    // which would terminate the process. Threads are added and stopped from the same thread, so
    // the vector itself is not locked.
    void start(std::function<void(std::stop_token)> body) {
        threads_.emplace_back([this, body = std::move(body)](std::stop_token stop) {
            body(stop);
            std::lock_guard hold(lock_);
            // Counted under the lock stop() waits with, so the last thread's end cannot slip
            // between its test and its sleep.
            ++ended_;
            done_.notify_all();
        });
    }
    // True when every thread ended in time (and has been joined).
    bool stop() {
        for (auto& t : threads_) t.request_stop();
        std::unique_lock hold(lock_);
        // On a timeout the handles stay in threads_. Destroying them would join and so wait
        // without limit for the slow thread; service() avoids that by leaving through _Exit.
        if (!done_.wait_for(hold, stop_wait, [&] { return ended_ == threads_.size(); })) return false;
        hold.unlock();
        // Clearing joins each thread. Every body has already returned, so this takes hardly any
        // time.
        threads_.clear();
        return true;
    }

private:
    std::mutex lock_;
    std::condition_variable done_;
    std::size_t ended_ = 0;
    // Declared last and so destroyed first: the joins happen while the mutex and the condition
    // variable that the threads use still exist.
    std::vector<std::jthread> threads_;
};

}  // namespace

// Returns 0 after --version or --help, 2 for a wrong command line, and 1 when the page is missing
// or the port cannot be opened. Once the threads run it does not return at all.
int service(int argc, char** argv) {
    log_times();
    Service shared;
    platform::os::ServicePlaces& paths = shared.paths;
    // The defaults are set first, so an option replaces just the path it names.
    paths = platform::os::service_places();
    std::string owner;
    bool portmap_off = false;
    portmap::Where portmap_where;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--version") {
            std::printf("Vellix %s\n", version);
            return 0;
        }
        if (a == "--help") {
            std::printf("%s%s", usage, help);
            return 0;
        }
        // Points at the text the option fills, which lets one piece of code below fetch the value
        // for all of them. Null means --portmap or an unknown option.
        std::string* target = a == "--www"               ? &paths.www
                              : a == "--config"          ? &paths.settings_file
                              : a == "--broker-socket"   ? &paths.broker_socket
                              : a == "--settings-socket" ? &paths.settings_socket
                              : a == "--owner"           ? &owner
                              : a == "--trust"           ? &shared.extra_trust
                                                         : nullptr;
        bool is_portmap = a == "--portmap";
        if (!target && !is_portmap) {
            std::fprintf(stderr, "Unknown option: %s\n%s", a.c_str(), usage);
            return 2;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "%s needs a value\n", a.c_str());
            return 2;
        }
        std::string value = argv[++i];
        if (target) {
            *target = value;
        } else if (value == "off") {
            portmap_off = true;
        } else {
            // "A:1900,B:5351" gives ssdp "A:1900", gateway "B" and gateway port 5351. Without a
            // comma the whole value is ssdp and the gateway keeps its default; without a colon
            // after the comma so does the gateway port.
            auto comma = value.find(',');
            portmap_where.ssdp = value.substr(0, comma);
            if (comma != std::string::npos) {
                std::string gateway = value.substr(comma + 1);
                auto colon = gateway.find(':');
                portmap_where.gateway = gateway.substr(0, colon);
                if (colon != std::string::npos) portmap_where.gateway_port = lenient_number(gateway.substr(colon + 1));
            }
        }
    }
    // Without its page every visitor would get "not found": refuse to start instead.
    if (std::error_code ec; !std::filesystem::is_regular_file(std::filesystem::path(paths.www) / "index.html", ec)) {
        std::fprintf(stderr,
                     "The listener page is not in %s (no index.html there): install the vellix package, or name "
                     "the page's folder with --www\n",
                     paths.www.c_str());
        return 1;
    }

    platform::os::prepare(platform::service_log_name);
    // Peers and connections are budgeted against this limit; take all the system allows.
    raise_descriptor_limit();
    // The public pool fits what is left besides files, the local sockets and the peers'
    // least: a full pool must still be able to accept the newcomer it makes room for.
    shared.slots.fit(descriptor_limit() - PeerBudget::spare_descriptors);
    std::string in_force = platform::os::set_owner(owner, paths.owner_file);
    if (in_force.empty())
        say("no station owner (" + paths.owner_file + "): only root may run the broker or change settings");
    // Has to come before the port is read, which is one of these settings.
    load_settings(shared.settings, paths.settings_file);

    auto port = static_cast<std::uint16_t>(static_cast<long>(shared.settings.now()->network.port));
    try {
        shared.public_acceptor = open_public(shared.doorway, port);
    } catch (const boost::system::system_error& e) {
        std::fprintf(stderr, "cannot listen on port %d: %s\n", port, listen_failure(e.code()).c_str());
        return 1;
    }
    shared.listening_port.exchange(port);
    say(software_text() + ": listening page on port " + std::to_string(port) +
        (in_force.empty() ? ", no station owner" : ", station owner set"));

    // Owned by this function, while the Service holds a bare pointer. That pointer is set before
    // the first thread starts and stays valid because the function never returns past this point.
    auto mapper = std::make_unique<portmap::Mapper>(portmap_where);
    shared.port_mapper = mapper.get();
    shared.portmap_switched_off = portmap_off;
    Service& s = shared;
    Threads threads;
    threads.start([&s](std::stop_token stop) { s.broker.serve(s.paths.broker_socket, stop); });
    threads.start([&s](std::stop_token stop) { serve_settings(s, s.paths.settings_socket, stop); });
    threads.start([&s](std::stop_token stop) { watch_listeners(s, stop); });
    threads.start([&s](std::stop_token stop) { heartbeats(s, stop); });
    threads.start([&s](std::stop_token stop) { relay_hosting(s, stop); });
    threads.start([&s](std::stop_token stop) { reachability(s, stop); });
    threads.start([&s](std::stop_token stop) { https_certificates(s, stop); });
    // The first accept is set up before the two loops below have a thread, so nothing handles a
    // connection while this call is still at work.
    accept_public(shared, shared.public_acceptor);
    threads.start([&s](std::stop_token stop) { network_loop(s.ioc, stop); });
    // The public acceptor was opened on this context. Its own thread keeps accepting from waiting
    // behind handlers on s.ioc.
    threads.start([&s](std::stop_token stop) { network_loop(s.doorway, stop, "doorway"); });

    platform::os::wait_for_stop([&] {
        say("stopping");
        // Listeners are told the station is going away; their closing handshakes run on
        // the network loop, each cut after a second at most.
        for (const auto& session : shared.sessions.all()) session->going_away();
        // At most 30 waits of 50 ms, 1.5 s in all, which covers the one-second cut. It ends early
        // when the last session has left the table, and the network loop must still be running for
        // that to happen.
        for (int i = 0; i < 30 && !shared.sessions.all().empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        mapper->stop();
        if (!threads.stop()) say("stopped without waiting for every thread");
        // Stopped after the threads, since sessions that leave still call soon() on it. Once
        // stopped, it ignores such calls.
        shared.teller.stop();
    });
    // _Exit flushes no stream and runs no destructor, so whatever is buffered has to be written
    // out here.
    std::fflush(nullptr);
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(0);
}

}  // namespace vellix
