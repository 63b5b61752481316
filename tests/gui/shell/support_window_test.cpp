// The support services in the window: sending diagnostics to a loopback support server,
// the Update button offered from a loopback manifest and its download, and the hidden
// service and phone-app cards.
#include <gtest/gtest.h>
#include <unistd.h>

#include "gui/shell/app.hpp"
#include "gui/shell/entry.hpp"
#include "gui/planner/units.hpp"
#include "gui/selftest/harness.hpp"
#include "gui/support/user_service.hpp"
#include "platform/child.hpp"
#include "platform/installed.hpp"
#include "platform/product_folders.hpp"
#include "platform/program.hpp"
#include "platform/version.hpp"
#include "station.hpp"
#include "support/https_folder.hpp"
#include "support/label_measures.hpp"
#include "support/test_support.hpp"
#include "gui/selftest/sealed_desktop.hpp"
#include "gui/shell/self_test_port.hpp"

namespace {

using namespace testing_support;
using gui_test::buffer_text;
namespace fs = std::filesystem;

// Fixture for the window tests that need the loopback server. Members are built in declaration
// order, and that order matters: the home comes before HOME points to it, the server before the
// variables that take its site and authority, and App last, so it is constructed with all of them
// in place. Destruction runs the other way, so the window goes before the server and the home it
// uses.
class Support : public ::testing::Test {
protected:
    harness::TemporaryHome home{"morlith-support"};
    ScopedEnv user{"HOME", home.path()};
    HttpsFolder server;
    ScopedEnv support_site{"MORLITH_SUPPORT_SITE", server.site()};
    ScopedEnv update_site{"MORLITH_UPDATE_SITE", server.site()};
    ScopedEnv authority{"CURL_CA_BUNDLE", server.authority()};
    App app;
    // Sealing comes before the engine program and start_window, so the window never runs unsealed.
    // Tests that need more than the seal allows lift single settings afterwards.
    void SetUp() override {
        selftest::seal(app);
        app.supervisor().set_engine_program(bin("morlith"));
        start_window(app, {""});
    }
    // Copies the whole program log at each call, so every expectation sees the text as it is then
    // and a wait can poll it.
    std::string log() { return buffer_text(app.logs().buffer(3)); }
    std::string label(GtkWidget* w) { return gtk_label_get_text(GTK_LABEL(w)); }
    // Does nothing unless MORLITH_SUPPORT_SHOT names a folder. The 300 ms of main loop let pending
    // redraws finish before the window is captured.
    void picture(const char* name) {
        if (const char* folder = std::getenv("MORLITH_SUPPORT_SHOT")) {
            harness::pump(300);
            harness::window_picture(app, std::string(folder) + "/" + name + ".png");
        }
    }
};

// Sends twice through the same path, first accepted and then refused by the server. A send runs on
// after the call returns: sending() stays true until the answer has been handled, so the results
// are read only after waiting for it to fall.
TEST_F(Support, SendingDiagnosticsReportsTheServersAnswer) {
    app.show(support_gui::Tab::logs);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(app.support().widgets().send_button)), "Send diagnostics");
    EXPECT_FALSE(gtk_widget_get_visible(app.support().widgets().send_status));
    app.support().send_diagnostics_to("op@example.org", "It stops at night.");
    // Checked straight after the call, with no wait: the status text and the disabled button must
    // be set before send_diagnostics_to returns.
    EXPECT_EQ(label(app.support().widgets().send_status), "Sending…");
    EXPECT_FALSE(gtk_widget_get_sensitive(app.support().widgets().send_button));
    // A call while one is under way must be dropped, not queued. The proof comes after the wait:
    // the status names the first sender, and the server's posts hold nothing of the second.
    app.support().send_diagnostics_to("second@example.org", "ignored while sending");
    harness::wait_until([&] { return !app.support().sending(); }, "the send did not end", 120);
    EXPECT_EQ(label(app.support().widgets().send_status), "Sent. Morlith support will reply to op@example.org.");
    EXPECT_TRUE(gtk_widget_get_sensitive(app.support().widgets().send_button));
    EXPECT_NE(log().find("Diagnostics sent to support@quandrel.net ("), std::string::npos) << log();
    std::string posts = server.posts();
    EXPECT_NE(posts.find(R"("email": "op@example.org")"), std::string::npos) << posts;
    EXPECT_NE(posts.find(R"("message": "It stops at night.")"), std::string::npos) << posts;
    EXPECT_NE(posts.find("Launcher window open: yes; receivers running: 0"), std::string::npos);
    EXPECT_EQ(posts.find("second@example.org"), std::string::npos);
    picture("logs-sent");

    // These two files set the server's next answer. The error text of the JSON must reach the user
    // in both the status label and the log, rather than the bare 503.
    write_file(server.files() / "answer.status", "503");
    write_file(server.files() / "answer.json", R"({"ok": false, "error": "maintenance until 04:00"})");
    app.support().send_diagnostics_to("op@example.org", "");
    harness::wait_until([&] { return !app.support().sending(); }, "the send did not end", 120);
    std::string status = label(app.support().widgets().send_status);
    // Only the two ends are compared, because the path of the saved report stands between them and
    // differs from run to run.
    EXPECT_TRUE(status.starts_with("Not sent: maintenance until 04:00. The report is saved in ")) << status;
    EXPECT_TRUE(status.ends_with(": e-mail it to support@quandrel.net.")) << status;
    EXPECT_NE(log().find("Diagnostics could not be sent: maintenance until 04:00. The report is saved as "), std::string::npos);
}

