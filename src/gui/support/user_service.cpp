/*
 * Installs, removes and runs receivers as systemd user units. enable plans the session, saves it,
 * writes the unit files and the target, and then has systemd load and restart them; disable undoes
 * the units. When a unit starts, run_receiver loads the saved session, plans it again through the
 * same unattended_plan, and turns its own process into the engine for one serial. The target file
 * doubles as the record of which units are installed, so it has to be read before it is
 * overwritten or removed. Failures travel as exceptions, which run_receiver turns into a message
 * and an exit code.
 */
#include "gui/support/user_service.hpp"

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>

#include "gui/planner/units.hpp"
#include "platform/folders.hpp"
#include "platform/installed.hpp"
#include "platform/program.hpp"
#include "platform/version.hpp"

namespace fs = std::filesystem;

namespace user_service {
namespace {

// A variable that is set but empty counts as unset.
std::string program(const char* variable, const char* fallback) {
    const char* v = std::getenv(variable);
    return v && *v ? v : fallback;
}

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // The stream buffers, so without the flush a full disk could go unnoticed until the
    // destructor, which reports nothing.
    out.flush();
    if (!out) throw std::runtime_error("Cannot write " + path.string());
}

}  // namespace

fs::path unit_folder() {
    // Read each time, as systemd reads it: XDG_CONFIG_HOME, else ~/.config.
    const char* config = std::getenv("XDG_CONFIG_HOME");
    // A relative XDG_CONFIG_HOME is ignored, as the XDG rules ask, and the home folder is used
    // instead.
    if (config && *config == '/') return fs::path(config) / "systemd" / "user";
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : g_get_home_dir()) / ".config" / "systemd" / "user";
}

// The list comes from the target's Wants= lines, not from a folder listing. Element 0 is the
// target's own name even when its file does not exist, so the result is never empty. Callers
// delete what is returned here, and the pattern keeps that to receiver units:
// morlith-receiver-3a3b.service is taken, while a name with an odd number of hex digits, a path or
// another service is passed over.
std::vector<std::string> installed_units(const fs::path& folder) {
    std::vector<std::string> units{launcher::user_receiver_target_name()};
    std::ifstream in(folder / units[0]);
    static const std::regex unit("^morlith-receiver-([0-9a-f]{2})+\\.service$",
                                 std::regex::ECMAScript);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("Wants=")) continue;
        std::istringstream words(line.substr(6));
        std::string word;
        while (words >> word)
            if (std::regex_match(word, unit)) units.push_back(word);
    }
    return units;
}

bool helper_installed() {
    const fs::path helper = platform::installed::receiver_helper();
    std::error_code ec;
    // The file must also be executable by this account, not merely present.
    return fs::is_regular_file(helper, ec) && ::access(helper.c_str(), X_OK) == 0;
}

std::string missing_helper_text() {
    return "The receivers cannot run as a service of your account: their service program " +
           platform::installed::receiver_helper().string() +
           " is not installed. Installing Morlith's package puts it there.";
}

std::string systemctl_program() {
    return program("MORLITH_SYSTEMCTL", "/usr/bin/systemctl");
}
std::string journalctl_program() {
    return program("MORLITH_JOURNALCTL", "/usr/bin/journalctl");
}
std::string pkexec_program() {
    return program("MORLITH_PKEXEC", "/usr/bin/pkexec");
}

void systemctl(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{systemctl_program(), "--user"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    platform::Child::Options options;
    // Puts systemctl's error text into run.output, from which the exception below quotes it.
    options.merge_errors = true;
    platform::CapturedRun run;
    try {
        run = platform::run_captured(argv, options, 120, nullptr, 1 << 20);
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("cannot run systemctl: ") + e.what());
    }
    if (run.exit_code != 0) {
        std::string text = run.output;
        while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
        if (run.timed_out) text = "no answer within 120 seconds";
        throw std::runtime_error("systemctl --user " +
                                 (arguments.empty() ? std::string() : arguments[0]) + ": " + text);
    }
}

// One unsuitable receiver refuses the whole plan; nothing is filtered out. An empty plan passes
// the loop untouched and meets its own message after it.
std::vector<launcher::ReceiverLaunch> unattended_plan(const launcher::SessionProfile& session) {
    auto plan = launcher::plan_receivers(session);
    for (const auto& launch : plan)
        if (!launch.options.wideband || launch.options.receivers_mode ||
            launch.options.duration != 0)
            throw std::runtime_error(
                "Receivers run unattended in External Decoder mode (with audio receivers or not); "
                "Virtual audio needs your desktop session.");
    if (plan.empty()) throw std::runtime_error("No receiver is ticked.");
    return plan;
}

