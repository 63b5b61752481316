// The input of the diagnostics report: what the window knows of its receivers, the last
// listing, the engines' recent error lines and the session, or the saved session when the
// window is not open.
#include <filesystem>

#include "gui/shell/app.hpp"
#include "gui/support/choices.hpp"
#include "gui/support/texts.hpp"

namespace fs = std::filesystem;

diagnostics::Input App::diagnostics_input(bool window_open) const {
    diagnostics::Input in;
    in.window_open = window_open;
    for (const auto& c : supervisor_.children())
        if (!c->follower && !c->exited) ++in.receivers_running;
    in.receiver_program = supervisor_.engine_program();
    if (window_open && window_) {
        try {
            in.profile = pages_.session();
        } catch (const std::exception&) {
        }
    } else {
        for (const char* name : {"session.conf", "gui.conf"}) {
            try {
                std::string path = launcher::config_path(name);
                if (!fs::exists(path)) continue;
                in.profile = launcher::load_session(path);
                break;
            } catch (const std::exception&) {
            }
        }
    }
    const auto& last = discovery_.last_listing();
    in.listing_time = last.time;
    in.listing_result = last.result;
    in.listing_output = last.output;
    in.listing_errors = last.error_output;
    in.listing_notes = discovery_.explanations();
    auto copy = [](const std::map<std::string, std::deque<std::string>>& from,
                   std::map<std::string, std::vector<std::string>>& to) {
        for (const auto& [label, lines] : from) to[label].assign(lines.begin(), lines.end());
    };
    copy(logs_.output_history(), in.error_lines);
    copy(logs_.performance_history(), in.performance_lines);
    copy(logs_.gpu_history(), in.gpu_lines);
    in.local_folder = support_gui::local_folder();
    // The diagnostic session's token never leaves in a report.
    try {
        std::string token = support_gui::key_file_string(
            support_gui::SupportActions::diagnostic_token_path(), "Diagnostics", "token");
        if (!token.empty()) in.secrets.push_back(token);
    } catch (const std::exception&) {
    }
    return in;
}
