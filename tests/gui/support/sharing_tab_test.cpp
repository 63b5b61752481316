// The Sharing tab in a window under Xvfb, and the check command end to end: the real vellix
// service registering with a stand-in directory over https on loopback.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>

#include <chrono>
#include <filesystem>
#include <set>
#include <stdexcept>

#include "gui/selftest/harness.hpp"
#include "gui/support/sharing_tab.hpp"
#include "support/capture.hpp"
#include "support/label_measures.hpp"
#include "support/test_support.hpp"
#include "vellix/service/fake_directory.hpp"
#include "vellix/service/program_fixture.hpp"
#include "vellix/settings/api.hpp"
#include "vellix/settings/fake_api.hpp"
#include "vellix/settings/gui.hpp"
#include "vellix/settings/pages.hpp"
#include "gtk_shared/ui_scale.hpp"

namespace json = boost::json;
using namespace testing_support;

namespace {

struct Window {
    GtkWidget* window;
    Window() {
        gtk_init_check(nullptr, nullptr);
        window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    }
    ~Window() { gtk_widget_destroy(window); }
};

// A directory that takes connections and never answers, until it turns them away.
struct HeldDoor {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port = 0;
    HeldDoor() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), size) != 0 || ::listen(fd, 16) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0)
            throw std::runtime_error("cannot listen on loopback");
        port = ntohs(a.sin_port);
    }
    // Connections waiting to be taken are reset; later ones are refused.
    void turn_away() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    ~HeldDoor() { turn_away(); }
};

SeparateOutput sharing_check(const TempDir& dir, const std::string& socket) {
    return run_separately(dir.path(),
                          {xvfb_run(), "-a", "-s", "-screen 0 1280x900x24", bin("morlith-gui"), "--sharing-check", socket,
                           "N0CALL", "FN31pr"},
                          150);
}

}  // namespace

// The station it shares is written to a file that is the owner's alone, also one an older
// version left open to others.
TEST(SharingTab, ItsChoicesFileIsTheOwnersAlone) {
    TempDir dir;
    const mode_t was = ::umask(022);
    const auto made = dir / "activity.ini", older = dir / "older.ini";
    write_file(older, "[Support]\nemail=owner@example.org\n");
    std::filesystem::permissions(older, std::filesystem::perms(0644));
    for (const auto& path : {made, older}) {
        sharing_gui::SharingTab::remember_notice(path.string());
        EXPECT_TRUE(sharing_gui::SharingTab::notice_shown(path.string())) << path;
        EXPECT_EQ(std::filesystem::status(path).permissions(),
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
            << path;
    }
    EXPECT_NE(read_file(older).find("email=owner@example.org"), std::string::npos);
    ::umask(was);
}

TEST(SharingTab, AStoppedServiceShowsHowToStartItAndRetries) {
    TempDir dir;
    ScopedEnv socket{"VELLIX_SETTINGS_SOCKET", (dir / "gone.sock").string()};
    Window w;
    sharing_gui::SharingTab tab(GTK_WINDOW(w.window), (dir / "activity.ini").string());
    gtk_container_add(GTK_CONTAINER(w.window), tab.widget());
    gtk_widget_show_all(w.window);
    tab.start();
    EXPECT_EQ(tab.visible_page(), "waiting");
    harness::wait_until([&] { return tab.visible_page() == "missing"; }, "no missing page", 10);
    EXPECT_EQ(tab.missing_kind(), sharing_gui::SharingTab::Missing::service_down);
    EXPECT_EQ(tab.missing_text(),
              "Vellix's service is not running, so your receivers cannot be shared right now. Start the “vellix” system "
              "service (systemctl start vellix), or install Vellix again.");
    EXPECT_TRUE(tab.retry_armed());
    EXPECT_FALSE(tab.loaded);
    EXPECT_FALSE(tab.callsign_hint());
    EXPECT_EQ(tab.station_page_url(), "");
}

// Every 30 s the tab looks for the service again. Out of sight, on a page of the window's
// notebook that is not shown, that changes nothing there until something differs: a page
// changed out of sight makes the window lay out again and repaint the page in view.
TEST(SharingTab, ARetryOutOfSightLaysNothingOut) {
    TempDir dir;
    ScopedEnv socket{"VELLIX_SETTINGS_SOCKET", (dir / "gone.sock").string()};
    Window w;
    GtkWidget* notebook = gtk_notebook_new();
    GtkWidget* in_view = gtk_drawing_area_new();
    gtk_widget_set_size_request(in_view, 400, 300);
    sharing_gui::SharingTab tab(GTK_WINDOW(w.window), (dir / "activity.ini").string());
    gtk_notebook_append_page(GTK_NOTEBOOK(notebook), in_view, nullptr);
    gtk_notebook_append_page(GTK_NOTEBOOK(notebook), tab.widget(), nullptr);
    gtk_container_add(GTK_CONTAINER(w.window), notebook);
    gtk_widget_show_all(w.window);
    gtk_notebook_set_current_page(GTK_NOTEBOOK(notebook), 0);
    int drawn = 0, laid_out = 0;
    g_signal_connect(in_view, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer d) -> gboolean {
                         ++*static_cast<int*>(d);
                         return FALSE;
                     }),
                     &drawn);
    g_signal_connect(
        notebook, "size-allocate",
        G_CALLBACK(+[](GtkWidget*, GdkRectangle*, gpointer d) { ++*static_cast<int*>(d); }),
        &laid_out);
    // A frame of the page in view: whatever was queued before it has been laid out.
    auto next_frame = [&] {
        const int before = drawn;
        gtk_widget_queue_draw(in_view);
        harness::wait_until([&] { return drawn > before; }, "the page in view was not drawn", 10);
    };
    tab.start();
    harness::wait_until([&] { return tab.retry_armed(); }, "no answer from the first look", 10);
    ASSERT_EQ(tab.missing_kind(), sharing_gui::SharingTab::Missing::service_down);
    next_frame();
    laid_out = 0;
    for (int retry = 0; retry < 2; ++retry) {
        tab.start();  // what the retry's timer does
        harness::wait_until([&] { return tab.retry_armed(); }, "no answer from the retry", 10);
        next_frame();
    }
    EXPECT_EQ(laid_out, 0);
    EXPECT_EQ(tab.visible_page(), "missing");
}

