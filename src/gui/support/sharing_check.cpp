// The check command: the Sharing tab alone in a window of its own, against a given settings
// socket and station, until the service reports the station registered or the time is up.
#include <fcntl.h>
#include <glib/gstdio.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <thread>

#include "gui/support/sharing_tab.hpp"
#include "vellix/settings/api.hpp"
#include "vellix/settings/pages.hpp"

namespace json = boost::json;

namespace sharing_gui {

namespace {

void run_pending() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// The directory id once the tab has loaded and no registration runs; empty otherwise.
std::string registered_id(const SharingTab& tab) {
    if (!tab.loaded || tab.registering) return {};
    bool ok = false;
    json::object state = state_now(ok);
    if (!ok) return {};
    const json::value& directory = state.at("settings").as_object().at("directory");
    return text_of(directory.as_object().if_contains("id"));
}

}  // namespace

int check_with(const std::string& socket, const Station& station, double seconds) {
    vellix::pages::use_socket(socket);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // A name nobody could have planted beforehand: made empty and ours (0600) by mkstemp.
    gchar* ini = g_build_filename(
        g_get_tmp_dir(),
        ("morlith-sharing-check-" + std::to_string(::getpid()) + "-XXXXXX").c_str(), nullptr);
    int fd = g_mkstemp_full(ini, O_RDWR | O_CLOEXEC, 0600);
    std::string ini_path = ini;
    g_free(ini);
    if (fd < 0) {
        gtk_widget_destroy(window);
        throw std::runtime_error("Cannot make a key file in " + std::string(g_get_tmp_dir()));
    }
    ::close(fd);
    auto tab = std::make_unique<SharingTab>(GTK_WINDOW(window), ini_path);
    tab->current_station = [station] { return station; };
    tab->notice = [] { return static_cast<int>(GTK_RESPONSE_OK); };
    gtk_container_add(GTK_CONTAINER(window), tab->widget());
    gtk_widget_show_all(window);
    tab->start();

    std::string id;
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
    try {
        while (true) {
            if (!registered_id(*tab).empty() || std::chrono::steady_clock::now() >= deadline) break;
            run_pending();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        run_pending();
        id = registered_id(*tab);
    } catch (...) {
        g_remove(ini_path.c_str());
        gtk_widget_destroy(window);
        throw;
    }
    std::printf("loaded=%d notices=%d sharing=%d registered=%s\n", tab->loaded ? 1 : 0,
                tab->notices, vellix::pages::sharing_switch() ? 1 : 0, id.c_str());
    std::fflush(stdout);
    g_remove(ini_path.c_str());
    gtk_widget_destroy(window);
    tab.reset();
    return id.empty() ? 1 : 0;
}

}  // namespace sharing_gui
