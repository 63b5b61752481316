// morlith-station-helper: what the station's programs would decide, for tests that drive
// the real programs from Python, so that a fixture never spells a folder or a profile
// itself. It answers from the same code the programs run, in the environment it is given.
//   folders    one "name=path" line per product folder, shared file and program location
//   desktop-start [--set KEY=VALUE]... [--receiver SERIAL,MODEL[,KEY=VALUE]...]...
//                 [--assign KEY=SERIALS]...
//              the desktop program's Start: the session (the profile defaults under the
//              --set values, the ticked receivers, the band assignments) is planned, each
//              engine's profile written where the window writes it, the session saved and
//              the receivers remembered; one line per engine: its command line as the
//              window runs it, tab-separated.
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "gui/planner/plan.hpp"
#include "gui/planner/start.hpp"
#include "platform/installed.hpp"
#include "platform/places.hpp"
#include "platform/product_folders.hpp"
#include "platform/program.hpp"

namespace {

namespace fs = std::filesystem;

int folders() {
    const struct {
        const char* name;
        fs::path (*where)();
    } rows[] = {
        {"spotter_state", platform::spotter_state_folder},
        {"spotter_config", platform::spotter_config_folder},
        {"spotter_system_config", platform::spotter_system_config_folder},
        {"spotter_machine", platform::spotter_machine_folder},
        {"spotter_data", platform::spotter_data_folder},
        {"decode_log", platform::decode_log},
        {"control_sockets", platform::control_socket_folder},
        {"remembered_receivers", platform::remembered_receivers_file},
        {"discovery_report", platform::discovery_report},
        {"usb_log", platform::usb_log_file},
        {"launcher_log", platform::launcher_log_file},
        {"usb_service_log", platform::usb_service_log},
        {"web_sdr_data", platform::web_sdr_data_folder},
        {"web_sdr_logs", platform::web_sdr_logs_folder},
        {"web_sdr_run", platform::web_sdr_run_folder},
        {"web_sdr_user", platform::web_sdr_user_folder},
        {"web_sdr_config", platform::web_sdr_config_folder},
        {"web_sdr_page", platform::web_sdr_page_folder},
        {"web_sdr_settings", platform::web_sdr_settings_file},
        {"stay_on_air", platform::stay_on_air_marker},
        {"service_log", platform::web_sdr_service_log},
        {"setup_log", platform::web_sdr_setup_log},
        {"broker_log", platform::broker_log},
        {"receiver_helper", platform::installed::receiver_helper},
        {"engine", [] { return platform::installed::program("morlith"); }},
    };
    for (const auto& row : rows) {
        try {
            std::cout << row.name << "=" << row.where().string() << "\n";
        } catch (const std::exception& e) {
            std::cerr << row.name << ": " << e.what() << "\n";
            return 1;
        }
    }
    const platform::os::ServicePlaces service = platform::os::service_places();
    std::cout << "broker_socket=" << service.broker_socket << "\nsettings_socket=" << service.settings_socket << "\n";
    return 0;
}

std::pair<std::string, std::string> key_value(const std::string& text) {
    const auto at = text.find('=');
    if (at == std::string::npos || at == 0) throw std::runtime_error("not KEY=VALUE: " + text);
    return {text.substr(0, at), text.substr(at + 1)};
}

int desktop_start(int argc, char** argv) {
    launcher::SessionProfile session;
    session.values = launcher::defaults();
    for (int i = 2; i < argc; ++i) {
        const std::string option = argv[i];
        if (i + 1 >= argc) throw std::runtime_error(option + " needs a value");
        const std::string value = argv[++i];
        if (option == "--set") {
            session.values.insert_or_assign(key_value(value).first, key_value(value).second);
        } else if (option == "--assign") {
            session.assignments.insert_or_assign(key_value(value).first, key_value(value).second);
        } else if (option == "--receiver") {
            launcher::ReceiverProfile r;
            r.enabled = true;
            std::size_t start = 0, field = 0;
            while (start <= value.size()) {
                std::size_t end = value.find(',', start);
                if (end == std::string::npos) end = value.size();
                const std::string part = value.substr(start, end - start);
                if (field == 0) r.serial = part;
                else if (field == 1) r.model = part;
                else r.values.insert_or_assign(key_value(part).first, key_value(part).second);
                ++field;
                start = end + 1;
            }
            session.receivers.push_back(r);
        } else {
            throw std::runtime_error("unknown option " + option);
        }
    }
    std::vector<launcher::ReceiverLaunch> plan = launcher::plan_receivers(session);
    const std::vector<std::string> profiles = launcher::assign_engine_files(plan, ::getpid());
    launcher::write_start(plan, profiles, session, launcher::config_path("session.conf"));
    // The window remembers the receivers it started.
    const std::string remembered_path = launcher::config_path(platform::remembered_receivers_name);
    launcher::SessionProfile remembered;
    if (fs::exists(remembered_path)) remembered.receivers = launcher::load_session(remembered_path).receivers;
    bool changed = false;
    for (const auto& r : session.receivers) changed = launcher::remember_receiver(remembered.receivers, r) || changed;
    if (changed) launcher::save_session(remembered_path, remembered);
    // The engine the window starts without --tuner, each with the window's command line.
    const std::string engine = launcher::default_engine();
    for (const auto& profile : profiles) {
        const std::vector<std::string> command = launcher::engine_command(engine, profile);
        for (std::size_t i = 0; i < command.size(); ++i) std::cout << (i ? "\t" : "") << command[i];
        std::cout << "\n";
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string verb = argc > 1 ? argv[1] : "";
    try {
        if (verb == "folders" && argc == 2) return folders();
        if (verb == "desktop-start") return desktop_start(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "morlith-station-helper: " << e.what() << "\n";
        return 1;
    }
    std::cerr << "usage: morlith-station-helper folders | desktop-start [--set K=V] [--receiver S,M[,K=V]] "
                 "[--assign K=SERIALS]\n";
    return 2;
}
