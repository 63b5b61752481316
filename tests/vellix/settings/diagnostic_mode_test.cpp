// Diagnostic mode in the settings window: the self-test program, and a whole session from
// the check box to a loopback https log receiver (curl with the test's own authority).
#include "platform/version.hpp"
#include "vellix/settings/diagnostic_mode.hpp"

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "platform/product_folders.hpp"
#include "support/loopback_https.hpp"
#include "support/test_support.hpp"
#include "vellix/settings/fake_api.hpp"
#include "vellix/settings/gui.hpp"
#include "vellix/settings/pages.hpp"
#include "vellix/settings/program.hpp"

namespace {

namespace json = boost::json;
namespace pages = vellix::pages;
using testing_support::eventually;

// Exercises diagnostic mode as a self-test in a child process, as the whole settings program in
// this process, and through vellix::diag attached to a hand-made window. In the whole session a
// GLib timer waits for the window, then a job ticks the box, lets the queue drain to the receiver
// and closes the window; only then are the recorded posts examined. Waits keep the main loop
// turning, so timers such as Consent's can fire. The vellix::diag state belongs to the process, so
// the last test shuts it down before it ends.
std::string shell(const std::string& command, int* code) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    char buffer[4096];
    // Reads to the end of the output before pclose, so the child cannot stall on a full pipe.
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) out.append(buffer, n);
    int status = ::pclose(p);
    *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// Searches depth first and returns the first check button whose label equals the text exactly, or
// null when there is none. Widgets that are not containers end the descent.
GtkWidget* find_check(GtkWidget* w, const char* text) {
    if (GTK_IS_CHECK_BUTTON(w)) {
        const char* l = gtk_button_get_label(GTK_BUTTON(w));
        if (l && std::string(l) == text) return w;
    }
    if (!GTK_IS_CONTAINER(w)) return nullptr;
    GList* kids = gtk_container_get_children(GTK_CONTAINER(w));
    GtkWidget* found = nullptr;
    for (GList* k = kids; k && !found; k = k->next) found = find_check(GTK_WIDGET(k->data), text);
    // Frees the list only; the widgets still belong to their container.
    g_list_free(kids);
    return found;
}

// Answers the consent dialog with "Turn on".
struct Consent {
    // Counts dialogs, not timer ticks: each one is marked as answered when it is first seen.
    int shown = 0;
    guint source = 0;
    Consent() {
        // Looks at the toplevel windows every 50 ms from the main loop, so it works whether the
        // dialog opens during the click or after it.
        source = g_timeout_add(50, [](gpointer self) -> gboolean {
            GList* all = gtk_window_list_toplevels();
            for (GList* w = all; w; w = w->next)
                if (GTK_IS_DIALOG(w->data) && !GTK_IS_MESSAGE_DIALOG(w->data) &&
                    gtk_widget_get_mapped(GTK_WIDGET(w->data)) &&
                    std::string(gtk_window_get_title(GTK_WINDOW(w->data)) ?: "") == "Diagnostic mode" &&
                    !g_object_get_data(G_OBJECT(w->data), "answered")) {
                    ++static_cast<Consent*>(self)->shown;
                    // Marked before the screenshot and the response, so another tick that still
                    // finds the dialog mapped neither counts nor answers it again.
                    g_object_set_data(G_OBJECT(w->data), "answered", GINT_TO_POINTER(1));
                    vellix_test::shoot(GTK_WIDGET(w->data),
                                       std::string(MORLITH_BIN_DIR) + "/../vellix-settings-consent.png");
                    gtk_dialog_response(GTK_DIALOG(w->data), GTK_RESPONSE_OK);
                }
            g_list_free(all);
            return G_SOURCE_CONTINUE;
        }, this);
    }
    // The timer holds a plain pointer to this object and would go on using it after the object's
    // life.
    ~Consent() { g_source_remove(source); }
};

// Runs the main loop in steps of 50 ms, 20 to the second: 5 seconds are at most 100 rounds. The
// last check after the loop catches a condition met during the final step. Callers that ignore the
// result leave the failure to later expectations.
bool wait_in_loop(const std::function<bool()>& done, int seconds) {
    for (int i = 0; i < seconds * 20; ++i) {
        if (done()) return true;
        vellix_test::pump(50);
    }
    return done();
}

// Reads one JSON object from each line. A malformed line makes parse throw, which fails the test;
// in a batch, the first object is the header.
std::vector<json::object> ndjson(const std::string& text) {
    std::vector<json::object> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(json::parse(l).as_object());
    return out;
}

}  // namespace

