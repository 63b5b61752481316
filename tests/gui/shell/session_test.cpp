// Session files across runs: what a start restores, what an unreadable file leaves
// behind, what Start and the autosave write, and the daily log trimming.
#include <sys/stat.h>

#include <functional>

#include <gtest/gtest.h>

#include "station.hpp"
#include "support/session_mutations.hpp"
#include "gui/selftest/sealed_desktop.hpp"
#include "gui/support/texts.hpp"

namespace {

using namespace gui_test;
using testing_support::EditedFile;
using testing_support::editor_edits;
using testing_support::wrong_values;

mode_t mode_of(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// The station as the window itself saves it: the owner's call and grid, and `more`.
void save_as_the_window_does(Station& station, const launcher::Values& more = {}) {
    App app;
    open_window(app, station, bin("morlith"));
    app.pages().area().set("callsign", "K1ABC");
    app.pages().area().set("grid", "FN42ab");
    for (const auto& [key, value] : more) app.pages().area().set(key, value);
    app.applier().apply_and_save();
}

std::vector<std::string> unreadable_copies() {
    std::vector<std::string> copies;
    for (auto& e : std::filesystem::directory_iterator(std::filesystem::path(launcher::config_path("x")).parent_path()))
        if (e.path().string().ends_with(".unreadable")) copies.push_back(e.path().string());
    return copies;
}

TEST(SessionFiles, AStartRestoresTheSavedSessionOrTheOlderFile) {
    Station station;
    std::filesystem::create_directories(std::filesystem::path(launcher::config_path("x")).parent_path());
    std::filesystem::copy_file(station.session_file, launcher::config_path("gui.conf"));
    {
        App app;
        selftest::seal(app);
        app.supervisor().set_engine_program(bin("morlith"));
        start_window(app, {""});
        EXPECT_TRUE(contains(app.logs().buffer(3), "Configuration restored: " + launcher::config_path("gui.conf")));
        ASSERT_EQ(app.pages().area().receivers.size(), 1u);
        EXPECT_EQ(app.pages().area().receivers[0].serial, "DX1");
        selftest::seal(app).autosave = true;
        selftest::seal(app).autosave_ms = 100;
        app.pages().area().set("callsign", "k1abc ");  // as a user types it
        harness::wait_until([] { return std::filesystem::exists(launcher::config_path("session.conf")); },
                            "the autosave wrote session.conf", 5);
    }
    EXPECT_EQ(launcher::load_session(launcher::config_path("session.conf")).values.at("callsign"), "K1ABC");
    EXPECT_EQ(mode_of(launcher::config_path("session.conf")), 0600u);
    EXPECT_EQ(read_file(launcher::config_path("gui.conf")), read_file(station.session_file));
    App again;
    selftest::seal(again);
    start_window(again, {""});
    EXPECT_TRUE(contains(again.logs().buffer(3), "Configuration restored: " + launcher::config_path("session.conf")));
    EXPECT_EQ(again.pages().area().get("callsign"), "K1ABC");
}

// Answers the next file chooser: Open with `path` chosen, or Cancel when it is empty.
struct ChooserAnswer {
    std::string path{}, title{}, filter{}, folder{};
    bool seen = false, answered = false;
    int ticks = 0;
    static gboolean tick(gpointer data) {
        auto* a = static_cast<ChooserAnswer*>(data);
        GList* windows = gtk_window_list_toplevels();
        GtkWidget* dialog = nullptr;
        for (GList* l = windows; l; l = l->next)
            if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) dialog = GTK_WIDGET(l->data);
        g_list_free(windows);
        if (!dialog) return G_SOURCE_CONTINUE;
        if (!a->seen) {
            a->seen = true;
            a->title = gtk_window_get_title(GTK_WINDOW(dialog));
            GtkFileFilter* f = gtk_file_chooser_get_filter(GTK_FILE_CHOOSER(dialog));
            a->filter = f ? gtk_file_filter_get_name(f) : "";
        }
        // The chooser settles on its folder a little after it shows.
        if (a->folder.empty()) {
            gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
            a->folder = folder ? folder : "";
            g_free(folder);
            if (a->folder.empty() && ++a->ticks < 100) return G_SOURCE_CONTINUE;
            if (!a->path.empty()) gtk_file_chooser_set_filename(GTK_FILE_CHOOSER(dialog), a->path.c_str());
        }
        if (a->path.empty()) {
            a->answered = true;
            gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
            return G_SOURCE_REMOVE;
        }
        gchar* chosen = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
        bool ready = chosen && a->path == chosen;
        g_free(chosen);
        if (!ready) return G_SOURCE_CONTINUE;
        a->answered = true;
        gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
        return G_SOURCE_REMOVE;
    }
};

TEST(SessionFiles, OpenConfLoadsAChosenFileWhichApplyAndSaveThenWritesBack) {
    Station station;
    App app;
    open_window(app, station, bin("morlith"));
    const std::string before = app.sessions().profile_path();
    auto other = station.dir / "other" / "evening.conf";
    std::filesystem::create_directories(other.parent_path());
    launcher::SessionProfile s = launcher::load_session(station.session_file);
    s.values["callsign"] = "K9XYZ";
    launcher::save_session(other.string(), s);

    // Cancel changes nothing; the chooser opens in the profile's folder, for .conf files.
    ChooserAnswer cancel;
    guint source = g_timeout_add(50, &ChooserAnswer::tick, &cancel);
    app.sessions().choose_profile();
    // The chooser answers through its response, on the main loop.
    harness::wait_until([&] { return cancel.answered; }, "the chooser was answered", 20);
    if (!cancel.answered) g_source_remove(source);
    EXPECT_EQ(cancel.title, "Open receiver configuration");
    EXPECT_EQ(cancel.filter, "Receiver configurations (*.conf)");
    EXPECT_EQ(cancel.folder, std::filesystem::path(before).parent_path().string());
    EXPECT_EQ(app.sessions().profile_path(), before);
    EXPECT_NE(app.pages().area().get("callsign"), "K9XYZ");

    ChooserAnswer open{other.string()};
    source = g_timeout_add(50, &ChooserAnswer::tick, &open);
    app.sessions().choose_profile();
    harness::wait_until([&] { return open.answered; }, "the chooser was answered", 20);
    if (!open.answered) g_source_remove(source);
    EXPECT_EQ(app.pages().area().get("callsign"), "K9XYZ");
    EXPECT_EQ(app.sessions().profile_path(), other.string());
    EXPECT_TRUE(contains(app.logs().buffer(3), "Configuration loaded. Apply and Save puts it into use."));
    EXPECT_EQ(gtk_label_get_text(GTK_LABEL(app.supervisor().status_detail())), "Profile: " + other.string());
    // Apply and Save writes the session back to the opened file.
    app.pages().area().set("grid", "FN42");
    app.applier().apply_and_save();
    EXPECT_EQ(launcher::load_session(other.string()).values.at("grid"), "FN42");

    // A file that does not load is an error and leaves the session as it was.
    write_file(station.dir / "broken.conf", "gui-format = 'multi-receiver-v9'\n");
    EXPECT_THROW(app.sessions().open_profile((station.dir / "broken.conf").string()), std::runtime_error);
    EXPECT_EQ(app.sessions().profile_path(), other.string());
    EXPECT_EQ(app.pages().area().get("callsign"), "K9XYZ");
}

TEST(SessionFiles, UnreadableFilesLeaveOneCopyBesideTheProfileAndAWarning) {
    Station station;
    std::filesystem::create_directories(std::filesystem::path(launcher::config_path("x")).parent_path());
    write_file(launcher::config_path("session.conf"), "gui-format = 'multi-receiver-v9'\nthis is no profile line\n");
    write_file(launcher::config_path("gui.conf"), "neither is this\n");
    write_file(launcher::config_path("session.conf.unreadable"), "a copy from an earlier start\n");
    App app;
    selftest::seal(app);
    start_window(app, {""});
    EXPECT_TRUE(contains(app.logs().buffer(3), "Saved session.conf could not be loaded: "));
    EXPECT_TRUE(contains(app.logs().buffer(3), "Saved gui.conf could not be loaded: "));
    auto copies = unreadable_copies();
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0], launcher::config_path("session.conf.unreadable"));
    EXPECT_EQ(mode_of(copies[0]), 0600u);
    EXPECT_EQ(read_file(copies[0]), read_file(launcher::config_path("session.conf")));
    EXPECT_NE(app.sessions().startup_warning().find("The file is kept as " + copies[0] + ";"), std::string::npos);
    // Nothing loaded: the footer names the file Start will save.
    EXPECT_EQ(app.sessions().profile_path(), launcher::config_path("session.conf"));
}

