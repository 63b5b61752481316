/*
 * Connects the log-sending controller to the window, the user's settings and the desktop. The
 * constructor hands the controller a set of texts and callbacks; build_check must run before
 * build_status, which attaches both widgets and then has create() make the stream from the saved
 * state and the user's identity. `links` should be filled in by then, since the callsign and grid
 * are read through it. Afterwards line() feeds the stream, and a saved session with time left
 * resumes from the main loop. The desktop decides whether state is read and written and whether
 * there is an address to post to.
 */
#include "gui/support/diagnostic_mode.hpp"

#include <cstdlib>
#include <filesystem>

#include "engine/core/signal.hpp"
#include "engine/radio/rx888/usb_census.hpp"
#include "gui/support/guard.hpp"
#include "gui/support/support_actions.hpp"
#include "gui/support/texts.hpp"
#include "gui/support/upload.hpp"
#include "platform/folders.hpp"
#include "vellix/settings/secret_scrub.hpp"

namespace fs = std::filesystem;

namespace support_gui {

namespace {

constexpr double day = 86400;

// Microseconds since 1970 turned into seconds, the unit of the saved end time it is compared with.
double wall_clock() {
    return static_cast<double>(g_get_real_time()) / 1e6;
}

// Text of blanks only ends up empty: the first erase removes everything, and in the second npos +
// 1 wraps to 0. Only ASCII letters are raised, whatever the locale.
std::string trimmed_upper(std::string text) {
    text.erase(0, text.find_first_not_of(" \t"));
    text.erase(text.find_last_not_of(" \t") + 1);
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    return text;
}

}  // namespace

// program() runs while controller_ and alive_ are not yet constructed, so it may store lambdas
// that use them later but must not touch them itself.
DiagnosticMode::DiagnosticMode(const DesktopSlot& desktop)
    : desktop_(desktop), controller_(std::make_unique<diag_mode::Controller>(program())) {}

// The resume queued by create() holds a weak pointer to alive_. Resetting it makes a resume that
// has not run yet do nothing, instead of calling a controller that is gone.
DiagnosticMode::~DiagnosticMode() {
    alive_.reset();
}

diag_mode::Controller::Program DiagnosticMode::program() {
    diag_mode::Controller::Program p;
    p.title_off = "Morlith · Quandrel";
    p.title_on = "Morlith · Quandrel · Diagnostic mode on";
    p.sending = [](const std::string& until) {
        return "Diagnostic mode: sending logs to Quandrel until " + until;
    };
    p.consent = {
        "Diagnostic mode sends Morlith's program and driver logs to Quandrel as they are "
        "written, so a problem can "
        "be found and fixed. It turns itself off after 24 hours, or when you untick it.",
        "Sent: the launcher's messages, the receivers' error output, the USB log, what the "
        "installers wrote (the "
        "USB driver, the GPU set-up, Vellix's set-up) and Vellix's service logs, with a "
        "number that identifies "
        "this installation.",
        "Sent with it, so Quandrel can tell whose session it is: your callsign, your grid "
        "square (the first four "
        "characters) and, when you share your receiver with Vellix, its station ID.",
        "Never sent: ALL.TXT, spots, decoded text, the reception log or listeners' "
        "connections. Your callsign, "
        "grid and any token or password are taken out of every log line."};
    // The slot is followed at each call, so a desktop put in after construction is the one that
    // asks.
    p.ask = [this](GtkDialog* dialog, int accept, std::function<void(bool)> answer) {
        desktop_->ask(dialog, accept, std::move(answer));
    };
    p.save = [this](const std::string& id, const std::string& token, double until) {
        save(id, token, until);
    };
    p.secrets = [this] { return secrets(); };
    p.replacements = [] {
        diag_mode::Replacements replacements;
        // A HOME that is empty or just "/" is left out, since replacing every slash would garble
        // all paths.
        if (const char* home = std::getenv("HOME"); home && std::string(home).size() > 1) {
            // Trailing slashes go, so that with HOME "/home/ab/" the path "/home/ab/x" can become
            // "~/x" and keep its separator.
            std::string h = home;
            while (h.size() > 1 && h.back() == '/') h.pop_back();
            replacements.emplace_back(h, "~");
        }
        return replacements;
    };
    p.snapshot = [] {
        std::string text = std::string("Morlith ") + diagnostics::program_version + " on " +
                           diagnostics::system_version() + "\n";
        // A failed census becomes a line of the snapshot, so the versions and the USB list still
        // go out.
        try {
            std::string error;
            auto nodes = usb_census::rx888_nodes(&error);
            text += "RX-888 driver census:\n" + usb_census::report(nodes, error);
            if (text.back() != '\n') text += "\n";
        } catch (const std::exception& e) {
            text += std::string("(the driver census failed: ") + e.what() + ")\n";
        }
        return text + "USB devices Linux has connected:\n" + diagnostics::usb_devices();
    };
    // The settings are read again here, so a callsign or grid changed after create() still reaches
    // the stream.
    p.refresh = [this](diag_mode::Stream& stream) {
        Who person = who();
        stream.update_identity(person.callsign, person.grid, person.station);
    };
    p.started = [this](double until) {
        // The last lines of the program view go first, as "earlier".
        std::string earlier = links.program_text();
        std::size_t at = 0;
        // Hands the text over line by line and skips empty lines: "a\n\nb" gives "a" and "b". Text
        // without a final newline still yields its last line, because a missing newline counts as
        // the end.
        while (at < earlier.size()) {
            std::size_t end = earlier.find('\n', at);
            if (end == std::string::npos) end = earlier.size();
            if (end > at) controller_->stream()->line("earlier", earlier.substr(at, end - at));
            at = end + 1;
        }
        links.log("Diagnostic mode on: sending the program and driver logs to Quandrel until " +
                  diag_mode::end_text(until) + ".");
    };
    p.switched_off = [this] { links.log("Diagnostic mode off: no more logs are sent."); };
    p.timed_out = [this] { links.log("Diagnostic mode turned itself off after 24 hours."); };
    p.guard = [](const std::function<void()>& step) { guarded("diagnostic mode", step); };
    return p;
}

void DiagnosticMode::build_check(GtkWidget* row) {
    check_ = gtk_check_button_new_with_label("Diagnostic mode");
    gtk_widget_set_tooltip_text(
        check_,
        "Sends Morlith's program and driver logs to Quandrel as they are written, so a problem "
        "can be found and fixed; turns itself off after 24 hours. Never ALL.TXT, spots, decoded "
        "text or listeners' connections, and your callsign, grid and tokens are taken out.");
    gtk_box_pack_start(GTK_BOX(row), check_, FALSE, FALSE, 0);
}

void DiagnosticMode::build_status(GtkWidget* page) {
    status_ = gtk_label_new("");
    gtk_label_set_xalign(GTK_LABEL(status_), 0);
    gtk_label_set_line_wrap(GTK_LABEL(status_), TRUE);
    gtk_style_context_add_class(gtk_widget_get_style_context(status_), "small");
    // A show_all on the window passes this label by, so it stays hidden until it is shown by
    // itself.
    gtk_widget_set_no_show_all(status_, TRUE);
    gtk_box_pack_start(GTK_BOX(page), status_, FALSE, FALSE, 0);
    gtk_box_reorder_child(GTK_BOX(page), status_, 1);
    controller_->attach([this] { return links.window(); }, check_, status_);
    create();
}

// Before create() there is no stream and the line is dropped here. When a session starts, the
// `started` callback sends what the program view still holds.
void DiagnosticMode::line(const std::string& source, const std::string& text) {
    if (auto* stream = controller_->stream()) stream->line(source, text);
}

void DiagnosticMode::create() {
    // A self-test run reads and writes no saved state and posts nothing, unless a window
    // test asks for the user's behaviour.
    bool as_user = desktop_->keeps_diagnostic_mode();
    // Stays at its defaults when the desktop keeps no diagnostic mode; the endpoint below is then
    // empty and the installation id is made up for this run alone.
    diag_mode::SavedState saved;
    if (as_user)
        saved =
            diag_mode::read_state(SupportActions::diagnostic_token_path(), "tokened-install-id");
    diag_mode::Options options;
    options.endpoint =
        as_user ? "https://" + diagnostics::support_site() + "/support/api/logs" : "";
    options.install_id = saved.install_id.empty() ? diag_mode::new_id(32) : saved.install_id;
    options.token = saved.token;
    options.version = diagnostics::program_version;
    options.platform = "linux";
    Who person = who();
    options.callsign = person.callsign;
    options.grid = person.grid;
    options.station = person.station;
    options.work_folder = fs::path(support_gui::local_folder()) / "diagnostic-mode";
    options.journal_program = "/usr/bin/journalctl";
    controller_->adopt(std::make_unique<diag_mode::Stream>(options));
    // A new id is saved at once with an end of 0, so the next start can find the same id even if
    // the mode was never switched on. The stream is adopted first because it was given that id.
    if (saved.install_id.empty() && as_user) controller_->save(0);

    // Watched whether or not a session is on; each log brings its own label and backlog setting.
    for (const auto& f : diagnostics::followed_logs())
        controller_->stream()->watch(f.path, f.label, f.backlog);

    // A saved end more than a day ahead cannot come from a consent: it is cut to one day.
    // Resumed once the window's settings are loaded, so their private values are known.
    double now = wall_clock();
    // An end already past resumes nothing. One three days ahead passes this test and is cut to now
    // + 86400 below.
    if (saved.until > now) {
        struct Resume {
            diag_mode::Controller* mode;
            std::weak_ptr<int> alive;
            double until;
        };
        // The resume waits for the main loop instead of running inside the building of the window.
        // The destroy notify frees the Resume after its single run, or when the source is removed
        // before it ran.
        g_idle_add_full(
            G_PRIORITY_DEFAULT,
            +[](gpointer d) -> gboolean {
                auto* r = static_cast<Resume*>(d);
                // `mode` is a raw pointer, so it may be followed only while alive_ still exists.
                if (r->alive.lock())
                    guarded("diagnostic mode", [r] { r->mode->switch_on(r->until, false); });
                return G_SOURCE_REMOVE;
            },
            new Resume{controller_.get(), alive_, std::min(saved.until, now + day)},
            +[](gpointer d) { delete static_cast<Resume*>(d); });
    }
}

std::vector<std::string> DiagnosticMode::secrets() const {
    std::vector<std::string> secrets;
    try {
        launcher::SessionProfile session = links.session();
        for (const auto& [key, value] : session.values)
            for (auto& s : vellix::diag::secret_values(key, value)) secrets.push_back(s);
        // Receivers carry values of their own beside the session's, so both levels are searched
        // with the same rule.
        for (const auto& r : session.receivers)
            for (const auto& [key, value] : r.values)
                for (auto& s : vellix::diag::secret_values(key, value)) secrets.push_back(s);
    } catch (const std::exception&) {
    }
    return secrets;
}

void DiagnosticMode::save(const std::string& id, const std::string& token, double until) {
    // Checked before anything else, so a desktop that keeps no diagnostic mode does not even get
    // the folder made.
    if (!desktop_->keeps_diagnostic_mode()) return;
    const std::string path = SupportActions::diagnostic_token_path();
    platform::create_private_folder(fs::path(path).parent_path());
    // A failed write is only logged: the running session goes on, but the next start will not know
    // of this change.
    if (!diag_mode::write_state(path, "tokened-install-id", {id, token, until}))
        links.log("Cannot save diagnostic mode's state in " + path);
}

void DiagnosticMode::save_on_exit() {
    if (desktop_->keeps_diagnostic_mode()) controller_->save_if_changed();
}

DiagnosticMode::Who DiagnosticMode::who() const {
    Who person;
    try {
        std::string call = trimmed_upper(links.setting("callsign"));
        // A callsign that does not pass the check is left empty, so half-typed text is not given
        // out as an identity.
        if (valid_callsign(call)) person.callsign = call;
        std::string grid = trimmed_upper(links.setting("grid"));
        // Only whole locators of 4, 6 or 8 characters count, and the finer part is cut off: "
        // jo62qm" becomes "JO62QM", then "JO62".
        if ((grid.size() == 4 || grid.size() == 6 || grid.size() == 8) && valid_grid(grid))
            person.grid = grid.substr(0, 4);
    } catch (const std::exception&) {
        // Reading a setting can throw. A callsign already read is then dropped too, so the
        // identity does not depend on which setting failed.
        person = {};
    }
    // The web SDR station id comes with the Sharing tab, not part of this window yet.
    return person;
}

}  // namespace support_gui
