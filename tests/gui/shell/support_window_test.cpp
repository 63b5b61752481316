// The support services in the window: sending diagnostics to a loopback support server,
// the Update button offered from a loopback manifest and its download, and the hidden
// service and phone-app cards.
#include <gtest/gtest.h>

#include "gui/shell/app.hpp"
#include "gui/shell/entry.hpp"
#include "gui/shell/harness.hpp"
#include "station.hpp"
#include "support/https_folder.hpp"
#include "support/test_support.hpp"

namespace {

using namespace testing_support;
using gui_test::buffer_text;
namespace fs = std::filesystem;

class Support : public ::testing::Test {
protected:
    harness::TemporaryHome home{"morlith-support"};
    ScopedEnv user{"HOME", home.path()};
    HttpsFolder server;
    ScopedEnv support_site{"MORLITH_SUPPORT_SITE", server.site()};
    ScopedEnv update_site{"MORLITH_UPDATE_SITE", server.site()};
    ScopedEnv authority{"CURL_CA_BUNDLE", server.authority()};
    App app;
    void SetUp() override {
        app.shell.test_mode = true;
        app.supervision.engine_program = bin("morlith");
        start_window(app, {"", true});
    }
    std::string log() { return buffer_text(app.logs.buffers[3]); }
    std::string label(GtkWidget* w) { return gtk_label_get_text(GTK_LABEL(w)); }
    void picture(const char* name) {
        if (const char* folder = std::getenv("MORLITH_SUPPORT_SHOT")) {
            harness::pump(300);
            harness::window_picture(app, std::string(folder) + "/" + name + ".png");
        }
    }
};

TEST_F(Support, SendingDiagnosticsReportsTheServersAnswer) {
    gtk_notebook_set_current_page(GTK_NOTEBOOK(app.shell.notebook), 12);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(app.support.send_button)), "Send diagnostics");
    EXPECT_FALSE(gtk_widget_get_visible(app.support.send_status));
    app.send_diagnostics_to("op@example.org", "It stops at night.");
    EXPECT_EQ(label(app.support.send_status), "Sending…");
    EXPECT_FALSE(gtk_widget_get_sensitive(app.support.send_button));
    app.send_diagnostics_to("second@example.org", "ignored while sending");
    harness::wait_until([&] { return !app.support.sending; }, "the send did not end", 120);
    EXPECT_EQ(label(app.support.send_status), "Sent. Morlith support will reply to op@example.org.");
    EXPECT_TRUE(gtk_widget_get_sensitive(app.support.send_button));
    EXPECT_NE(log().find("Diagnostics sent to support@quandrel.net ("), std::string::npos) << log();
    std::string posts = server.posts();
    EXPECT_NE(posts.find(R"("email": "op@example.org")"), std::string::npos) << posts;
    EXPECT_NE(posts.find(R"("message": "It stops at night.")"), std::string::npos) << posts;
    EXPECT_NE(posts.find("Launcher window open: yes; receivers running: 0"), std::string::npos);
    EXPECT_EQ(posts.find("second@example.org"), std::string::npos);
    picture("logs-sent");

    write_file(server.files() / "answer.status", "503");
    write_file(server.files() / "answer.json", R"({"ok": false, "error": "maintenance until 04:00"})");
    app.send_diagnostics_to("op@example.org", "");
    harness::wait_until([&] { return !app.support.sending; }, "the send did not end", 120);
    std::string status = label(app.support.send_status);
    EXPECT_TRUE(status.starts_with("Not sent: maintenance until 04:00. The report is saved in ")) << status;
    EXPECT_TRUE(status.ends_with(": e-mail it to support@quandrel.net.")) << status;
    EXPECT_NE(log().find("Diagnostics could not be sent: maintenance until 04:00. The report is saved as "), std::string::npos);
}