TEST(DiagnosticMode, SelfTestPassesAndLeavesNoFolder) {
    testing_support::TempDir tmp;
    int code = -1;
    // TMPDIR sends the program's temporary files to a folder of the test's own, where anything
    // left behind is seen at the end. With -a, xvfb-run looks for a free display number.
    std::string out = shell("TMPDIR=" + tmp.path().string() + " " + testing_support::xvfb_run() + " -a " +
                                testing_support::bin("vellix-settings") + " --self-test-diagnostics 2>/dev/null",
                            &code);
    EXPECT_EQ(code, 0) << out;
    EXPECT_NE(out.find("all Vellix settings diagnostic-mode checks passed\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("FAIL"), std::string::npos) << out;
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST(DiagnosticMode, AWholeSessionReachesTheReceiverScrubbed) {
    vellix_test::gui_up();
    testing_support::TempDir dir;
    testing_support::PrivateFolders folders;
    testing_support::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
    testing_support::LoopbackHttps receiver;
    // Curl takes its trusted authorities from this file, so it accepts the loopback receiver's
    // certificate.
    testing_support::ScopedEnv trust{"CURL_CA_BUNDLE", receiver.ca_file()};
    testing_support::ScopedEnv address{"VELLIX_TEST_DIAGNOSTICS_URL", receiver.url("/support/api/logs")};
    // The first batch is met with a demand for a new identity; then everything is taken.
    receiver.answers("/support/api/logs", R"([{"status": 403, "body": {"error": "unknown", "new_install": true}},
        {"status": 200, "body": {"ok": true, "token": "0123456789abcdef0123456789abcdef"}}])");

    // The service's logs: private values, listeners' addresses, and more than one batch.
    auto logs = platform::web_sdr_logs_folder();
    std::filesystem::create_directories(logs);
    {
        std::ofstream setup(platform::web_sdr_setup_log(), std::ios::binary);
        // The line texts come to 289,890 bytes before any JSON is added, so the whole log cannot
        // fit a batch of 262,144.
        for (int i = 0; i < 3000; ++i) setup << "setup step " << i << " " << std::string(80, 's') << "\n";
    }
    {
        std::ofstream log(platform::web_sdr_service_log(), std::ios::binary);
        log << "station G4ABC at IO91wm starting\n"
            << "relay: using key RK7-ABCD-EFGH\n"
            << "listener 3 joined from 198.51.100.23\n"
            << "session 3 from 2001:db8::23 port 50123 ended\n"
            << "directory check-in from 203.0.113.5 answered\n";
    }

    std::string socket = (dir / "settings.sock").string();
    vellix_test::FakeApi fake{socket};
    // The callsign and grid given here are what must vanish from the log lines above. The relay
    // key comes masked, as a service answer does not reveal it.
    fake.answer("/api/state", 200, R"({"settings":{"station":{"name":"Hilltop SDR","callsign":"G4ABC",
      "grid":"IO91wm","operator":"","contact":""},"relay":{"key":"********"},"listeners":{"max":10},
      "network":{"port":8074},"access":{"banned":[]},"content":{"modes":[]},"receivers":[]},
      "status":{"receivers":[],"started":[],"listeners":[],"broker":true,"sharing":true,"directory":{}}})");
    testing_support::ScopedEnv env{"VELLIX_SETTINGS_SOCKET", socket};

    // Static, so the timer callback below can reach it without a capture, which a plain C function
    // pointer cannot have. It refers to locals of this test and so may run only while
    // settings_program is still on the stack.
    static std::function<void()> job;
    std::string first_id, title, saved_id;
    int consent_shown = 0;
    job = [&] {
        Consent consent;
        // The only place the program can learn the real key from, since the state holds just
        // asterisks. The log line with the key is scrubbed only if the form's current text counts
        // as private too.
        pages::set_field("relay.key", "RK7-ABCD-EFGH");  // typed in, not yet saved
        GtkWidget* box = find_check(vellix::settings_window(), "Diagnostic mode");
        ASSERT_NE(box, nullptr);
        // Read before the box is ticked, because the receiver's first answer makes the stream
        // choose another id.
        first_id = vellix::diag::stream()->install_id();
        gtk_button_clicked(GTK_BUTTON(box));
        wait_in_loop([&] { return vellix::diag::stream()->on(); }, 5);
        consent_shown = consent.shown;
        // Copied while the window exists; the program has closed it by the time the title is
        // compared.
        title = gtk_window_get_title(GTK_WINDOW(vellix::settings_window()));
        // The whole queue delivered under the new identity, and the state file told.
        wait_in_loop(
            [&] {
                auto s = vellix::diag::stream()->status();
                return s.sent > 2000 && s.queued == 0;
            },
            60);
        // The stream changes its identity first and the file follows, so the file needs a wait of
        // its own.
        wait_in_loop([&] { return vellix::diag::load_state().install_id != first_id; }, 10);
        saved_id = vellix::diag::load_state().install_id;
        vellix_test::shoot(vellix::settings_window(), std::string(MORLITH_BIN_DIR) + "/../vellix-settings-diagnostic.png");
        // Ends the main loop inside settings_program, and with it the session: the last batch
        // gives the reason "launcher closed".
        gtk_window_close(GTK_WINDOW(vellix::settings_window()));
    };
    // Tries every 300 ms until the window is mapped, the stream exists and gtk_main is running;
    // before that the job would find nothing to click or no loop to close. It then runs the job
    // once and removes itself.
    g_timeout_add(300, [](gpointer) -> gboolean {
        GtkWidget* w = vellix::settings_window();
        if (!w || !gtk_widget_get_mapped(w) || !vellix::diag::stream() || gtk_main_level() == 0)
            return G_SOURCE_CONTINUE;
        job();
        return G_SOURCE_REMOVE;
    }, nullptr);
    // Has to be in place before the program starts, since the question comes up while
    // settings_program is running.
    vellix_test::DialogAnswer discard(1);  // the typed relay key is not saved
    std::string program = "vellix-settings";
    char* argv[] = {program.data(), nullptr};
    // Returns only after the job has closed the window, so everything below looks at a finished
    // session.
    EXPECT_EQ(vellix::settings_program(1, argv), 0);

    EXPECT_EQ(consent_shown, 1);
    EXPECT_EQ(title, "Vellix settings · Diagnostic mode on");
    auto posts = receiver.requests("/support/api/logs");
    // The refused batch, its repeat and at least one more; the lines below index the first two.
    ASSERT_GE(posts.size(), 3u);
    // Refused as unknown: about a second later the same lines come under a new identity.
    auto refused = ndjson(std::string(posts[0].at("body").as_string()));
    auto retried = ndjson(std::string(posts[1].at("body").as_string()));
    EXPECT_EQ(refused[0].at("install").as_string(), first_id);
    EXPECT_NE(retried[0].at("install").as_string(), first_id);
    // Numbering starts afresh with the new identity.
    EXPECT_EQ(retried[0].at("seq").as_int64(), 0);
    // The wait asked for is one second; 0.9 leaves a little room in the measured times.
    EXPECT_GE(posts[1].at("at").as_double() - posts[0].at("at").as_double(), 0.9);
    EXPECT_EQ(saved_id, std::string(retried[0].at("install").as_string()));

    std::string all;
    std::size_t records = 0;
    // Starts at 1 because the refused batch's lines come again in the next one and would be
    // counted twice.
    for (std::size_t i = 1; i < posts.size(); ++i) {
        const auto& p = posts[i];
        EXPECT_EQ(p.at("headers").as_object().at("Content-Type").as_string(), "application/x-ndjson");
        std::string body(p.at("body").as_string());
        auto lines = ndjson(body);
        // The size limit applies to the log lines alone, so the header line and its line feed are
        // taken off first.
        std::size_t header = body.find('\n') + 1;
        EXPECT_LE(body.size() - header, 262144u) << i;
        EXPECT_EQ(lines[0].at("install").as_string(), retried[0].at("install").as_string());
        // The token arrives with the answer to batch 1, so batch 2 is the first that can carry it.
        if (i > 1) {
            EXPECT_EQ(lines[0].at("token").as_string(), "0123456789abcdef0123456789abcdef");
        }
        records += lines.size() - 1;
        all += body;
    }
    EXPECT_GT(records, 2000u);
    auto last = ndjson(std::string(posts.back().at("body").as_string()));
    EXPECT_TRUE(last[0].at("final").as_bool());
    EXPECT_EQ(last[0].at("reason").as_string(), "launcher closed");
    // The last entry is no private value: a line saying that a numbered listener joined is left
    // out whole, not scrubbed.
    for (const char* secret : {"G4ABC", "IO91", "RK7-ABCD-EFGH", "198.51.100.23", "2001:db8::23", "203.0.113.5",
                               "listener 3 joined"})
        EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    // The other half of the check: without it, an upload that lost these lines altogether would
    // pass the search for secrets.
    for (const std::string& line : {std::string("station [redacted] at [redacted] starting"),
                                    std::string("relay: using key [redacted]"),
                                    std::string("session 3 from [redacted] port 50123 ended"),
                                    std::string("directory check-in from [redacted] answered"),
                                    std::string("Vellix settings ") + platform::version + " on "})
        EXPECT_NE(all.find(line), std::string::npos) << line;

    // Closed while on: the next start resumes without asking, as the same installation.
    auto state = vellix::diag::load_state();
    // The end time stays in the file when the window closes; the end of the day or switching off
    // sets it to 0.
    EXPECT_GT(state.until, 0);
    EXPECT_EQ(state.install_id, saved_id);
    // The batch file held log text for curl and must not stay behind.
    EXPECT_FALSE(std::filesystem::exists(platform::web_sdr_config_folder() / "diagnostic-mode" / "batch.ndjson"));
}

