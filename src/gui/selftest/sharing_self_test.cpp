// --self-test-sharing: the Sharing tab alone in a window, against a stand-in for the
// settings service on a Unix socket; true when it loaded the stand-in's pages as it would
// the service's.
#include <fcntl.h>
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

#include "gui/selftest/self_tests.hpp"
#include "gui/support/sharing_tab.hpp"
#include "vellix/settings/api.hpp"
#include "vellix/settings/pages.hpp"

namespace json = boost::json;

namespace sharing_gui {

namespace {

// Handles what is ready and returns without blocking, so a caller's own deadline still gets looked
// at.
void run_pending() {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

}  // namespace

namespace {

// A stand-in for the settings service on a Unix socket: answers GET /api/state with a
// station that is already listed and does not share, so the tab neither writes nor
// registers; everything else is not found. One connection at a time, like the tab's
// requests, each closed after its answer.
class StandInService {
  public:
    // Binds and listens before the thread starts, so a client can connect as soon as the
    // constructor returns.
    explicit StandInService(std::string path) : path_(std::move(path)) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The path must leave room for its terminating zero, which the copy below includes: with
        // Linux's 108-byte sun_path, 107 characters is the longest accepted.
        if (fd_ < 0 || path_.size() >= sizeof a.sun_path)
            throw std::runtime_error("no socket for the stand-in service");
        std::memcpy(a.sun_path, path_.c_str(), path_.size() + 1);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
            ::close(fd_);
            throw std::runtime_error("the stand-in service cannot listen on " + path_);
        }
        thread_ = std::thread([this] { serve(); });
    }
    // The join comes before the close, so serve() never polls a closed descriptor. An idle thread
    // notices the stop within one 50 ms poll; one in answer() finishes that request first.
    ~StandInService() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    StandInService(const StandInService&) = delete;
    StandInService& operator=(const StandInService&) = delete;

    // Atomic because the window's thread reads it while the service thread counts.
    int state_requests() const { return state_requests_; }

  private:
    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            // The timeout is what lets the loop look at stop_ again when nobody connects.
            if (::poll(&p, 1, 50) <= 0) continue;
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            answer(c);
            ::close(c);
        }
    }
    void answer(int c) {
        // Each receive waits at most three seconds, so a client that falls silent cannot hold the
        // thread, and with it the destructor's join, for good.
        timeval limit{3, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        std::string in;
        char chunk[4096];
        std::size_t need = std::string::npos;
        // Until the blank line ending the headers has arrived, the needed size is unknown (npos).
        // It is then fixed once: headers ending at offset 60 with a Content-Length of 20 need 60 +
        // 4 + 20 = 84 bytes.
        while (need == std::string::npos || in.size() < need) {
            ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            in.append(chunk, static_cast<std::size_t>(n));
            std::size_t end = in.find("\r\n\r\n");
            if (end != std::string::npos && need == std::string::npos) {
                std::size_t length = 0;
                std::size_t at = in.find("Content-Length: ");
                // Only a match inside the headers counts, not the same text in a body; 16 is the
                // length of "Content-Length: ". Without the header the body counts as empty.
                if (at != std::string::npos && at < end)
                    length = std::strtoul(in.c_str() + at + 16, nullptr, 10);
                need = end + 4 + length;
            }
        }
        const std::string line = in.substr(0, in.find("\r\n"));
        std::string status = "404 Not Found", body = R"({"ok":false,"error":"not found"})";
        // The space after the path makes the match exact: "/api/state2" or a path with a query
        // gets the 404.
        if (line.starts_with("GET /api/state ")) {
            ++state_requests_;
            status = "200 OK";
            body =
                R"({"status":{"broker":true},"settings":{"station":{"name":"Self-test station","callsign":"N0CALL",)"
                R"("grid":"FN31PR"},"listeners":{"max":4,"per_address":2},"directory":{"id":"st-self-test",)"
                R"("secret":""},"sharing":false,"network":{"port":8074}}})";
        }
        const std::string reply =
            "HTTP/1.1 " + status +
            "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n" + body;
        ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    }

    std::string path_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> state_requests_{0};
    std::thread thread_;
};