// With the service running, the tab works out its pages' sizes while it is out of sight, a
// few at a time, so that its first view only places them: worked out in the frame of that
// view, they held the window's main loop 40-80 ms. An answer that comes after that (the
// registration's, held here until the directory turns it away) rebuilds rows of the pages
// out of sight: they are worked out again there.
TEST(SharingTab, ThePagesSizesAreWorkedOutAheadOutOfSight) {
    HeldDoor directory;
    vellix_test::Vellix v;
    v.start(R"("directory":{"url":"https://127.0.0.1:)" + std::to_string(directory.port) + R"("},)"
            R"("station":{"name":"Home station","callsign":"N0CALL","grid":"FN31pr"})");
    v.start_broker();
    ScopedEnv socket{"VELLIX_SETTINGS_SOCKET", v.settings_socket};
    gtk_init_check(nullptr, nullptr);
    ui_scale::add_style(gdk_screen_get_default(), vellix::pages::embedded_css(), 600);
    for (const bool late : {true, false}) {
        SCOPED_TRACE(late ? "the registration answered after the pages were worked out" : "turned away at once");
        Window w;
        gtk_window_set_default_size(GTK_WINDOW(w.window), 1100, 760);
        GtkWidget* notebook = gtk_notebook_new();
        sharing_gui::SharingTab tab(GTK_WINDOW(w.window), "");
        tab.notice = [] { return static_cast<int>(GTK_RESPONSE_OK); };
        gtk_notebook_append_page(GTK_NOTEBOOK(notebook), gtk_drawing_area_new(), nullptr);
        gtk_notebook_append_page(GTK_NOTEBOOK(notebook), tab.widget(), nullptr);
        gtk_container_add(GTK_CONTAINER(w.window), notebook);
        gtk_widget_show_all(w.window);
        gtk_notebook_set_current_page(GTK_NOTEBOOK(notebook), 0);
        tab.start();
        harness::wait_until([&] { return tab.loaded && !tab.measuring_ahead() && (late || !tab.registering); },
                            "the pages were not worked out", 30);
        GtkWidget* pages = gtk_stack_get_child_by_name(GTK_STACK(tab.widget()), "pages");
        ASSERT_TRUE(pages);
        std::set<GtkWidget*> before;
        for_each_label(pages, [&](GtkWidget* label) { before.insert(label); });
        if (late) {
            ASSERT_TRUE(tab.registering);
            directory.turn_away();
            harness::wait_until([&] { return !tab.registering && !tab.measuring_ahead(); },
                                "the registration did not end", 60);
        }
        ASSERT_FALSE(gtk_widget_get_mapped(tab.widget()));
        // A label the service changes from now on needs its width again.
        int changed = 0, rebuilt = 0;
        for_each_label(pages, [&](GtkWidget* label) {
            rebuilt += !before.count(label);
            g_signal_connect(label, "notify::label",
                             G_CALLBACK(+[](GtkWidget*, GParamSpec*, gpointer d) { ++*static_cast<int*>(d); }),
                             &changed);
        });
        if (late) {
            EXPECT_GT(rebuilt, 0) << "the late answer left the pages as they were";
        }
        int drawn = 0;
        g_signal_connect(pages, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer d) -> gboolean {
                             ++*static_cast<int*>(d);
                             return FALSE;
                         }),
                         &drawn);
        LabelMeasures measures;
        gtk_notebook_set_current_page(GTK_NOTEBOOK(notebook), 1);
        harness::wait_until([&] { return drawn > 0; }, "the pages were not drawn", 10);
        EXPECT_EQ(tab.visible_page(), "pages");
        EXPECT_LT(LabelMeasures::widths, 4 + changed)
            << LabelMeasures::widths << " label widths worked out at the first view, " << changed
            << " labels changed since the pages were worked out (the " << LabelMeasures::count
            << " size requests in all; the pages hold " << labels_under(pages) << " labels, " << rebuilt
            << " of them made anew out of sight)";
    }
}