// Follows one release through its life: offered, downloaded with a wrong digest, offered again
// with the right one, withdrawn, and last refused at exit because the file changed. The steps
// build on each other, since the button, the stored release and the manifest on the server carry
// over from one to the next.
TEST_F(Support, TheUpdateButtonOffersANewerRelease) {
    GtkWidget* button = app.support().widgets().update_button;
    EXPECT_FALSE(gtk_widget_get_visible(button));
    const std::string body = "not really a package\n", file = "morlith_99.0.0_amd64.deb";
    fs::create_directories(server.files() / "files");
    write_file(server.files() / "files" / file, body);
    // Rewrites the same manifest file, so each call decides what the next check finds. Only
    // version and digest vary; the size always follows the body, here 21 bytes.
    auto manifest = [&](const std::string& version, const std::string& sha) {
        write_file(server.files() / "files" / "morlith-latest.ini",
                   "[morlith]\nversion=" + version + "\n[linux]\nfile=" + file + "\nurl=https://" + server.site() +
                       "/files/" + file + "\nsha256=" + sha + "\nsize=" + std::to_string(body.size()) + "\n");
    };
    // sha256_hex takes a path, so the body is written once more outside the served folder to get
    // its true digest.
    write_file(home.path() + "/body", body);
    const std::string right = update_check::sha256_hex(home.path() + "/body");
    // Sixty-four hex digits have the form of a SHA-256 digest, so this manifest is accepted and
    // the update offered; the mismatch shows only once the file has been downloaded.
    manifest("99.0.0", std::string(64, 'e'));
    app.support().update_check_now();
    harness::wait_until([&] { return gtk_widget_get_visible(button); }, "no update was offered", 60);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(button)), "Update! 99.0.0");
    ASSERT_TRUE(app.support().update_release());
    const std::string announce = "Morlith 99.0.0 is available: click Update! at the right end of the tab bar to download "
                                 "and install it.";
    // Counts occurrences, because a plain find could not tell one announcement from two. The
    // search resumes one character past each hit, and the log is read again at every step.
    auto count = [&](const std::string& text) {
        std::size_t n = 0;
        for (std::size_t at = log().find(text); at != std::string::npos; at = log().find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(announce), 1u);
    picture("update-offered");

    // A wrong digest: refused, the file removed, the offer stays.
    app.support().update_clicked();
    // The button must change within the click itself; while disabled it cannot start a second
    // download.
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(button)), "Downloading…");
    EXPECT_FALSE(gtk_widget_get_sensitive(button));
    harness::wait_until([&] { return !app.support().update_downloading(); }, "the download did not end", 120);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(button)), "Update! 99.0.0");
    EXPECT_NE(log().find("Morlith 99.0.0 could not be downloaded: the file's checksum does not match the release. It is "
                         "also at https://" + server.site() + "/spotter.html."),
              std::string::npos)
        << log();
    fs::path folder = fs::path(home.path()) / "Downloads" / "Morlith update";
    // Neither the finished name nor the .part name may remain, so a refused download cannot later
    // be taken for the package.
    EXPECT_FALSE(fs::exists(folder / file));
    EXPECT_FALSE(fs::exists(folder / (file + ".part")));

    // The same version again is not announced twice; a refused manifest withdraws the offer.
    manifest("99.0.0", right);
    app.support().update_check_now();
    // The button is already visible from the first check, so it cannot show that the second one
    // arrived. The new digest can, as it is the only thing that changed in the manifest.
    harness::wait_until([&] { return app.support().update_release() && app.support().update_release()->sha256 == right; },
                        "the second check did not arrive", 60);
    EXPECT_EQ(count(announce), 1u);
    // The version is now the running one, so there is nothing newer to offer. Both the button and
    // the stored release must go, or a click could still act on the old offer.
    manifest(platform::version, right);
    app.support().update_check_now();
    harness::wait_until([&] { return !gtk_widget_get_visible(button); }, "the offer stayed", 60);
    EXPECT_FALSE(app.support().update_release());

    // A package changed after its check is not opened at exit but removed.
    fs::create_directories(folder);
    // Eight bytes replace a body of 21, so this file matches neither the size nor the digest in
    // the manifest.
    write_file(folder / file, "changed\n");
    // Sets the installer path and its release directly, as if a download had passed its check. The
    // release is read back from the manifest last written, which carries the true digest;
    // parse_latest must succeed here, since its result is dereferenced.
    SelfTestPort::installer(app.support(), folder / file,
                          *update_check::parse_latest(
        read_file(server.files() / "files" / "morlith-latest.ini"), "linux", nullptr));
    // The returned text is what the user is told. The file and the remembered path must both be
    // gone afterwards, so a second call has nothing to open.
    EXPECT_EQ(app.support().open_installer(), "The update " + (folder / file).string() + " changed after it was checked and was removed.");
    EXPECT_FALSE(fs::exists(folder / file));
    EXPECT_TRUE(SelfTestPort::installer_path(app.support()).empty());
}