std::vector<launcher::ReceiverLaunch> enable(const launcher::SessionProfile& session,
                                             const std::string& settings, std::uint32_t uid,
                                             const fs::path& folder) {
    if (!helper_installed()) throw std::runtime_error(missing_helper_text());
    auto plan = unattended_plan(session);
    // Every text first: a refused account or serial changes nothing on disk.
    std::vector<std::string> serials, names, texts;
    for (const auto& launch : plan) {
        serials.push_back(launch.serial);
        names.push_back(launcher::user_receiver_unit_name(launch.serial));
        texts.push_back(launcher::user_receiver_unit(uid, settings, launch.serial));
    }
    std::string target = launcher::user_receiver_target(serials);
    // The units hold only the settings path and the serial to look up, so the session must be on
    // disk before systemd starts them.
    launcher::save_session(settings, session);
    std::error_code ec;
    for (const auto& launch : plan)
        if (!launch.options.all_txt.empty())
            platform::create_private_folder(fs::path(launch.options.all_txt).parent_path());
    fs::create_directories(folder, ec);
    if (!fs::is_directory(folder)) throw std::runtime_error("Cannot create " + folder.string());
    std::set<std::string> planned(names.begin(), names.end());
    // The old target file still names the earlier units here; once the new target is written,
    // dropped receivers could no longer be found. The loop starts at 1 to skip the target's own
    // name. With A and B installed and B and C planned, A's file is removed.
    auto installed = installed_units(folder);
    for (std::size_t i = 1; i < installed.size(); ++i)
        if (!planned.count(installed[i])) fs::remove(folder / installed[i], ec);
    for (std::size_t i = 0; i < names.size(); ++i) write_text(folder / names[i], texts[i]);
    write_text(folder / launcher::user_receiver_target_name(), target);
    // systemd works from its loaded copies of unit files until a reload, so this comes before the
    // restart. A failing call throws and leaves the files already written in place.
    systemctl({"daemon-reload"});
    systemctl({"enable", launcher::user_receiver_target_name()});
    systemctl({"restart", launcher::user_receiver_target_name()});
    return plan;
}

void disable(const fs::path& folder) {
    // Runs while the unit files still exist, since systemctl needs the target's file to disable
    // it. If it throws, no file is removed.
    systemctl({"disable", "--now", launcher::user_receiver_target_name()});
    std::error_code ec;
    // The list is complete before the first removal, so deleting the target, its first element,
    // does not cut the loop short.
    for (const auto& unit : installed_units(folder)) fs::remove(folder / unit, ec);
    systemctl({"daemon-reload"});
}

// Returns the argument list without running it. Because of -f the command keeps following and does
// not end by itself; -o cat prints the bare messages without time stamps.
std::vector<std::string> journal_command(const std::string& unit) {
    return {
        journalctl_program(), "--user", "--no-pager", "-u", unit, "-n", "80", "-f", "-o", "cat"};
}

// Exit codes: 0 after printing help or version, 2 for wrong usage, 1 when the receiver cannot be
// started. On success there is no return, because the engine has taken over the process.
int run_receiver(int argc, char** argv, const std::string& engine) {
    static const char usage[] = "Usage: morlith-service --run-receiver UID PROFILE SERIAL\n";
    const std::string first = argc > 1 ? argv[1] : "";
    if (first == "--help") {
        std::cout << usage
                  << "What a per-user receiver unit runs: plans the session in PROFILE for account "
                     "UID, writes the\n"
                     "receiver SERIAL's engine settings and becomes its engine.\n"
                     "  --run-receiver UID PROFILE SERIAL   run that receiver\n"
                     "  --help                              print this text\n"
                     "  --version                           print the version\n";
        return 0;
    }
    if (first == "--version") {
        std::cout << "morlith-service " << platform::version << "\n";
        return 0;
    }
    if (!first.empty() && first != "--run-receiver") {
        std::cerr << "Unknown option: " << first << "\n" << usage;
        return 2;
    }
    if (argc != 5) {
        std::cerr << usage;
        return 2;
    }
    try {
        std::string uid = argv[2], settings = argv[3], serial = argv[4];
        // The digit test comes first because std::stoul alone would accept "+1000" or "1000x" as
        // 1000. A number too large for it throws, which also ends in exit code 1.
        if (uid.empty() || uid.find_first_not_of("0123456789") != std::string::npos ||
            std::stoul(uid) != ::getuid())
            throw std::runtime_error("The receiver service runs for account " + uid +
                                     ", not for this one (" + std::to_string(::getuid()) + ")");
        // Planned afresh at each start, so later changes to the saved session count. A receiver no
        // longer in the plan is refused below.
        auto plan = unattended_plan(launcher::load_session(settings));
        const launcher::ReceiverLaunch* launch = nullptr;
        for (const auto& l : plan)
            if (l.serial == serial) launch = &l;
        if (!launch)
            throw std::runtime_error("The settings in " + settings + " do not run the receiver " +
                                     serial);
        // The unit name is part of the file name, which gives each receiver its own profile.
        std::string profile =
            launcher::state_path("service-" + launcher::user_receiver_unit_name(serial) + ".conf");
        platform::create_private_folder(fs::path(profile).parent_path());
        launcher::save(profile, launch->values);
        ::chmod(profile.c_str(), 0600);
        if (!launch->options.all_txt.empty())
            platform::create_private_folder(fs::path(launch->options.all_txt).parent_path());
        fs::path found = platform::find_program(engine);
        if (found.empty())
            throw std::runtime_error("The receiver program " + engine + " was not found");
        std::string path = found.string();
        // execv wants a null-terminated array of mutable pointers; they point into path and
        // profile, which stay alive until the call. The engine keeps this process's ID, so systemd
        // goes on supervising the same process. The line after execv is reached only when it
        // fails.
        std::vector<char*> args{path.data(), const_cast<char*>("--config"), profile.data(),
                                const_cast<char*>("--no-daemon"), nullptr};
        ::execv(path.c_str(), args.data());
        throw std::runtime_error("Cannot start " + path);
    } catch (const std::exception& e) {
        std::cerr << "morlith-service: " << e.what() << "\n";
        return 1;
    }
}

}  // namespace user_service