// A session a newer version saved: its unknown keys are named once in the Logs, the station
// loads whole (no warning, no copy set aside), and a save writes them back as they were.
TEST(SessionFiles, ANewerVersionsSessionLoadsAndKeepsItsKeys) {
    Station station;
    std::filesystem::create_directories(std::filesystem::path(launcher::config_path("x")).parent_path());
    write_file(launcher::config_path("session.conf"),
               read_file(station.session_file) + "callsign = 'K9TST'\ngrid = 'EM10ab'\nfuture-option = 'on'\n"
                                                  "receiver.DX1.future-gain = '7'\n");
    App app;
    selftest::seal(app);
    start_window(app, {""});
    EXPECT_EQ(app.sessions().startup_warning(), "");
    EXPECT_TRUE(unreadable_copies().empty());
    EXPECT_EQ(app.pages().area().get("callsign"), "K9TST");
    EXPECT_EQ(app.pages().area().get("grid"), "EM10ab");
    ASSERT_EQ(app.pages().area().receivers.size(), 1u);
    EXPECT_EQ(app.pages().area().receivers[0].serial, "DX1");
    const std::string logs = buffer_text(app.logs().buffer(3));
    const std::string named = "future-option, receiver.DX1.future-gain.";
    ASSERT_NE(logs.find(named), std::string::npos) << logs;
    EXPECT_EQ(logs.find(named, logs.find(named) + 1), std::string::npos) << logs;
    EXPECT_TRUE(contains(app.logs().buffer(3), "Configuration restored: " + launcher::config_path("session.conf")));

    app.pages().area().set("callsign", "K9TSU");
    app.applier().apply_and_save();
    const std::string saved = read_file(launcher::config_path("session.conf"));
    for (const char* line : {"callsign = 'K9TSU'\n", "future-option = 'on'\n", "receiver.DX1.future-gain = '7'\n"})
        EXPECT_NE(saved.find(line), std::string::npos) << line << saved;
}