// Shows the journals of installed receivers without running an engine in the window. The units to
// follow come from the target file written here for the serial DX1, and a small script takes the
// place of journalctl, recording its arguments and printing one line.
TEST_F(Support, ServiceActivityFollowsEachUnitsJournal) {
    fs::path units = fs::path(home.path()) / "config" / "systemd" / "user";
    fs::create_directories(units);
    write_file(units / "morlith-receivers.target", launcher::user_receiver_target({"DX1"}));
    // The arguments are written before the line is printed, so once that line is in the log the
    // .args file is complete and can be compared. The final exec turns the shell into the sleep:
    // the follower stays alive to be observed, and ending its process leaves no child behind.
    write_file(home.path() + "/journalctl",
               "#!/bin/sh\necho \"$@\" > \"$0.args\"\necho 'Receive engine: CPU (no GPU)'\nexec sleep 60\n");
    fs::permissions(home.path() + "/journalctl", fs::perms::owner_all);
    ScopedEnv journal("MORLITH_JOURNALCTL", home.path() + "/journalctl");
    app.supervisor().show_journal();
    harness::wait_until([&] { return log().find("Receive engine: CPU (no GPU)") != std::string::npos; },
                        "the unit's journal did not arrive");
    EXPECT_NE(log().find("Following all installed receiver journals. Journal access depends on your account "
                         "permissions."),
              std::string::npos);
    // The exact command line: the account's own journal, one -u for the single unit, the last 80
    // lines and then new ones as they come, with -o cat giving the bare messages.
    EXPECT_EQ(read_file(home.path() + "/journalctl.args"),
              "--user --no-pager -u morlith-receiver-445831.service -n 80 -f -o cat\n");
    // Following a journal is a state of its own. It must not count as receiving, because the
    // window runs no engine here.
    EXPECT_TRUE(app.supervisor().following_journal());
    EXPECT_FALSE(app.supervisor().receiving());
    EXPECT_EQ(gtk_notebook_get_current_page(GTK_NOTEBOOK(app.notebook())), 6);
    app.supervisor().stop_journals();
    harness::wait_until([&] { return !app.supervisor().following_journal(); }, "the follower did not stop");
}

