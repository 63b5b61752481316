/*
 * Builds a small routed network out of kernel namespaces by running shell commands, then runs a
 * port-mapping daemon in the middle one. The constructor sets up links, addresses, routes and
 * firewall chains and records the outcome in `ready`. After that a test starts the daemon, makes
 * its requests from inside the LAN and reads the resulting rules back. The destructor takes
 * everything down, and names derived from the process id keep parallel test processes apart.
 */
#pragma once
// A home router for tests: Debian's miniupnpd (nftables) in a network namespace, with a LAN
// namespace behind it and an "ISP" one outside, joined by veth pairs. Needs root.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace testing_support {

// Standard error is merged into the returned text and the exit status is dropped, so a failed
// command shows only by what it printed. Empty when the pipe cannot be opened.
inline std::string output(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen((command + " 2>&1").c_str(), "r")) {
        char buffer[512];
        while (std::fgets(buffer, sizeof buffer, p)) out += buffer;
        ::pclose(p);
    }
    return out;
}

// True only for exit status 0; an exit status of 1, say, comes back from system() as 256 and gives
// false.
inline bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

inline double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Router, LAN and ISP namespaces joined by veth pairs; the router's outside address is
// public-looking so that miniupnpd will forward.
struct RouterNamespaces {
    // Process 123456 gives "vx23456" and the router "vx23456r": with its one-letter suffix a name
    // has at most 8 characters, within the 15 Linux allows for an interface.
    std::string s = "vx" + std::to_string(::getpid() % 100000);
    std::string router = s + "r", lan = s + "l", isp = s + "i";
    std::string dir;
    pid_t daemon = 0;
    // False as soon as one setup step fails; the object still exists then and still cleans up.
    bool ready = false;

    RouterNamespaces() {
        char pattern[] = "/tmp/vellix-router-XXXXXX";
        dir = ::mkdtemp(pattern);
        std::string a = s + "a", b = s + "b", c = s + "c", d = s + "d";
        // The chain stops at the first failure. Order matters: each veth end moves into its
        // namespace before `ip -n` can configure it there, and the default routes come last
        // because their gateways must already be reachable over a link that is up.
        ready = run("ip netns add " + router) && run("ip netns add " + lan) && run("ip netns add " + isp) &&
                run("ip link add " + a + " type veth peer name " + b) && run("ip link set " + a + " netns " + lan) &&
                run("ip link set " + b + " netns " + router) && run("ip link add " + c + " type veth peer name " + d) &&
                run("ip link set " + c + " netns " + router) && run("ip link set " + d + " netns " + isp) &&
                run("ip -n " + lan + " addr add 192.168.77.20/24 dev " + a) &&
                run("ip -n " + lan + " link set " + a + " up") && run("ip -n " + lan + " link set lo up") &&
                run("ip -n " + router + " addr add 192.168.77.1/24 dev " + b) &&
                run("ip -n " + router + " link set " + b + " up") &&
                run("ip -n " + router + " addr add 80.81.82.1/24 dev " + c) &&
                run("ip -n " + router + " link set " + c + " up") &&
                run("ip -n " + isp + " addr add 80.81.82.254/24 dev " + d) &&
                run("ip -n " + isp + " link set " + d + " up") &&
                run("ip -n " + lan + " route add default via 192.168.77.1") &&
                run("ip -n " + router + " route add default via 80.81.82.254");
        // Forwarding drops by default, so only what the daemon adds to its own chains gets
        // through. The temporary stream closes at the end of this statement, so the file is
        // complete before nft reads it.
        std::ofstream(dir + "/rules.nft") << "table inet filter {\n"
                                            "  chain forward { type filter hook forward priority 0; policy drop; jump miniupnpd; }\n"
                                            "  chain miniupnpd { }\n"
                                            "  chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }\n"
                                            "  chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }\n"
                                            "  chain prerouting_miniupnpd { }\n"
                                            "  chain postrouting_miniupnpd { }\n"
                                            "}\n";
        ready = ready && run("ip netns exec " + router + " nft -f " + dir + "/rules.nft");
    }
    ~RouterNamespaces() {
        // The daemon goes first, since a process still running in a namespace would keep it alive
        // after its name is deleted.
        stop_daemon();
        for (const auto& n : {router, lan, isp}) run("ip netns del " + n);
        run("rm -rf " + dir);
    }
    bool start_daemon(bool upnp) {
        std::ofstream(dir + "/miniupnpd.conf")
            << "ext_ifname=" << s << "c\nlistening_ip=" << s << "b\nhttp_port=5000\nenable_natpmp=yes\n"
            << "enable_upnp=" << (upnp ? "yes" : "no") << "\nsecure_mode=yes\nsystem_uptime=yes\n"
            << "uuid=3d3cec3a-8cf0-11e0-98ee-001a6bd2d07b\nupnp_table_name=filter\nupnp_nat_table_name=filter\n"
            << "upnp_forward_chain=miniupnpd\nupnp_nat_chain=prerouting_miniupnpd\n"
            << "upnp_nat_postrouting_chain=postrouting_miniupnpd\n"
            << "allow 1024-65535 192.168.77.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
        // `ip netns exec` replaces itself with the daemon and -d keeps that in the foreground, so
        // this pid is the one to signal and reap.
        daemon = ::fork();
        if (daemon == 0) {
            int log = ::open((dir + "/miniupnpd.log").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(log, 1);
            ::dup2(log, 2);
            ::execlp("ip", "ip", "netns", "exec", router.c_str(), "miniupnpd", "-d", "-f",
                     (dir + "/miniupnpd.conf").c_str(), "-P", (dir + "/miniupnpd.pid").c_str(), nullptr);
            ::_exit(127);
        }
        // Ready once it listens for NAT-PMP/PCP (bounded wait).
        for (int i = 0; i < 100; ++i) {
            if (output("cat " + dir + "/miniupnpd.log").find("Listening for NAT-PMP/PCP") != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // After about five seconds without the message `daemon` stays set, so the child is still
        // reaped later.
        return false;
    }
    void stop_daemon() {
        if (daemon <= 0) return;
        ::kill(daemon, SIGTERM);
        ::waitpid(daemon, nullptr, 0);
        // Makes a second call, such as the destructor's after a test's own, do nothing.
        daemon = 0;
    }
    std::string nat_rules() { return output("ip netns exec " + router + " nft list chain inet filter prerouting_miniupnpd"); }
    std::string upnpc_list() { return output("ip netns exec " + lan + " upnpc -l"); }

    // Runs `body` on a thread that has joined the LAN namespace (sockets made there belong
    // to it); false when it could not join.
    template <class Body>
    bool in_lan(Body body) {
        // setns() moves only the calling thread, so a fresh one leaves the test's thread where it
        // was. Reading `joined` is sound because join() comes first.
        bool joined = false;
        std::thread t([&] {
            int fd = ::open(("/run/netns/" + lan).c_str(), O_RDONLY);
            if (fd < 0) return;
            joined = ::setns(fd, CLONE_NEWNET) == 0;
            ::close(fd);
            if (joined) body();
        });
        t.join();
        return joined;
    }
};

// `why` must come in empty, since the result is judged by it; the first check that fails sets the
// reason.
inline bool router_usable(std::string& why) {
    if (::geteuid() != 0) why = "needs root for network namespaces";
    else if (!run("command -v miniupnpd") || !run("command -v upnpc")) why = "needs miniupnpd-nftables and miniupnpc";
    else if (!run("ip netns list")) why = "no network namespaces here";
    return why.empty();
}

}  // namespace testing_support