// The saved session as hands and editors leave it (a byte-order mark, other line ends, blanks,
// comments, a key twice, another version's key, lines that do not read): the window opens the
// owner's station, names each line it could not read and speaks of no other version, and
// Apply and Save with nothing changed writes back every key it read, the same, and the lines
// it could not read as they were.
TEST(SessionFiles, TheSavedSessionAsEditorsLeaveItOpensWholeAndSavesWhole) {
    Station station;
    save_as_the_window_does(station);
    const std::string base = read_file(station.session_file);
    const launcher::Values owner = launcher::session_values(launcher::load_session(station.session_file));
    const std::string session = launcher::config_path("session.conf");
    for (const auto& edit : editor_edits("callsign", "workers", "receiver.DX1.sample-rate")) {
        SCOPED_TRACE(edit.name);
        EditedFile f = EditedFile::of(base);
        edit.apply(f);
        write_file(session, f.text());
        const launcher::Values took = launcher::session_values(launcher::load_session(session));
        App app;
        selftest::seal(app);
        app.supervisor().set_engine_program(bin("morlith"));
        start_window(app, {""});
        const std::string warning = app.sessions().startup_warning();
        EXPECT_EQ(warning.find("version"), std::string::npos) << warning;
        EXPECT_TRUE(unreadable_copies().empty());
        EXPECT_EQ(app.sessions().profile_path(), session);
        EXPECT_EQ(app.pages().area().get("callsign"), owner.at("callsign"));
        EXPECT_EQ(app.pages().area().get("grid"), owner.at("grid"));
        ASSERT_EQ(app.pages().area().receivers.size(), 1u);
        EXPECT_EQ(f.unreadable != 0, warning.find(" of the configuration file " + session + ": ") != std::string::npos)
            << warning;
        const std::string logs = buffer_text(app.logs().buffer(3));
        for (const auto& key : f.repeated) {
            const std::string said = " gives " + key + " more than once";
            ASSERT_NE(logs.find(said), std::string::npos) << logs;
            EXPECT_EQ(logs.find(said, logs.find(said) + 1), std::string::npos) << logs;
        }
        app.applier().apply_and_save();
        const launcher::SessionProfile saved = launcher::load_session(session);
        const launcher::Values wrote = launcher::session_values(saved);
        for (const auto& [key, value] : took)
            EXPECT_EQ(wrote.count(key) ? wrote.at(key) : "(not written)", value) << key;
        EXPECT_EQ(saved.kept.size(), f.unreadable);
        for (const auto& [key, value] : owner) {
            if (!f.damaged.count(key)) {
                EXPECT_EQ(wrote.count(key) ? wrote.at(key) : "(not written)", value) << key;
            }
        }
    }
}

