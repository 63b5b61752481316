/*
 * Writes, enables, starts and removes the systemd user unit of the broker, and switches lingering
 * for its owner through loginctl. stay_on_air ties these together: it first ends a linger recorded
 * for someone else, then switches lingering on, records it, registers the unit and writes the
 * marker, undoing its own linger if recording or registering throws. The linger flag file is the
 * memory between calls: it holds the id of the account whose lingering was switched on here.
 */
#include "vellix/setup/broker.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>

#include "platform/installed.hpp"
#include "platform/product_folders.hpp"
#include "platform/system.hpp"
#include "vellix/setup/journal.hpp"
#include "vellix/setup/system.hpp"

namespace vellix::setup {
namespace fs = std::filesystem;

namespace {

std::string unit_path() { return places().user_units + "/" + broker_unit; }

std::string first_line(const std::string& path) {
    std::istringstream in(read_file(path));
    std::string line;
    std::getline(in, line);
    return trim_end(line);
}

// Looks at the entry itself, so a link counts as present even when its target is gone.
bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// A failed query reads as not lingering, and stay_on_air then tries to switch it on.
bool lingers(const std::string& name) {
    Ran ran = run_program({places().loginctl, "show-user", name, "--property=Linger", "--value"});
    return ran.exit_code == 0 && ran.output == "yes";
}

// Switches lingering and journals it; true when the switch was made.
bool set_linger(const std::string& id, bool on) {
    // loginctl gets the account name, while callers and the flag file work with the id.
    std::string name = platform::os::account_name(id);
    Ran ran = run_program({places().loginctl, on ? "enable-linger" : "disable-linger", name});
    std::string line = std::string("switched lingering ") + (on ? "on" : "off") + " for " + name;
    if (ran.exit_code != 0) line += " (failed: " + (ran.output.empty() ? "exit code " + std::to_string(ran.exit_code) : ran.output) + ")";
    if (ran.exit_code == 0)
        note(line);
    else
        note_problem("staying on the air", line);
    return ran.exit_code == 0;
}

}  // namespace

bool reload_user_manager(const Owner& owner) {
    if (owner.sid.empty()) return false;
    return run_program({places().systemctl, "--user", "-M", owner.name + "@", "daemon-reload"}).exit_code == 0;
}

void register_broker(const std::string& folder, const Owner& owner) {
    trace("task: unit");
    std::string program = (fs::path(folder) / platform::installed::broker_program).string();
    // StartLimitIntervalSec=0 lifts the limit on start attempts, so a broker that keeps failing is
    // started again after a second each time instead of being given up.
    std::string text =
        "# Starts the station owner's Vellix receiver broker with their session (and from boot\n"
        "# while the station stays on the air, as their user manager then lingers).\n"
        "[Unit]\n"
        "Description=Vellix receiver broker\n"
        "ConditionUser=" + owner.sid + "\n"
        "StartLimitIntervalSec=0\n"
        "\n"
        "[Service]\n"
        "ExecStart=\"" + program + "\"\n"
        "WorkingDirectory=" + folder + "\n"
        "Restart=on-failure\n"
        "RestartSec=1\n"
        "\n"
        "[Install]\n"
        "WantedBy=default.target\n";
    // The error code is not looked at: a folder that could not be made shows up as a failed write
    // just below.
    std::error_code ec;
    fs::create_directories(places().user_units, ec);
    try {
        write_file(unit_path(), text, 0644);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("registering the broker unit: ") + e.what());
    }
    trace("task: enable");
    Ran enabled = run_program({places().systemctl, "--global", "enable", broker_unit});
    if (enabled.exit_code != 0)
        throw std::runtime_error("registering the broker unit: " + enabled.output);
    // A user manager that runs reads the new unit now, not at its next start.
    reload_user_manager(owner);
    note(std::string("user unit ") + broker_unit + " for " + owner.name + ", started with their session");
}

void remove_broker(const Owner& owner) {
    trace(std::string("scheduler: DeleteTask ") + broker_unit);
    if (exists(unit_path())) {
        run_program({places().systemctl, "--global", "disable", broker_unit});
        remove_file(unit_path());
        // Else its manager keeps the unit it read, marked as changed on disk.
        reload_user_manager(owner);
    }
    trace("scheduler: deleted");
}

void run_broker(const Owner& owner) {
    trace("task: Run");
    // The reload stands last because it does two jobs: the manager learns of a unit written since
    // it started, and a failure shows there is no manager to start the broker in.
    if (!owner.sid.empty() && exists(unit_path()) && reload_user_manager(owner))
        run_program({places().systemctl, "--user", "-M", owner.name + "@", "start", broker_unit});
    trace("task: ran");
}

void stay_on_air(const std::string& folder, const Owner& owner, bool on) {
    const std::string linger_flag = flag("linger");
    const std::string air_flag = platform::stay_on_air_marker().string();
    if (exists(linger_flag)) {
        std::string recorded = first_line(linger_flag);
        // With 1000 recorded and owner 1001, the linger of 1000 ends even when switching on. With
        // owner 1000 and on, the record stays and lingering is not touched.
        if (!recorded.empty() && (!on || recorded != owner.sid)) {
            set_linger(recorded, false);
            remove_file(linger_flag);
        }
    }
    if (on && !owner.sid.empty()) {
        // Stays false when the owner lingered already or the switch failed; the unit is registered
        // all the same, and a later error then has nothing to undo.
        bool switched = false;
        if (!lingers(owner.name)) {
            switched = set_linger(owner.sid, true);
            // Recorded only once lingering is on, so off never ends a linger the owner had.
            if (switched) {
                try {
                    write_file(linger_flag, owner.sid + "\n", 0644);
                } catch (...) {
                    set_linger(owner.sid, false);
                    throw;
                }
            }
        }
        try {
            register_broker(folder, owner);
        } catch (...) {
            if (switched) {
                set_linger(owner.sid, false);
                remove_file(linger_flag);
            }
            throw;
        }
        try {
            write_file(air_flag, "on\n", 0644);
        } catch (...) {
        }
        note("stay on the air: on");
        return;
    }
    // Also reached when on is true but there is no owner. The broker's unit stays as it is.
    remove_file(air_flag);
    note("stay on the air: off");
}

}  // namespace vellix::setup