// What failed, or "" when the tab loaded the stand-in's pages as it would the service's.
std::string run_against_stand_in(const std::string& folder) {
    const std::string socket = folder + "/settings.sock";
    // Declared before the tab, so it is still answering when the tab goes, also when an exception
    // unwinds.
    StandInService service(socket);
    // The tab prefers the variable over the socket it is given; point both at the stand-in.
    const char* before = std::getenv("VELLIX_SETTINGS_SOCKET");
    // A copy, because changing the variable may invalidate the pointer getenv returned. No value
    // means it was unset, which is restored differently from an empty one.
    const std::optional<std::string> saved =
        before ? std::optional<std::string>(before) : std::nullopt;
    g_setenv("VELLIX_SETTINGS_SOCKET", socket.c_str(), TRUE);
    vellix::pages::use_socket(socket);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    auto tab = std::make_unique<SharingTab>(GTK_WINDOW(window), folder + "/sharing.ini");
    int asked = 0;
    tab->current_station = [] { return Station{"N0CALL", "FN31pr"}; };
    // Answers OK at once, as nobody is there to press a button, and counts how often it was asked;
    // the expected count is zero.
    tab->notice = [&asked] { return ++asked, static_cast<int>(GTK_RESPONSE_OK); };
    gtk_container_add(GTK_CONTAINER(window), tab->widget());
    gtk_widget_show_all(window);
    tab->start();
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The loop below keeps handling events until all three hold or 30 seconds have passed; the
    // checks after it then tell which one is missing.
    auto ready = [&] { return tab->loaded && !tab->registering && tab->visible_page() == "pages"; };
    while (!ready() && std::chrono::steady_clock::now() < deadline) {
        run_pending();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One more pass, so that a notice already queued when the tab became ready is still counted.
    run_pending();
    std::string failure;
    if (!tab->loaded || tab->visible_page() != "pages")
        failure = "the tab did not load its pages (it shows its " + tab->visible_page() + " page)";
    else if (tab->registering)
        failure = "the tab's registration run did not finish";
    else if (service.state_requests() == 0)
        failure = "the tab never asked the stand-in service for its state";
    else if (vellix::pages::sharing_switch())
        failure = "the pages do not show the service's sharing switch (off)";
    else if (asked != 0 || tab->notices != 0)
        failure = "the sharing notice was shown although the station does not share";
    // The tab goes after its window and while `asked` still exists: `asked` is declared later, so
    // leaving the scope would end it before the tab that refers to it.
    gtk_widget_destroy(window);
    tab.reset();
    if (saved)
        g_setenv("VELLIX_SETTINGS_SOCKET", saved->c_str(), TRUE);
    else
        g_unsetenv("VELLIX_SETTINGS_SOCKET");
    return failure;
}

}  // namespace

}  // namespace sharing_gui

bool sharing_self_test() {
    gchar* made = g_dir_make_tmp("morlith-sharing-self-test-XXXXXX", nullptr);
    if (!made) {
        std::puts("Sharing tab self-test failed: no temporary folder for the stand-in service");
        return false;
    }
    const std::string folder = made;
    g_free(made);
    std::string failure;
    // An exception becomes a failure text here, so the folder is still removed and the result is
    // printed as one line.
    try {
        failure = sharing_gui::run_against_stand_in(folder);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // With an error code the removal does not throw on a file system error, so leftovers do not
    // change the test's result.
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    if (!failure.empty()) {
        std::printf("Sharing tab self-test failed: %s\n", failure.c_str());
        return false;
    }
    std::puts("Sharing tab self-test: Linux only (a stand-in service on a Unix socket)");
    return true;
}