// Every key of the saved session given a value the engine refuses whatever else is set (a word
// it does not take, a number that does not read or lies far outside any range, a switch
// neither on nor off): the window opens the owner's station with everything else, its alert
// and the Logs name the line, the key and what is wrong, Apply and Save with nothing changed
// writes that line back as it was and every other key the same, and what the engines would
// be handed holds no such value.
TEST(SessionFiles, AValueTheEngineRefusesCostsOnlyItsOwnLine) {
    Station station;
    save_as_the_window_does(station, {{"pskreporter", "true"}});
    const std::string base_text = read_file(station.session_file);
    const launcher::Values owner = launcher::session_values(launcher::load_session(station.session_file));
    const EditedFile base = EditedFile::of(base_text);
    const std::string session = launcher::config_path("session.conf");
    std::size_t cases = 0;
    for (std::size_t at = 0; at < base.lines.size(); ++at) {
        const std::string& key = base.lines[at].key;
        const std::vector<std::string> wrong = key.empty() ? std::vector<std::string>{} : wrong_values(key, owner.at(key));
        if (wrong.empty()) continue;
        // Each kind of wrong value in turn, over the keys that have it.
        const std::string value = wrong[cases++ % wrong.size()];
        SCOPED_TRACE(key + " = " + value);
        EditedFile f = base;
        f.give(key, value);
        const std::string bad_line = f.lines[at].text;
        write_file(session, f.text());
        App app;
        selftest::seal(app);
        app.supervisor().set_engine_program(bin("morlith"));
        start_window(app, {""});
        const std::string warning = app.sessions().startup_warning();
        const std::string named = "Line " + std::to_string(at + 1) + " of the configuration file " + session + ": " +
                                  key + " = \"" + value + "\" is refused: ";
        const std::size_t said = warning.find(named);
        ASSERT_NE(said, std::string::npos) << warning;
        EXPECT_NE(warning.substr(said + named.size(), 1), ".") << warning;
        EXPECT_EQ(warning.find("version"), std::string::npos) << warning;
        EXPECT_TRUE(contains(app.logs().buffer(3), named));
        EXPECT_TRUE(unreadable_copies().empty());
        EXPECT_EQ(app.sessions().profile_path(), session);
        ASSERT_EQ(app.pages().area().receivers.size(), 1u);
        // What Start would hand the engines: never the refused value, and no reporting where
        // the window shows it off.
        const bool reporting_shown = app.pages().area().get("pskreporter") == "true";
        try {
            for (const auto& launch : launcher::plan_receivers(app.pages().session())) {
                for (const auto& [option, given] : launch.values)
                    EXPECT_FALSE(given == value && key.ends_with(option)) << option;
                EXPECT_TRUE(reporting_shown || launch.values.at("pskreporter") == "false");
            }
        } catch (const std::exception& e) {
            EXPECT_EQ(std::string(e.what()).find(value), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find("--pskreporter"), std::string::npos) << e.what();
        }
        app.applier().apply_and_save();
        const std::string saved_text = read_file(session);
        EXPECT_NE(saved_text.find("\n" + bad_line + "\n"), std::string::npos) << saved_text;
        const launcher::Values wrote = launcher::session_values(launcher::load_session(session));
        for (const auto& [k, v] : owner) {
            if (k != key) {
                EXPECT_EQ(wrote.count(k) ? wrote.at(k) : "(not written)", v) << k;
            }
        }
    }
    EXPECT_GE(cases, 40u);
}