// Checks the cards as the window builds them, then calls their actions directly, so the answers
// are tested without the cards being on screen.
TEST_F(Support, ServiceAndPhoneCardsAreBuiltHidden) {
    EXPECT_FALSE(gtk_widget_get_mapped(app.support().widgets().service_card));
    EXPECT_FALSE(gtk_widget_get_mapped(app.support().widgets().phone_card));
    EXPECT_FALSE(gtk_widget_get_sensitive(app.support().widgets().boot_button));
    EXPECT_TRUE(gtk_widget_get_sensitive(app.support().widgets().activity_button));
    app.support().show_phone_server("");
    EXPECT_EQ(label(app.support().widgets().phone_status_label), "The server is not installed with this copy of Morlith.");
    EXPECT_FALSE(gtk_widget_get_visible(app.support().widgets().phone_host_label));
    // The job ends later, on the main loop; its result replaces the text set by show_phone_server
    // above.
    app.support().phone_server_job(support_gui::SupportActions::PhoneJob::start);
    harness::wait_until([&] { return !app.support().phone_job_running(); }, "the phone job did not end");
    EXPECT_EQ(label(app.support().widgets().phone_status_label), "The phone app server is not available on Linux.");
    // The per-user service does nothing in a self-test run.
    app.support().user_service("enable");
    // The home is new for each test, so a systemd folder here could only come from the call above.
    // Its absence shows that no unit was written.
    EXPECT_FALSE(app.support().service_active());
    EXPECT_FALSE(fs::exists(fs::path(home.path()) / "config" / "systemd"));
}

// The Sharing tab's settings pages wait hidden until the tab shows them: the window
// measures every page it holds, and theirs held its main loop 80-170 ms a few seconds after
// start, and at the tab's first view while it says that Vellix is missing 60-400 ms (with
// the receivers running on a busy computer), for pages nobody saw. A reveal counts however
// late it comes, up to the tab's own next look for the service (its retry, every 30 s).
TEST_F(Support, TheSharingPagesWaitHiddenUntilTheTabShowsThem) {
    auto* sharing = app.sharing();
    ASSERT_TRUE(sharing);
    sharing->start();
    GtkWidget* pages = gtk_stack_get_child_by_name(GTK_STACK(sharing->widget()), "pages");
    ASSERT_TRUE(pages);
    EXPECT_FALSE(gtk_widget_get_visible(pages));
    const int labels = labels_under(pages);
    // Gives the limit of 10 below its meaning: with more than 100 labels in the pages, measuring
    // them even once would go far past it.
    ASSERT_GT(labels, 100);
    int revealed = 0, turns = 0;
    // The unary plus turns the captureless lambda into the plain function pointer G_CALLBACK
    // needs, so the counter travels as user data. It is connected before the tab is first shown,
    // so a reveal at any later point is counted.
    g_signal_connect(pages, "show", G_CALLBACK(+[](GtkWidget*, gpointer n) { ++*static_cast<int*>(n); }), &revealed);
    // No service here: the tab says so, and the pages are not worked out for it.
    harness::wait_until([&] { return sharing->visible_page() == "missing"; },
                        "the Sharing tab never said that Vellix is missing", 20);
    // Lets the layout caused by the turn to "missing" finish before the counter is created;
    // otherwise that work would be added to the first view.
    harness::next_frame(app.window());
    LabelMeasures measures;
    app.show(support_gui::Tab::sharing);
    harness::wait_until([&] { return gtk_widget_get_mapped(sharing->widget()); }, "the Sharing tab was never shown",
                        10);
    harness::next_frame(sharing->widget());
    // Kept in a local because the count is static and may still rise while the retry below runs.
    const int first_view = LabelMeasures::count;
    // Its retry turns the tab to "waiting" and back to "missing".
    g_signal_connect(sharing->widget(), "notify::visible-child",
                     G_CALLBACK(+[](GObject*, GParamSpec*, gpointer n) { ++*static_cast<int*>(n); }), &turns);
    // Connected after the first view, the handler sees two changes for one retry: to "waiting" and
    // back to "missing". An armed retry shows that this look has ended and the next is scheduled.
    // The 60 s leave room for the 30 s interval.
    harness::wait_until([&] { return turns >= 2 && sharing->visible_page() == "missing" && sharing->retry_armed(); },
                        "the Sharing tab did not look for Vellix again", 60);
    EXPECT_EQ(revealed, 0);
    EXPECT_FALSE(gtk_widget_get_visible(pages));
    EXPECT_LT(first_view, 10) << first_view << " label measures at the first view (the pages hold " << labels
                              << " labels)";
}