TEST_F(Support, TheUpdateButtonOffersANewerRelease) {
    GtkWidget* button = app.support.update_button;
    EXPECT_FALSE(gtk_widget_get_visible(button));
    const std::string body = "not really a package\n", file = "morlith_99.0.0_amd64.deb";
    fs::create_directories(server.files() / "files");
    write_file(server.files() / "files" / file, body);
    auto manifest = [&](const std::string& version, const std::string& sha) {
        write_file(server.files() / "files" / "morlith-latest.ini",
                   "[morlith]\nversion=" + version + "\n[linux]\nfile=" + file + "\nurl=https://" + server.site() +
                       "/files/" + file + "\nsha256=" + sha + "\nsize=" + std::to_string(body.size()) + "\n");
    };
    write_file(home.path() + "/body", body);
    const std::string right = update_check::sha256_hex(home.path() + "/body");
    manifest("99.0.0", std::string(64, 'e'));
    app.update_check_now();
    harness::wait_until([&] { return gtk_widget_get_visible(button); }, "no update was offered", 60);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(button)), "Update! 99.0.0");
    ASSERT_TRUE(app.support.update_release);
    const std::string announce = "Morlith 99.0.0 is available: click Update! at the right end of the tab bar to download "
                                 "and install it.";
    auto count = [&](const std::string& text) {
        std::size_t n = 0;
        for (std::size_t at = log().find(text); at != std::string::npos; at = log().find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count(announce), 1u);
    picture("update-offered");

    // A wrong digest: refused, the file removed, the offer stays.
    app.update_clicked();
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(button)), "Downloading…");
    EXPECT_FALSE(gtk_widget_get_sensitive(button));
    harness::wait_until([&] { return !app.support.update_downloading; }, "the download did not end", 120);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(button)), "Update! 99.0.0");
    EXPECT_NE(log().find("Morlith 99.0.0 could not be downloaded: the file's checksum does not match the release. It is "
                         "also at https://" + server.site() + "/spotter.html."),
              std::string::npos)
        << log();
    fs::path folder = fs::path(home.path()) / "Downloads" / "Morlith update";
    EXPECT_FALSE(fs::exists(folder / file));
    EXPECT_FALSE(fs::exists(folder / (file + ".part")));

    // The same version again is not announced twice; a refused manifest withdraws the offer.
    manifest("99.0.0", right);
    app.update_check_now();
    harness::wait_until([&] { return app.support.update_release && app.support.update_release->sha256 == right; },
                        "the second check did not arrive", 60);
    EXPECT_EQ(count(announce), 1u);
    manifest("0.95.12", right);
    app.update_check_now();
    harness::wait_until([&] { return !gtk_widget_get_visible(button); }, "the offer stayed", 60);
    EXPECT_FALSE(app.support.update_release);
}

TEST_F(Support, ServiceAndPhoneCardsAreBuiltHidden) {
    EXPECT_FALSE(gtk_widget_get_mapped(app.support.service_card));
    EXPECT_FALSE(gtk_widget_get_mapped(app.support.phone_card));
    EXPECT_FALSE(gtk_widget_get_sensitive(app.support.boot_button));
    EXPECT_TRUE(gtk_widget_get_sensitive(app.support.activity_button));
    app.show_phone_server("");
    EXPECT_EQ(label(app.support.phone_status_label), "The server is not installed with this copy of Morlith.");
    EXPECT_FALSE(gtk_widget_get_visible(app.support.phone_host_label));
    app.phone_server_job(support_gui::SupportArea::PhoneJob::start);
    harness::wait_until([&] { return !app.support.phone_job_running; }, "the phone job did not end");
    EXPECT_EQ(label(app.support.phone_status_label), "The phone app server is not available on Linux.");
    // The per-user service does nothing in a self-test run.
    app.user_service("enable");
    EXPECT_FALSE(app.support.user_service_active);
    EXPECT_FALSE(fs::exists(fs::path(home.path()) / "config" / "systemd"));
}

}  // namespace
