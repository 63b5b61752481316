/*
 * Sets up the Vellix service under systemd, starts and stops it, removes it, and ends programs of
 * registered copies that still run. apply is the main path: it checks that the service account can
 * reach the program and its page, writes three units, enables them, sets folder modes and the
 * firewall rule, then registers the broker and starts the service. What can be done without is
 * journaled through note_problem and the run goes on, while a failed check, unit write or enable
 * throws. State is not cached: installed looks for the unit file and state asks systemctl each
 * time.
 */
#include "vellix/setup/service.hpp"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/installed.hpp"
#include "platform/product_folders.hpp"
#include "platform/program.hpp"
#include "platform/system.hpp"
#include "vellix/setup/broker.hpp"
#include "vellix/setup/firewall.hpp"
#include "vellix/setup/folder.hpp"
#include "vellix/setup/journal.hpp"
#include "vellix/setup/products.hpp"
#include "vellix/setup/system.hpp"

namespace vellix::setup {
namespace fs = std::filesystem;

namespace {

constexpr const char* maker_page = VELLIX_MAKER_PAGE;

std::string unit_path() { return places().units + "/" + service_unit; }
std::string port_path_unit() { return places().units + "/" + port_unit + ".path"; }
std::string port_service_unit() { return places().units + "/" + port_unit + ".service"; }

std::string program_of(const std::string& folder) { return (fs::path(folder) / platform::installed::web_sdr_program).string(); }

// PROGRAMDATA steers the data folder; the units' programs must see the same one.
std::string steered_environment() {
    // A relative or unset PROGRAMDATA adds no line. The result must land in a [Service] section,
    // which is why both unit texts append it before another section begins.
    const char* steered = std::getenv("PROGRAMDATA");
    return steered && steered[0] == '/' ? "Environment=\"PROGRAMDATA=" + std::string(steered) + "\"\n" : "";
}

// The units that open the service's port whenever its settings change.
std::string port_path_text() {
    // systemd watches the settings file and, once it was changed and closed, starts the oneshot
    // unit of port_service_text, which runs the program with --open-port.
    return "# Opens the Vellix service's port in the firewall again whenever its settings change.\n"
           "[Unit]\n"
           "Description=Vellix firewall rule follows the service's port\n"
           "\n"
           "[Path]\n"
           "PathChanged=" + places().data + "/vellix.json\n"
           "Unit=" + std::string(port_unit) + ".service\n"
           "\n"
           "[Install]\n"
           "WantedBy=multi-user.target\n";
}

std::string port_service_text(const std::string& folder) {
    return "[Unit]\n"
           "Description=Vellix firewall rule for the service's port\n"
           "\n"
           "[Service]\n"
           "Type=oneshot\n"
           "ExecStart=\"" + program_of(folder) + "\" --open-port\n" + steered_environment();
}

// What the service account may do with `path` (access() as that account, its groups
// and the owner's group as the unit gives them), asked in a child that takes them on.
// The first folder on the way it may not enter, or the path itself; empty when it may.
std::string barred_on_way(const std::string& path, int mode, uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        std::string barred;
        // The order matters: setuid gives up root, after which the groups could no longer be set.
        // access() judges by the real ids, which setuid changes as well when root calls it.
        if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) _exit(1);
        fs::path walked = "/";
        // For /opt/v/bin/vellix this asks for entry to /opt, /opt/v and /opt/v/bin in turn; the
        // file itself is tested after the loop with the wanted mode. Stopping at the first refusal
        // gives the message the folder whose modes need a look.
        for (const fs::path& part : fs::path(path).relative_path().parent_path()) {
            walked /= part;
            if (::access(walked.c_str(), X_OK) != 0) {
                barred = walked.string();
                break;
            }
        }
        if (barred.empty() && ::access(path.c_str(), mode) != 0) barred = path;
        if (!barred.empty() && ::write(pipe_fds[1], barred.data(), barred.size()) < 0) _exit(1);
        // _exit skips the exit handlers and output buffers copied from the parent, which would
        // otherwise run or be printed twice.
        _exit(0);
    }
    ::close(pipe_fds[1]);
    std::string barred;
    char buffer[4096];
    // Reads until end of file, which comes when the child ends. That needs the parent's own write
    // end closed first, or this loop would wait forever.
    for (ssize_t n; pid > 0 && (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) barred.append(buffer, n);
    ::close(pipe_fds[0]);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
    return barred;
}

bool installed() {
    // lstat also finds a link that leads nowhere, so such a leftover unit still counts as
    // installed.
    struct stat st {};
    return ::lstat(unit_path().c_str(), &st) == 0;
}

std::string state() {
    // is-active ends with a non-zero code for a unit that is not active, so the printed word is
    // used and the exit code is not.
    Ran ran = run_program({places().systemctl, "is-active", service_unit});
    return ran.output.empty() ? "unknown" : ran.output;
}

bool running_state(const std::string& s) { return s == "active" || s == "activating" || s == "reloading"; }

// Asks up to `queries` times, 100 ms apart, until `done` holds; the last answer.
template <typename Done>
std::string wait_for(int queries, Done done) {
    std::string s;
    for (int i = 0; i < queries; ++i) {
        s = state();
        if (done(s)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return s;
}

std::string why(const Ran& ran) {
    return ran.output.empty() ? "systemctl ended with " + std::to_string(ran.exit_code) : ran.output;
}

// A pidfd stays with its process, so a later SIGKILL cannot reach another one that was given the
// same number meanwhile.
int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
bool pidfd_signal(int fd, int number) { return ::syscall(SYS_pidfd_send_signal, fd, number, nullptr, 0) == 0; }
bool ended_within(int fd, int ms) {
    // A pidfd becomes readable when its process ends. A timeout (0) and a poll error (-1) both
    // come out as false.
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

}  // namespace

void check_runnable(const std::string& folder, const Owner& owner) {
    uid_t uid;
    gid_t gid;
    service_ids(uid, gid);
    // These must match what service_unit_text gives the service: the account's own group and,
    // through SupplementaryGroups, the owner's. Otherwise the check would answer for other rights
    // than the service has.
    std::vector<gid_t> groups{gid};
    gid_t shared;
    if (!owner.sid.empty() && platform::os::account_group(owner.sid, shared)) groups.push_back(shared);
    const std::string program = program_of(folder);
    // The page is found beside the program folder: for /usr/bin it is looked for below /usr/share.
    const std::string page = (fs::path(folder).parent_path() / "share" / platform::web_sdr_package_name / "www" / "index.html").string();
    for (const auto& [path, mode, what] : {std::tuple{program, X_OK, "run " + program},
                                           std::tuple{page, R_OK, "read the listener page " + page}}) {
        std::string barred = barred_on_way(path, mode, uid, gid, groups);
        if (barred.empty()) continue;
        std::string where = barred == path ? "" : ": it may not enter " + barred;
        throw std::runtime_error(std::string("the ") + service_account + " account could not " + what + where +
                                 ". Install the packages (apt install ./morlith_*.deb ./vellix_*.deb) and run "
                                 "vellix --install from there");
    }
}

// In ExecStartPre, "-" lets the start go on when the command fails and "+" runs it with full
// privileges despite User= and the sandbox lines. ProtectSystem=strict makes the file system
// read-only for the service, so ReadWritePaths has to name the data folder. With Type=notify the
// unit is "activating" until the program reports itself ready, which is the change control_service
// waits for.
std::string service_unit_text(const std::string& folder, const Owner& owner) {
    std::string program = program_of(folder);
    std::string text =
        "# Shares this computer's receivers as a web SDR (" + std::string(maker_page) +
        "). Its settings are in Vellix settings.\n"
        "[Unit]\n"
        "Description=Vellix\n"
        "Documentation=" + maker_page + "\n"
        "Wants=network-online.target\n"
        "After=network-online.target\n"
        "\n"
        "[Service]\n"
        "Type=notify\n"
        // As root, before the sandbox: the firewall rule for the port of this start.
        "ExecStartPre=-+\"" + program + "\" --open-port\n"
        "ExecStart=\"" + program + "\" --service\n"
        "User=" + service_account + "\n"
        // The process raises its soft limit to this; peers are budgeted against it.
        "LimitNOFILE=65536\n";
    gid_t group;
    // Without an owner, or when the group has no name, the line is left out and the service has
    // only its own groups.
    if (!owner.sid.empty() && platform::os::account_group(owner.sid, group))
        if (const struct group* g = ::getgrgid(group)) text += std::string("SupplementaryGroups=") + g->gr_name + "\n";
    text += steered_environment();
    text +=
        "Restart=on-failure\n"
        "RestartSec=10\n"
        "TimeoutStopSec=5\n"
        "NoNewPrivileges=yes\n"
        "CapabilityBoundingSet=\n"
        "AmbientCapabilities=\n"
        "ProtectSystem=strict\n"
        "ReadWritePaths=" + places().data + "\n"
        "RuntimeDirectory=" + platform::web_sdr_folder_name + "\n"
        "\n"
        "[Install]\n"
        "WantedBy=multi-user.target\n";
    return text;
}

void apply(const std::string& folder, const Owner& owner) {
    if (::access(places().systemctl.c_str(), X_OK) != 0)
        throw std::runtime_error("cannot open the service manager: " + platform::os::error_text(errno));
    // Comes before the first write, so a refusal leaves the units already in place unchanged.
    check_runnable(folder, owner);
    // Asked before the unit is written; afterwards the answer would be yes for a new installation
    // too, and the error text would say "update".
    bool update = installed();
    const char* failed = update ? "cannot update the Vellix service: " : "cannot create the Vellix service: ";
    try {
        std::error_code ec;
        fs::create_directories(places().units, ec);
        write_file(unit_path(), service_unit_text(folder, owner), 0644);
        write_file(port_service_unit(), port_service_text(folder), 0644);
        write_file(port_path_unit(), port_path_text(), 0644);
    } catch (const std::exception& e) {
        throw std::runtime_error(failed + std::string(e.what()));
    }
    // systemd has to read the new files before enable and start work from them. Only the result of
    // enable decides whether apply goes on.
    Ran reload = run_program({places().systemctl, "daemon-reload"});
    Ran enable = run_program({places().systemctl, "enable", service_unit});
    if (enable.exit_code != 0) throw std::runtime_error(failed + why(enable));
    (void)reload;
    note("service Vellix: \"" + program_of(folder) + "\" --service as " + service_account + ", started at boot");
    Ran follow = run_program({places().systemctl, "enable", "--now", std::string(port_unit) + ".path"});
    if (follow.exit_code != 0)
        note_problem("firewall", "firewall: the rule will not follow a new port until the service restarts: " +
                                     why(follow));

    // Ahead of the start, so that the service finds its folders with the owner's modes. This call
    // is outside the try blocks: an exception from it ends apply before the service is started.
    secure_folders(owner);

    try {
        firewall(program_of(folder));
    } catch (const std::exception& e) {
        note_problem("firewall", std::string("firewall: ") + e.what());
    }

    try {
        trace("apply: tasks");
        // Registering makes the owner's manager read the unit again.
        remove_broker(Owner{});
        if (!owner.sid.empty()) register_broker(folder, owner);
        trace("apply: stay on the air");
        struct stat st {};
        stay_on_air(folder, owner, ::lstat(platform::stay_on_air_marker().string().c_str(), &st) == 0);
        trace("apply: start the service");
        control_service(true);
        if (!owner.sid.empty()) run_broker(owner);
    } catch (const std::exception& e) {
        note_problem("broker unit", std::string("tasks: ") + e.what());
        // A broker that could not be set up must not keep the service down. If the exception came
        // from run_broker, the service was already asked to start; systemctl leaves an active unit
        // alone, and the journal gets its line again.
        control_service(true);
    }
}

// Does nothing without a unit file. Failures are journaled or passed over, not thrown by this
// code. Starting does not restart: a service already running keeps its present program and
// settings until it is stopped.
void control_service(bool start) {
    if (!installed()) return;
    if (start) {
        Ran ran = run_program({places().systemctl, "start", "--no-block", service_unit});
        if (ran.exit_code != 0) {
            note_problem("starting the service", "the Vellix service did not start: " + why(ran));
            return;
        }
        // --no-block returns at once, so the limit is set here: 150 queries 100 ms apart, about 15
        // s plus the time of the queries. While systemd waits to restart a crashed service the
        // state is "activating", which uses up the whole wait and is then reported.
        std::string s = wait_for(150, [](const std::string& a) { return a == "active" || a == "failed"; });
        if (s == "active")
            note("service Vellix started");
        else
            note_problem("starting the service", "the Vellix service did not start: it is " + s);
        return;
    }
    if (!running_state(state())) return;
    Ran ran = run_program({places().systemctl, "stop", "--no-block", service_unit});
    if (ran.exit_code != 0) return;
    // About 20 s, longer than the unit's TimeoutStopSec of 5 s, after which systemd kills the
    // process itself. "deactivating" is no running state but not yet stopped either, hence the
    // separate test.
    std::string s = wait_for(200, [](const std::string& a) { return !running_state(a) && a != "deactivating"; });
    if (!running_state(s) && s != "deactivating")
        note("service Vellix stopped");
    else
        note_problem("stopping the service", "the Vellix service did not stop: it is " + s);
}

// Disabling comes before the files are deleted, because systemctl reads the [Install] section to
// find the links to remove. The path unit is also stopped (--now); the service is only disabled
// here, and control_service(false) is what stops it. The last reload makes systemd drop the
// deleted units.
void remove_service() {
    if (!installed()) return;
    Ran disabled = run_program({places().systemctl, "disable", service_unit});
    run_program({places().systemctl, "disable", "--now", std::string(port_unit) + ".path"});
    remove_file(port_path_unit());
    remove_file(port_service_unit());
    remove_file(unit_path());
    run_program({places().systemctl, "daemon-reload"});
    if (installed())
        note_problem("removing the service", "the Vellix service could not be removed: " + platform::os::error_text(errno));
    else if (disabled.exit_code != 0)
        note_problem("removing the service", "service Vellix removed, but systemctl could not disable it: " + why(disabled));
    else
        note("service Vellix removed");
}

// Finds programs by the file they run, not by process name. The set holds both the service program
// and the broker program of a copy, so with an empty account, which means any user, a running
// service is asked to stop as well.
void stop_brokers(const std::string& account) {
    // The programs of every registered copy, and of this one.
    std::set<std::string> programs;
    auto add = [&](const fs::path& folder) {
        if (folder.empty()) return;
        programs.insert((folder / platform::installed::web_sdr_program).lexically_normal().string());
        programs.insert((folder / platform::installed::broker_program).lexically_normal().string());
    };
    for (const auto& [product, copy] : products()) add(copy.bin);
    add(platform::installed::bin_folder());

    const pid_t self = ::getpid();
    std::vector<int> asked;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
        // This program's own folder is in the set, so setup could otherwise end itself.
        if (pid == self) continue;
        std::error_code link_error;
        std::string exe = fs::read_symlink(entry.path() / "exe", link_error).string();
        if (link_error) continue;
        const std::string deleted = " (deleted)";  // a copy replaced while it runs
        // The kernel adds this ending once the running file was unlinked: "/opt/v/vellix
        // (deleted)" is cut from 23 to 13 characters and then matches the set.
        if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
            exe.resize(exe.size() - deleted.size());
        if (!programs.count(exe)) continue;
        if (!account.empty() && platform::os::process_user(pid) != account) continue;
        int fd = pidfd_open(pid);
        if (fd < 0) continue;
        pidfd_signal(fd, SIGTERM);
        asked.push_back(fd);
    }
    for (int fd : asked) {
        // SIGTERM has gone to the whole list before the first wait, so the programs shut down side
        // by side. One that outlasts its 8 s is killed and given up to 5 s more; it still counts
        // in the total below.
        if (!ended_within(fd, 8000)) {
            pidfd_signal(fd, SIGKILL);
            ended_within(fd, 5000);
            note("ended a receiver broker that did not stop");
        }
        ::close(fd);
    }
    if (!asked.empty()) note("stopped " + std::to_string(asked.size()) + " Vellix program(s)");
}

}  // namespace vellix::setup