// Keep receiving when logged out, switched on at the Sharing tab: Start hands the receivers
// to the service of the account (units the service manager accepts, driven through a
// stand-in systemctl that records its command lines), Stop stops it there, and switching
// keep-receiving off takes the service away. Self-test runs leave the service alone, so
// this one runs the window as a user has it. The service of an account is no
// administrator's (its units refuse account 0): run as root, the test runs itself again as
// an ordinary account in a user namespace of its own.
TEST(UserService, StartHandsTheReceiversToTheServiceOfTheAccount) {
    if (::getuid() == 0) {
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        // Tries the same namespace with a command that does nothing, so a machine that does not
        // allow it skips the test instead of failing it.
        auto probe = platform::run_captured({"unshare", "-U", "--map-user=1000", "--map-group=1000", "true"}, {}, 30,
                                            nullptr, 1 << 16);
        if (probe.exit_code != 0) GTEST_SKIP() << "no user namespace for an ordinary account here: " << probe.output;
        platform::Child::Options options;
        options.merge_errors = true;
        // In the namespace getuid() gives 1000, so the second run passes over this branch and does
        // the real test; it cannot start itself again.
        auto run = platform::run_captured({"unshare", "-U", "--map-user=1000", "--map-group=1000", self,
                                           "--gtest_filter=UserService.StartHandsTheReceiversToTheServiceOfTheAccount"},
                                          options, 240, nullptr, 1 << 22);
        EXPECT_EQ(run.exit_code, 0) << run.output;
        // Exit code 0 alone is not enough: a run that skipped its test, or whose filter matched
        // none, ends with 0 too. The filter repeats the test's name and must change with it.
        EXPECT_NE(run.output.find("[  PASSED  ] 1 test"), std::string::npos) << run.output;
        return;
    }
    gui_test::Station station;
    fs::path calls = station.dir / "systemctl.calls";
    // The script appends, so the file holds every call since the test began. The first check can
    // compare the whole file; the later ones look only at its end.
    write_file(station.dir / "systemctl", "#!/bin/sh\necho \"$@\" >> '" + calls.string() + "'\n");
    fs::permissions(station.dir / "systemctl", fs::perms::owner_all);
    ScopedEnv systemctl("MORLITH_SYSTEMCTL", (station.dir / "systemctl").string());
    App app;
    gui_test::open_window(app, station, bin("morlith"));
    auto log = [&] { return buffer_text(app.logs().buffer(3)); };
    // The owner switched it on: the set-up leaves its marker, the tab tells the window.
    fs::create_directories(platform::stay_on_air_marker().parent_path());
    write_file(platform::stay_on_air_marker(), "on\n");
    app.sharing()->stay_on_air_changed(true);
    EXPECT_NE(log().find("Keep receiving when logged out: Start receivers now runs them as a service of your account."),
              std::string::npos) << log();

    // The setting is on only around the calls meant to act on the service, here and at Stop below.
    // supervisor().start() is called directly because gui_test::start waits for child engines, and
    // none appear when the service takes the receivers.
    selftest::seal(app).reaches = true;
    app.supervisor().start();
    selftest::seal(app).reaches = false;
    EXPECT_TRUE(app.support().service_active()) << log();
    EXPECT_FALSE(app.supervisor().receiving());
    EXPECT_TRUE(app.supervisor().children().empty());
    // The order matters: the manager has to reload before it knows the new units, and enabling
    // makes them start again later. A restart also starts units that are stopped, and makes
    // running ones take up the settings just written.
    EXPECT_EQ(read_file(calls), "--user daemon-reload\n--user enable morlith-receivers.target\n"
                                "--user restart morlith-receivers.target\n");
    // The line points to where its activity is: the UNATTENDED card of the Settings tab, shown now.
    EXPECT_NE(log().find("The receivers run as a service of your account now: they keep going when you log out. Their "
                         "activity is on the Settings tab (UNATTENDED, Show service activity)."),
              std::string::npos)
        << log();
    GtkWidget* activity = app.support().widgets().activity_button;
    // gtk_widget_is_visible also asks every parent, so this fails if the card around the button is
    // still hidden.
    EXPECT_TRUE(gtk_widget_is_visible(activity));
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(activity)), "Show service activity");
    EXPECT_TRUE(gtk_widget_is_ancestor(
        activity, gtk_notebook_get_nth_page(GTK_NOTEBOOK(app.notebook()), support_gui::page_of(support_gui::Tab::settings))));
    EXPECT_FALSE(gtk_widget_get_visible(app.support().widgets().boot_button));
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(app.support().widgets().service_status)),
                 "The receivers run as a service of your account.");
    // Stop is available although receiving() is false: the buttons follow the service as well as
    // the window's own engines.
    EXPECT_TRUE(gtk_widget_get_sensitive(app.supervisor().stop_button()));
    EXPECT_FALSE(gtk_widget_get_sensitive(app.supervisor().start_button()));
    if (const char* folder = std::getenv("MORLITH_SUPPORT_SHOT")) {
        harness::pump(300);
        harness::window_picture(app, std::string(folder) + "/service-started.png");
    }

    // The units as the service manager reads them: their program is this copy's helper.
    const fs::path units = user_service::unit_folder();
    const std::string unit = launcher::user_receiver_unit_name("DX1");
    // The colon before the program tells systemd not to expand variables in the arguments.
    EXPECT_NE(read_file(units / unit).find("ExecStart=:" + platform::installed::receiver_helper().string() + " --run-receiver "),
              std::string::npos);
    fs::create_directories(station.dir / "run");
    // A runtime folder must belong to its user alone. Replacing the permissions clears whatever
    // group and other bits the umask left.
    fs::permissions(station.dir / "run", fs::perms::owner_all, fs::perm_options::replace);
    platform::Child::Options options;
    options.merge_errors = true;
    // The units are named without a path on the command line, so the command has to run in their
    // folder.
    options.directory = units;
    auto verified = platform::run_captured(
        {"sh", "-c", "XDG_RUNTIME_DIR='" + (station.dir / "run").string() +
                         "' systemd-analyze verify --user morlith-receivers.target " + unit},
        options, 60, nullptr, 1 << 20);
    EXPECT_EQ(verified.exit_code, 0) << verified.output;

    // Stop stops the service; switching keep-receiving off removes it.
    selftest::seal(app).reaches = true;
    // Goes through the button, so its connection is tested too. With the service active, Stop must
    // reach systemctl rather than look for engines of the window.
    gtk_button_clicked(GTK_BUTTON(app.supervisor().stop_button()));
    EXPECT_FALSE(app.support().service_active());
    EXPECT_TRUE(read_file(calls).ends_with("--user stop morlith-receivers.target\n")) << read_file(calls);
    fs::remove(platform::stay_on_air_marker());
    app.sharing()->stay_on_air_changed(false);
    selftest::seal(app).reaches = false;
    // Disabling with --now stops the units and ends their automatic start in one call; the reload
    // comes last so the manager drops what was removed.
    EXPECT_TRUE(read_file(calls).ends_with("--user disable --now morlith-receivers.target\n--user daemon-reload\n"))
        << read_file(calls);
    EXPECT_FALSE(fs::exists(units / unit));
    EXPECT_NE(log().find("The receiver service is stopped and removed; Start receivers runs them with the window again."),
              std::string::npos);
}

