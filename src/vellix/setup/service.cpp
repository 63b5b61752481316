#include "vellix/setup/service.hpp"

#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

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

bool installed() {
    struct stat st {};
    return ::lstat(unit_path().c_str(), &st) == 0;
}

std::string state() {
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

int pidfd_open(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
bool pidfd_signal(int fd, int number) { return ::syscall(SYS_pidfd_send_signal, fd, number, nullptr, 0) == 0; }
bool ended_within(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
}

}  // namespace

std::string service_unit_text(const std::string& folder, const Owner& owner) {
    std::string program = (fs::path(folder) / "vellix").string();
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
        "ExecStart=\"" + program + "\" --service\n"
        "User=" + service_account + "\n";
    gid_t group;
    if (!owner.sid.empty() && os::account_group(owner.sid, group))
        if (const struct group* g = ::getgrgid(group)) text += std::string("SupplementaryGroups=") + g->gr_name + "\n";
    if (const char* steered = std::getenv("PROGRAMDATA"); steered && steered[0] == '/')
        text += "Environment=\"PROGRAMDATA=" + std::string(steered) + "\"\n";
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
        throw std::runtime_error("cannot open the service manager: " + os::error_text(errno));
    bool update = installed();
    const char* failed = update ? "cannot update the Vellix service: " : "cannot create the Vellix service: ";
    try {
        std::error_code ec;
        fs::create_directories(places().units, ec);
        write_file(unit_path(), service_unit_text(folder, owner), 0644);
    } catch (const std::exception& e) {
        throw std::runtime_error(failed + std::string(e.what()));
    }
    Ran reload = run_program({places().systemctl, "daemon-reload"});
    Ran enable = run_program({places().systemctl, "enable", service_unit});
    if (enable.exit_code != 0) throw std::runtime_error(failed + why(enable));
    (void)reload;
    note("service Vellix: \"" + (fs::path(folder) / "vellix").string() + "\" --service as " + service_account +
         ", started at boot");

    secure_folders(owner);

    try {
        firewall((fs::path(folder) / "vellix").string());
    } catch (const std::exception& e) {
        note_problem("firewall", std::string("firewall: ") + e.what());
    }

    try {
        trace("apply: tasks");
        remove_broker();
        if (!owner.sid.empty()) register_broker(folder, owner);
        trace("apply: stay on the air");
        struct stat st {};
        stay_on_air(folder, owner, ::lstat(flag("stay-on-air").c_str(), &st) == 0);
        trace("apply: start the service");
        control_service(true);
        if (!owner.sid.empty()) run_broker(owner);
    } catch (const std::exception& e) {
        note_problem("broker unit", std::string("tasks: ") + e.what());
        control_service(true);
    }
}

void control_service(bool start) {
    if (!installed()) return;
    if (start) {
        Ran ran = run_program({places().systemctl, "start", "--no-block", service_unit});
        if (ran.exit_code != 0) {
            note_problem("starting the service", "the Vellix service did not start: " + why(ran));
            return;
        }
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
    std::string s = wait_for(200, [](const std::string& a) { return !running_state(a) && a != "deactivating"; });
    if (!running_state(s) && s != "deactivating")
        note("service Vellix stopped");
    else
        note_problem("stopping the service", "the Vellix service did not stop: it is " + s);
}

void remove_service() {
    if (!installed()) return;
    Ran disabled = run_program({places().systemctl, "disable", service_unit});
    remove_file(unit_path());
    run_program({places().systemctl, "daemon-reload"});
    if (installed())
        note_problem("removing the service", "the Vellix service could not be removed: " + os::error_text(errno));
    else if (disabled.exit_code != 0)
        note_problem("removing the service", "service Vellix removed, but systemctl could not disable it: " + why(disabled));
    else
        note("service Vellix removed");
}

void stop_brokers() {
    // The programs of every registered copy, and of this one.
    std::set<std::string> programs;
    auto add = [&](const fs::path& folder) {
        if (folder.empty()) return;
        programs.insert((folder / "vellix").lexically_normal().string());
        programs.insert((folder / "vellix-broker").lexically_normal().string());
    };
    for (const auto& [product, copy] : products()) add(copy.bin);
    add(platform::program_directory());

    const pid_t self = ::getpid();
    std::vector<int> asked;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        std::string name = entry.path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        pid_t pid = static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10));
        if (pid == self) continue;
        std::error_code link_error;
        std::string exe = fs::read_symlink(entry.path() / "exe", link_error).string();
        if (link_error) continue;
        const std::string deleted = " (deleted)";  // a copy replaced while it runs
        if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
            exe.resize(exe.size() - deleted.size());
        if (!programs.count(exe)) continue;
        int fd = pidfd_open(pid);
        if (fd < 0) continue;
        pidfd_signal(fd, SIGTERM);
        asked.push_back(fd);
    }
    for (int fd : asked) {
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