TEST(DiagnosticMode, StateFileIdsEndTimeAndTheEndOfTheDay) {
    vellix_test::gui_up();
    testing_support::TempDir dir;
    testing_support::PrivateFolders folders;
    testing_support::ScopedEnv config{"XDG_CONFIG_HOME", (dir / "config").string()};
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Vellix settings");
    GtkWidget* box = gtk_check_button_new_with_label("Diagnostic mode");
    GtkWidget* label = gtk_label_new("");
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
    gtk_box_pack_start(GTK_BOX(row), box, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(row), label, TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), row);
    gtk_widget_show_all(window);
    // From here vellix::diag changes this title, box and label itself, so the widgets must live
    // until its shutdown.
    vellix::diag::attach(GTK_WINDOW(window), box, label);
    vellix::diag::set_testing(true);  // no consent dialog, nothing leaves the machine
    std::filesystem::create_directories(platform::web_sdr_config_folder());
    auto ini = platform::web_sdr_config_folder() / "diagnostics.ini";
    double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();

    // Malformed ids are not taken: a new id is chosen and saved at once, the token dropped.
    for (const char* id : {"0123456789ABCDEF0123456789abcdef", "0123456789abcdef0123456789abcde"}) {
        // The first id has capital letters, the second is one character short at 31. The token
        // beside them is well formed, so if it disappears that is because of the id.
        testing_support::write_file(ini, std::string("[Diagnostics]\ninstall-id=") + id +
                                              "\ntoken=0123456789abcdef0123456789abcdef\nuntil=0\n");
        vellix::diag::create();
        auto state = vellix::diag::load_state();
        EXPECT_EQ(state.install_id, vellix::diag::stream()->install_id());
        EXPECT_NE(state.install_id, id);
        EXPECT_EQ(state.install_id.size(), 32u);
        EXPECT_EQ(state.token, "");
        EXPECT_EQ(vellix::diag::stream()->token(), "");
        EXPECT_FALSE(vellix::diag::stream()->on());
    }
    struct stat st {};
    ASSERT_EQ(::stat(ini.c_str(), &st), 0);
    // The file holds the token, so only its owner may read or write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // An end time ahead resumes without asking, as the same installation, and the day's end
    // unticks the box by itself.
    std::string id = vellix::diag::load_state().install_id;
    // An end 1.5 seconds ahead stands for a day that is nearly over.
    testing_support::write_file(ini, "[Diagnostics]\ninstall-id=" + id + "\ntoken=\nuntil=" +
                                          std::to_string(now + 1.5) + "\n");
    vellix::diag::create();
    EXPECT_TRUE(vellix::diag::stream()->on());
    EXPECT_EQ(vellix::diag::stream()->install_id(), id);
    EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(box)));
    EXPECT_EQ(std::string(gtk_window_get_title(GTK_WINDOW(window))), "Vellix settings · Diagnostic mode on");
    // Nobody clicks: the loop has to run for the stream's end to reach the box.
    EXPECT_TRUE(wait_in_loop([&] { return !gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(box)); }, 15));
    EXPECT_EQ(std::string(gtk_label_get_text(GTK_LABEL(label))), "Diagnostic mode turned itself off after 24 hours.");
    EXPECT_EQ(std::string(gtk_window_get_title(GTK_WINDOW(window))), "Vellix settings");
    // Zero keeps the next start from resuming.
    EXPECT_EQ(vellix::diag::load_state().until, 0);

    // A saved end far ahead cannot come from one consent: resumed, it is cut to one day.
    testing_support::write_file(ini, "[Diagnostics]\ninstall-id=" + id + "\ntoken=\nuntil=" +
                                          std::to_string(now + 30 * 86400.0) + "\n");
    // The file says 30 days, 2,592,000 seconds; after resuming, no more than 86,400 may be left.
    vellix::diag::create();
    ASSERT_TRUE(vellix::diag::stream()->on());
    // The extra 600 seconds allow for now having been read earlier in the test.
    EXPECT_LE(vellix::diag::stream()->status().until, now + 86400 + 600);
    // The shortened time is saved as well, or the next start would read the far one again.
    EXPECT_LE(vellix::diag::load_state().until, now + 86400 + 600);
    // Session first, then the stream, then the widgets that they report to.
    vellix::diag::switch_off();
    vellix::diag::shutdown();
    vellix::diag::set_testing(false);
    gtk_widget_destroy(window);
}