// Diagnostic mode as a user has it: saved state in its own file, batches to the loopback
// support server.
TEST(DiagnosticMode, ResumesCutToADayAndSendsScrubbedLines) {
    harness::TemporaryHome home{"morlith-diagnostic"};
    ScopedEnv user{"HOME", home.path()};
    HttpsFolder server;
    ScopedEnv support_site{"MORLITH_SUPPORT_SITE", server.site()};
    ScopedEnv authority{"CURL_CA_BUNDLE", server.authority()};
    fs::path folder = platform::spotter_config_folder();
    fs::create_directories(folder);
    const std::string id = "0123456789abcdef0123456789abcdef";
    double now = static_cast<double>(g_get_real_time()) / 1e6;
    // Written before App exists, because the saved state is picked up when the window starts. The
    // end lies 10 days ahead, 864000 s, and must come back as about 86400 s.
    write_file(folder / "diagnostic-mode.ini", "[Diagnostics]\ntokened-install-id=" + id +
                                                   "\ntoken=\nuntil=" + std::to_string(now + 10 * 86400) + "\n");
    // The call sign and grid in the session are what the scrubbing has to find in the log lines.
    // The line appended below has only the first four characters of the grid, and those must go
    // too.
    launcher::SessionProfile s;
    s.values = launcher::defaults();
    s.values["callsign"] = "N0CALL";
    s.values["grid"] = "FN31pr";
    launcher::save_session((fs::path(home.path()) / "station.conf").string(), s);

    App app;
    selftest::seal(app);
    selftest::seal(app).choices = true;
    // Set before start_window, since the sealed window would otherwise not resume the mode.
    selftest::seal(app).diagnostic_mode = true;
    app.supervisor().set_engine_program(bin("morlith"));
    start_window(app, {(fs::path(home.path()) / "station.conf").string()});
    GtkWindow* window = GTK_WINDOW(app.window());
    harness::wait_until([&] { return std::string(gtk_window_get_title(window)) == "Morlith · Quandrel · Diagnostic mode on"; },
                        "diagnostic mode did not resume");
    EXPECT_TRUE(gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(app.diagnostic_mode().check_box())));
    // Loads the file afresh each time, so it reports what is on disk and not what the window
    // remembers. Errors are ignored, and GLib then returns 0, so 0 means a missing key as well as
    // a stored zero.
    auto saved_until = [&] {
        GKeyFile* f = g_key_file_new();
        g_key_file_load_from_file(f, (folder / "diagnostic-mode.ini").c_str(), G_KEY_FILE_NONE, nullptr);
        double until = g_key_file_get_double(f, "Diagnostics", "until", nullptr);
        g_key_file_unref(f);
        return until;
    };
    // The day is counted from the moment of resuming, a little after `now` was taken; 60 s either
    // way cover the start of the window.
    EXPECT_LE(saved_until(), now + 86400 + 60);
    EXPECT_GT(saved_until(), now + 86400 - 60);
    EXPECT_EQ(fs::status(folder / "diagnostic-mode.ini").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(read_file(folder / "activity.ini").find("token"), std::string::npos);
    std::string status = gtk_label_get_text(GTK_LABEL(app.diagnostic_mode().status_label()));
    EXPECT_TRUE(status.starts_with("Diagnostic mode: sending logs to Quandrel until ")) << status;

    app.logs().append("Error: N0CALL lost the receiver at 192.168.1.20 in FN31", true, "");
    app.logs().append("listener 3 joined from 10.1.2.3", true, "");
    // Waits for words that scrubbing leaves alone; waiting for the call sign or an address would
    // not show that the line arrived.
    harness::wait_until([&] { return server.posts().find("lost the receiver") != std::string::npos; },
                        "no batch reached the support server", 90);
    std::string posts = server.posts();
    EXPECT_NE(posts.find(R"("path": "/support/api/logs")"), std::string::npos) << posts;
    // The id from the saved file must be the one sent, so resuming keeps the identity instead of
    // making a new one.
    EXPECT_NE(posts.find(id), std::string::npos);
    // The call sign and grid square travel only as the batch's identity, never in a line.
    EXPECT_NE(posts.find(R"(Error: [redacted] lost the receiver at [redacted] in [redacted])"), std::string::npos) << posts;
    // The call sign may stand in the batch's identity, so it is looked for only at the start of a
    // line's text. The backslashes are part of the search: the server records the posted JSON as a
    // string, with its quotes escaped.
    EXPECT_EQ(posts.find(R"(line\":\"Error: N0CALL)"), std::string::npos) << posts;
    EXPECT_EQ(posts.find("192.168.1.20"), std::string::npos) << posts;
    EXPECT_EQ(posts.find("10.1.2.3"), std::string::npos) << posts;

    // Setting the toggle emits its signal at once, so the title, label and file can be checked
    // without a wait.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(app.diagnostic_mode().check_box()), FALSE);
    EXPECT_STREQ(gtk_window_get_title(window), "Morlith · Quandrel");
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(app.diagnostic_mode().status_label())), "Diagnostic mode off.");
    // With no end time saved, the next start has nothing to resume.
    EXPECT_EQ(saved_until(), 0);
    EXPECT_NE(buffer_text(app.logs().buffer(3)).find("Diagnostic mode off: no more logs are sent."), std::string::npos);

    // Ticked again: a new day from now.
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(app.diagnostic_mode().check_box()), TRUE);
    EXPECT_STREQ(gtk_window_get_title(window), "Morlith · Quandrel · Diagnostic mode on");
    if (const char* shots = std::getenv("MORLITH_SUPPORT_SHOT")) {
        app.show(support_gui::Tab::logs);
        harness::pump(300);
        harness::window_picture(app, std::string(shots) + "/diagnostic-mode.png");
    }
    // Measured from the clock as it is now, because the waits above may have used up more than the
    // 60 s of slack since `now` was taken.
    EXPECT_GT(saved_until(), static_cast<double>(g_get_real_time()) / 1e6 + 86400 - 60);
}

}  // namespace