// A file over the reader's size says what it is, not that a newer version saved it.
TEST(SessionFiles, AnOversizedSessionIsSaidToBeNoSettingsFile) {
    Station station;
    std::filesystem::create_directories(std::filesystem::path(launcher::config_path("x")).parent_path());
    write_file(launcher::config_path("session.conf"),
               read_file(station.session_file) + std::string((1u << 20) + 1, '#') + "\n");
    App app;
    selftest::seal(app);
    start_window(app, {""});
    const std::string warning = app.sessions().startup_warning();
    EXPECT_NE(warning.find("is larger than a settings file can be (over 1 MiB)"), std::string::npos) << warning;
    EXPECT_EQ(warning.find("newer"), std::string::npos) << warning;
}

// A --config that does not load opens the saved station instead, says what is wrong with the
// file and that the saved settings are open, and Apply and Save keeps the station.
TEST(SessionFiles, AConfigThatFailsToLoadOpensTheSavedStationAndSavesNothingOverIt) {
    Station station;
    std::filesystem::create_directories(std::filesystem::path(launcher::config_path("x")).parent_path());
    launcher::SessionProfile saved = launcher::load_session(station.session_file);
    saved.values["callsign"] = "K9TST";
    saved.values["grid"] = "EM10AB";
    launcher::save_session(launcher::config_path("session.conf"), saved);
    const std::string before = read_file(launcher::config_path("session.conf"));
    const auto bad = station.dir / "typo.conf";
    const std::string station_text = read_file(station.session_file);
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string says;
    } cases[] = {
        {"missing", [] {}, "The configuration file " + bad.string() + " does not exist."},
        {"a folder", [&] { std::filesystem::create_directories(bad); }, bad.string() + " is a folder, not a configuration file."},
        {"empty", [&] { write_file(bad, ""); }, "The configuration file " + bad.string() + " is empty."},
        {"comments only", [&] { write_file(bad, "# nothing yet\n\n"); }, "The configuration file " + bad.string() + " holds no settings."},
        {"binary", [&] { write_file(bad, std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\xfe", 18)); },
         "The configuration file " + bad.string() + " is not a text file: it holds binary data, not settings."},
        {"not applicable", [&] { write_file(bad, station_text + "backend = rx888\n"); }, "The settings in " + bad.string() + " could not be used: "},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(bad);
        c.make();
        App app;
        selftest::seal(app);
        app.supervisor().set_engine_program(bin("morlith"));
        std::string alert;
        try {
            start_window(app, {bad.string()});
        } catch (const std::exception& e) {
            alert = e.what();
        }
        EXPECT_NE(alert.find(c.says), std::string::npos) << c.name << ": " << alert;
        EXPECT_NE(alert.find("Your saved settings (" + launcher::config_path("session.conf") +
                             ") are opened instead, as they were saved."),
                  std::string::npos)
            << c.name << ": " << alert;
        // One readable line: no escaped bytes, and the same words in Program / errors.
        EXPECT_EQ(alert.find("\\x"), std::string::npos) << c.name;
        EXPECT_TRUE(contains(app.logs().buffer(3), alert.substr(0, alert.find("\n")))) << c.name;
        EXPECT_EQ(app.pages().area().get("callsign"), "K9TST") << c.name;
        EXPECT_EQ(launcher::upper(app.pages().area().get("grid")), "EM10AB") << c.name;
        ASSERT_EQ(app.pages().area().receivers.size(), 1u) << c.name;
        EXPECT_EQ(app.sessions().profile_path(), launcher::config_path("session.conf")) << c.name;
        app.applier().apply_and_save();
        auto kept = launcher::load_session(launcher::config_path("session.conf"));
        EXPECT_EQ(kept.values.at("callsign"), "K9TST") << c.name;
        EXPECT_EQ(kept.values.at("grid"), "EM10ab") << c.name;
        ASSERT_EQ(kept.receivers.size(), 1u) << c.name;
        EXPECT_EQ(kept.receivers[0].serial, "DX1") << c.name;
    }
}

// A saved session that does not load and cannot be copied aside is the only place the station
// lives: Apply and Save, Start and the autosave save nothing over it, and say why.
TEST(SessionFiles, ASavedSessionThatCannotBeCopiedAsideIsNeverSavedOver) {
    Station station;
    std::filesystem::create_directories(std::filesystem::path(launcher::config_path("x")).parent_path());
    const std::string saved = std::string("\x01\x02 callsign = 'K9TST'\n\x01\x02 grid = 'EM10AB'\n", 42);
    write_file(launcher::config_path("session.conf"), saved);
    // What stands where the copy would go keeps it from being made.
    std::filesystem::create_directories(launcher::config_path("session.conf.unreadable"));
    App app;
    selftest::seal(app);
    app.supervisor().set_engine_program(bin("morlith"));
    start_window(app, {""});
    EXPECT_NE(app.sessions().startup_warning().find("The file is left as it is, and nothing is saved over it"),
              std::string::npos)
        << app.sessions().startup_warning();
    std::string refused;
    try {
        app.applier().apply_and_save();
    } catch (const std::exception& e) {
        refused = e.what();
    }
    EXPECT_EQ(refused, launcher::config_path("session.conf") +
                           " could not be read and no copy of it could be kept, so nothing is saved over it. Make it "
                           "readable or move it away, then save again.");
    app.sessions().remember_session();
    harness::wait_until([&] { return !app.sessions().writer().pending(); }, "the writer is idle", 10);
    EXPECT_TRUE(contains(app.logs().buffer(3), "Could not save session settings: " + refused));
    EXPECT_EQ(read_file(launcher::config_path("session.conf")), saved);
}

TEST(SessionFiles, StartSavesTheSessionAndRemembersItsReceivers) {
    Station station;
    App app;
    open_window(app, station, bin("morlith"));
    start(app);
    harness::wait_until([&] { return !app.sessions().writer().pending(); }, "the session files were written", 10);
    EXPECT_EQ(launcher::load_session(launcher::config_path("session.conf")).receivers.at(0).serial, "DX1");
    auto known = launcher::load_session(launcher::config_path("receivers.conf")).receivers;
    ASSERT_EQ(known.size(), 1u);
    EXPECT_FALSE(known[0].enabled);
    EXPECT_EQ(known[0].values.at("sample-rate"), "2000000");
    EXPECT_NE(read_file(launcher::state_path("settings.log")).find("Z RSPdx · DX1: first saved with "), std::string::npos);
    EXPECT_EQ(mode_of(std::filesystem::path(launcher::state_path("x")).parent_path().string()), 0700u);
    app.supervisor().stop();
    harness::wait_until([&] { return app.supervisor().children().empty(); }, "the engine ended", 15);
}

TEST(SessionFiles, OldLogLinesAreTrimmedAndReported) {
    Station station;
    App app;
    open_window(app, station, bin("morlith"));
    std::string old = "250101_120000  14.074 Rx FT8    -5  0.1 1200 CQ K1ABC FN42\n";
    std::string fresh = support_gui::time_text(true, "%y%m%d_%H%M%S") + "  14.074 Rx FT8    -5  0.1 1200 CQ W9XYZ EN52\n";
    write_file(station.dir / "ALL.TXT", old + fresh);
    write_file(launcher::state_path("gui.log"), "2025-01-01 12:00:00Z old line\n");
    app.trim_logs();
    harness::wait_until(
        [&] {
            return contains(app.logs().buffer(3),
                            "Removed log entries older than 7 days (0 MB) from ALL.TXT, gui.log and signal-events.jsonl.");
        },
        "the trimming reported", 10);
    EXPECT_EQ(read_file(station.dir / "ALL.TXT"), fresh);
    EXPECT_EQ(read_file(launcher::state_path("gui.log")), "");
}

}  // namespace