TEST(SharingTab, ResultsArrivingAfterTheTabIsGoneAreDropped) {
    TempDir dir;
    vellix_test::FakeApi api{(dir / "settings.sock").string()};
    api.silent(true);
    ScopedEnv socket{"VELLIX_SETTINGS_SOCKET", (dir / "settings.sock").string()};
    Window w;
    int stations_asked = 0;
    {
        auto tab = std::make_unique<sharing_gui::SharingTab>(GTK_WINDOW(w.window), "");
        tab->current_station = [&] {
            ++stations_asked;
            return sharing_gui::Station{"N0CALL", "FN31"};
        };
        tab->start();
        tab->register_station();
        tab->register_station();  // collapses into one more run, which never comes
        EXPECT_TRUE(tab->registering);
    }
    // The workers answer into a loop whose tab is gone: nothing may touch it.
    harness::pump(6500);
    EXPECT_EQ(stations_asked, 1);
}

TEST(SharingTab, LoadsTheRealServicesPagesAndAsksForACallSignWhenTheStationHasNoName) {
    vellix_test::Vellix v;
    v.start(R"("station":{"name":"","callsign":"","grid":""})");
    v.start_broker();
    ScopedEnv socket{"VELLIX_SETTINGS_SOCKET", v.settings_socket};
    Window w;
    gtk_window_set_default_size(GTK_WINDOW(w.window), 1100, 760);
    ui_scale::add_style(gdk_screen_get_default(), vellix::pages::embedded_css(), 600);
    sharing_gui::SharingTab tab(GTK_WINDOW(w.window), "");
    int notices = 0;
    tab.notice = [&] { return ++notices, static_cast<int>(GTK_RESPONSE_OK); };
    gtk_container_add(GTK_CONTAINER(w.window), tab.widget());
    gtk_widget_show_all(w.window);
    tab.start();
    harness::wait_until([&] { return tab.loaded && !tab.registering && tab.callsign_hint(); }, "no call-sign hint", 20);
    EXPECT_EQ(tab.visible_page(), "pages");
    EXPECT_EQ(tab.notices, 1);
    EXPECT_EQ(notices, 1);
    EXPECT_TRUE(vellix::pages::sharing_switch());
    EXPECT_EQ(tab.station_page_url(), "http://127.0.0.1:" + std::to_string(v.port) + "/?local=1&embed=1");
    // A second start leaves the loaded pages in view and tells nobody twice.
    tab.start();
    EXPECT_EQ(tab.visible_page(), "pages");
    harness::pump(1500);
    EXPECT_EQ(tab.notices, 1);
    vellix_test::shoot(w.window, std::string(MORLITH_BIN_DIR) + "/../sharing-tab.png");
}

TEST(SharingCheck, RegistersTheStationWithTheRealService) {
    vellix_test::Directory directory;
    ScopedEnv trust{"SSL_CERT_FILE", directory.ca};
    vellix_test::Vellix v;
    v.start(R"("directory":{"url":")" + directory.url() + R"("},"station":{"name":"","callsign":"","grid":""})");
    v.start_broker();
    TempDir dir;
    std::filesystem::create_directories(dir / "tmp");
    ScopedEnv temporary{"TMPDIR", (dir / "tmp").string()};
    auto r = sharing_check(dir, v.settings_socket);
    EXPECT_EQ(r.out, "loaded=1 notices=1 sharing=1 registered=st-9\n") << r.err << v.log();
    EXPECT_EQ(r.code, 0);
    json::object settings = json::parse(v.api("/api/state")).at("settings").as_object();
    EXPECT_EQ(settings.at("station").at("callsign"), "N0CALL");
    EXPECT_EQ(settings.at("station").at("grid"), "FN31pr");
    EXPECT_EQ(settings.at("listeners").at("max").to_number<int>(), 4);
    auto registered = directory.seen("/api/register");
    ASSERT_EQ(registered.size(), 1u);
    EXPECT_NE(std::string(registered[0].at("body").as_string()).find("N0CALL"), std::string::npos);
    // The check's key file is gone.
    for (const auto& e : std::filesystem::directory_iterator(dir / "tmp"))
        EXPECT_NE(e.path().filename().string().rfind("morlith-sharing-check-", 0), 0u) << e.path();
}

TEST(SharingCheck, AStoppedServiceGivesUpAfterAMinute) {
    TempDir dir;
    auto started = std::chrono::steady_clock::now();
    auto r = sharing_check(dir, (dir / "settings.sock").string());
    EXPECT_EQ(r.out, "loaded=0 notices=0 sharing=0 registered=\n") << r.err;
    EXPECT_EQ(r.code, 1);
    EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
}
