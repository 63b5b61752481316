#pragma once
// GTK under a private Xvfb for in-process page tests: the display, pumping the main loop,
// answering the program's message dialogs, and pictures of a window.
#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vellix/settings/program.hpp"

namespace vellix_test {

// Starts Xvfb once per process (ended at exit) and the toolkit on it.
inline void gui_up(int dpi = 96) {
    static pid_t server = -1;
    if (server > 0) return;
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("pipe");
    const pid_t parent = ::getpid();
    server = ::fork();
    if (server == 0) {
        // A test process that crashes takes its screen with it, and with it the output
        // pipes the screen inherited, which its runner reads to the end.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (::getppid() != parent) ::_exit(1);
        ::close(fds[0]);
        std::string fd = std::to_string(fds[1]), d = std::to_string(dpi);
        ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1920x1400x24", "-dpi", d.c_str(),
                 "-nolisten", "tcp", nullptr);
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) throw std::runtime_error("Xvfb did not start");
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
    ::setenv("GDK_SCALE", "1", 1);
    ::setenv("GDK_BACKEND", "x11", 1);
    ::setenv("GTK_THEME", "Adwaita", 1);
    static pid_t keep = server;
    std::atexit([] {
        ::kill(keep, SIGTERM);
        ::waitpid(keep, nullptr, 0);
    });
    int argc = 0;
    char** argv = nullptr;
    gtk_init(&argc, &argv);
}

// Runs the main loop for about `ms` milliseconds.
inline void pump(int ms = 50) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
        while (gtk_events_pending()) gtk_main_iteration();
        g_usleep(5000);
    } while (std::chrono::steady_clock::now() < end);
}

// Answers every message dialog that appears with `response`, recording its main text.
struct DialogAnswer {
    int response;
    std::vector<std::string> seen;
    guint source = 0;
    explicit DialogAnswer(int r) : response(r) {
        source = g_timeout_add(50, [](gpointer self) -> gboolean {
            auto* me = static_cast<DialogAnswer*>(self);
            GList* all = gtk_window_list_toplevels();
            for (GList* w = all; w; w = w->next)
                if (GTK_IS_MESSAGE_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data)) &&
                    !g_object_get_data(G_OBJECT(w->data), "answered")) {
                    gchar* text = nullptr;
                    g_object_get(w->data, "text", &text, nullptr);
                    me->seen.push_back(text ? text : "");
                    g_free(text);
                    g_object_set_data(G_OBJECT(w->data), "answered", GINT_TO_POINTER(1));
                    gtk_dialog_response(GTK_DIALOG(w->data), me->response);
                }
            g_list_free(all);
            return G_SOURCE_CONTINUE;
        }, this);
    }
    ~DialogAnswer() { g_source_remove(source); }
    // The dialogs answer through their responses on the main loop: it runs until `count` of
    // them have been answered, or for five seconds.
    void wait(std::size_t count = 1) {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (seen.size() < count && std::chrono::steady_clock::now() < end) pump(20);
    }
};

// Runs the settings program with `args`; `during` runs once from its main loop, when the
// window is shown and `ready` holds. A program that ends before then leaves no job behind
// to run inside a later test's program.
inline int run_program(std::vector<std::string> args, std::function<bool()> ready, std::function<void()> during) {
    struct Pending {
        std::function<bool()> ready;
        std::function<void()> job;
        guint source = 0;
    } pending{std::move(ready), std::move(during)};
    pending.source = g_timeout_add(300, [](gpointer data) -> gboolean {
        auto* p = static_cast<Pending*>(data);
        GtkWidget* w = vellix::settings_window();
        if (!w || !gtk_widget_get_mapped(w) || gtk_main_level() == 0 || !p->ready()) return G_SOURCE_CONTINUE;
        p->source = 0;
        p->job();
        return G_SOURCE_REMOVE;
    }, &pending);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int code = vellix::settings_program(static_cast<int>(args.size()), argv.data());
    if (pending.source) g_source_remove(pending.source);
    return code;
}

// A picture of a shown window, as PNG.
inline bool shoot(GtkWidget* window, const std::string& path) {
    pump(300);
    GdkWindow* w = gtk_widget_get_window(window);
    if (!w) return false;
    GdkPixbuf* p = gdk_pixbuf_get_from_window(w, 0, 0, gdk_window_get_width(w), gdk_window_get_height(w));
    if (!p) return false;
    bool ok = gdk_pixbuf_save(p, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(p);
    return ok;
}

}  // namespace vellix_test
