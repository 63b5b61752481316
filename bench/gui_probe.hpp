#pragma once
// What the X server shows of a window, watched from a connection of its own: the first
// frame with something painted in it, and how long an input (sent through XTEST, as a
// pointer would send it) takes to show up in a part of the window (DAMAGE). And the main
// loop's heartbeat: the longest gaps between its 5 ms ticks, with the main thread's stack
// sampled during each one when asked (where the time went).
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/XTest.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <glib.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace probe {

using Clock = std::chrono::steady_clock;

inline std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// One input to the server: a pointer move to root coordinates, or a button going down or up.
struct Input {
    enum Kind { move, press, release } kind = move;
    int x = 0, y = 0;      // for a move
    unsigned button = 1;  // for a press or release
};

// A step: inputs sent first and let settle (not timed), then the timed ones; the time runs
// until the server reports drawing that meets the watched rectangle (window coordinates).
struct Step {
    std::string kind;
    std::vector<Input> before, timed;
    int x = 0, y = 0, width = 0, height = 0;
};

class Screen {
  public:
    ~Screen() {
        running_ = false;
        if (thread_.joinable()) thread_.join();
    }
    // Starts watching; the next top-level window of at least 400 x 300 mapped is the one.
    bool start() {
        if (!XInitThreads()) return false;
        display_ = XOpenDisplay(nullptr);
        if (!display_) return false;
        int error = 0;
        if (!XDamageQueryExtension(display_, &damage_event_, &error)) return false;
        int major = 0, minor = 0;
        if (!XTestQueryExtension(display_, &error, &error, &major, &minor)) return false;
        XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
        XSync(display_, False);
        thread_ = std::thread([this] { watch(); });
        return true;
    }
    // When the first frame with a picture in it was shown (steady clock ns), 0 until then.
    std::int64_t first_frame() const { return first_frame_; }
    // Runs the steps on the watching thread; done() tells when they have all been taken.
    void run(std::vector<Step> steps) {
        std::lock_guard lock(mutex_);
        steps_ = std::move(steps);
        results_.clear();
        asked_ = true;
        done_ = false;
    }
    bool done() const { return done_; }
    // The times in ms of each kind of step, in their order; a step never shown counts 2000.
    std::map<std::string, std::vector<double>> results() {
        std::lock_guard lock(mutex_);
        return results_;
    }

  private:
    Display* display_ = nullptr;
    int damage_event_ = 0;
    Window window_ = 0;
    std::map<Drawable, Damage> damages_;  // the window and every window inside it
    std::thread thread_;
    std::atomic<bool> running_{true}, done_{false}, asked_{false};
    std::atomic<std::int64_t> first_frame_{0};
    std::mutex mutex_;
    std::vector<Step> steps_;
    std::map<std::string, std::vector<double>> results_;

    // The next event, or none within ms.
    bool next(XEvent& e, int ms) {
        if (XPending(display_)) {
            XNextEvent(display_, &e);
            return true;
        }
        pollfd p{ConnectionNumber(display_), POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return false;
        if (!XPending(display_)) return false;
        XNextEvent(display_, &e);
        return true;
    }
    // Whether the window holds a picture: more than two colours over a grid of points.
    bool painted() {
        XWindowAttributes a{};
        if (!XGetWindowAttributes(display_, window_, &a) || a.map_state != IsViewable) return false;
        XImage* image = XGetImage(display_, window_, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
        if (!image) return false;
        std::set<unsigned long> colours;
        for (int y = 8; y < a.height; y += a.height / 24 + 1)
            for (int x = 8; x < a.width; x += a.width / 24 + 1) colours.insert(XGetPixel(image, x, y));
        XDestroyImage(image);
        return colours.size() > 2;
    }
    void send(const Input& in) {
        int rx = 0, ry = 0;
        Window child = 0;
        switch (in.kind) {
            case Input::move:
                XTranslateCoordinates(display_, window_, DefaultRootWindow(display_), in.x, in.y, &rx, &ry,
                                      &child);
                XTestFakeMotionEvent(display_, -1, rx, ry, CurrentTime);
                break;
            case Input::press: XTestFakeButtonEvent(display_, in.button, True, CurrentTime); break;
            case Input::release: XTestFakeButtonEvent(display_, in.button, False, CurrentTime); break;
        }
    }
    // Events until the server has been quiet for ms.
    void settle(int ms) {
        XEvent e;
        while (next(e, ms)) {
            if (e.type == damage_event_ + XDamageNotify)
                XDamageSubtract(display_, reinterpret_cast<XDamageNotifyEvent&>(e).damage, None, None);
        }
    }
    // Damage on w and the windows inside it: a widget with a window of its own draws there,
    // not on the top-level window.
    void watch_all(Window w) {
        if (!damages_.count(w)) damages_[w] = XDamageCreate(display_, w, XDamageReportBoundingBox);
        Window root = 0, parent = 0, *children = nullptr;
        unsigned n = 0;
        if (!XQueryTree(display_, w, &root, &parent, &children, &n)) return;
        for (unsigned i = 0; i < n; ++i) watch_all(children[i]);
        if (children) XFree(children);
    }
    double timed(const Step& s) {
        watch_all(window_);
        for (const auto& in : s.before) send(in);
        XFlush(display_);
        settle(150);
        const auto began = Clock::now();
        for (const auto& in : s.timed) send(in);
        XFlush(display_);
        XEvent e;
        while (Clock::now() - began < std::chrono::seconds(2)) {
            if (!next(e, 50)) continue;
            if (e.type != damage_event_ + XDamageNotify) continue;
            const auto& d = reinterpret_cast<XDamageNotifyEvent&>(e);
            XDamageSubtract(display_, d.damage, None, None);  // for the next report
            XRectangle r = d.area;
            if (d.drawable != window_) {  // to the top-level window's coordinates
                int x = 0, y = 0;
                Window child = 0;
                XTranslateCoordinates(display_, d.drawable, window_, r.x, r.y, &x, &y, &child);
                r.x = static_cast<short>(x);
                r.y = static_cast<short>(y);
            }
            if (r.x < s.x + s.width && r.x + r.width > s.x && r.y < s.y + s.height && r.y + r.height > s.y)
                return std::chrono::duration<double, std::milli>(Clock::now() - began).count();
        }
        return 2000;
    }
    void watch() {
        XEvent e;
        while (running_) {
            if (asked_ && window_) {
                std::vector<Step> steps;
                {
                    std::lock_guard lock(mutex_);
                    steps.swap(steps_);
                }
                asked_ = false;
                for (const auto& s : steps) {
                    const double ms = timed(s);
                    std::lock_guard lock(mutex_);
                    results_[s.kind].push_back(ms);
                }
                done_ = true;
            }
            if (!next(e, 20)) continue;
            if (e.type == MapNotify && !window_) {
                XWindowAttributes a{};
                const Window w = e.xmap.window;
                if (XGetWindowAttributes(display_, w, &a) && !a.override_redirect && a.width >= 400 &&
                    a.height >= 300) {
                    window_ = w;
                    watch_all(w);
                    if (painted()) first_frame_ = now_ns();
                }
            } else if (e.type == damage_event_ + XDamageNotify) {
                XDamageSubtract(display_, reinterpret_cast<XDamageNotifyEvent&>(e).damage, None, None);
                if (!first_frame_ && painted()) first_frame_ = now_ns();
            }
        }
        for (const auto& [w, d] : damages_) XDamageDestroy(display_, d);
        XCloseDisplay(display_);
    }
};

inline double thread_cpu_ms(pthread_t t) {
    clockid_t c;
    timespec ts{};
    if (pthread_getcpuclockid(t, &c) != 0 || clock_gettime(c, &ts) != 0) return 0;
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// The main loop's heartbeat: a 5 ms tick at the default priority, the longest gap between two
// ticks beyond the 5 ms in each phase, and where in the run it was. With trace on, a thread
// of its own samples the main thread's stack while a gap passes 20 ms and prints the samples
// of each gap over 30 ms at the end.
class Heartbeat {
  public:
    struct Stall {
        std::string phase;
        double at_ms = 0, length_ms = 0, cpu_ms = 0;
    };
    explicit Heartbeat(bool trace, bool full = false) : trace_(trace), full_(full) {}
    void start() {
        main_ = pthread_self();
        began_ = last_ = now_ns();
        id_ = g_timeout_add(5, +[](gpointer d) -> gboolean {
            static_cast<Heartbeat*>(d)->tick();
            return G_SOURCE_CONTINUE;
        }, this);
        if (trace_) start_tracer();
    }
    void phase(const std::string& name) {
        std::lock_guard lock(mutex_);
        phase_ = name;
        if (!worst_.count(name)) worst_[name] = {name, 0, 0, 0};
    }
    // The longest stall of each phase.
    std::map<std::string, Stall> worst() {
        std::lock_guard lock(mutex_);
        return worst_;
    }
    void finish() {
        g_source_remove(id_);
        if (!trace_) return;
        sampling_ = false;
        tracer_.join();
        signal(SIGPROF, SIG_IGN);
        print_samples();
    }

  private:
    bool trace_, full_;  // full: every frame of a sample, the toolkit's too
    pthread_t main_{};
    guint id_ = 0;
    std::atomic<std::int64_t> last_{0};
    std::int64_t began_ = 0;
    double cpu_last_ = 0;
    bool ticked_ = false;
    std::mutex mutex_;
    std::string phase_ = "start";
    std::map<std::string, Stall> worst_;
    std::vector<Stall> traced_;

    void tick() {
        const std::int64_t now = now_ns();
        if (!ticked_) {  // the window built before the loop began counts in its time to show
            ticked_ = true;
            last_ = now;
            return;
        }
        const double gap = (now - last_) / 1e6 - 5;
        const double cpu = thread_cpu_ms(main_);
        {
            std::lock_guard lock(mutex_);
            Stall& w = worst_[phase_];
            if (gap > w.length_ms) w = {phase_, (last_ - began_) / 1e6, gap, cpu - cpu_last_};
        }
        cpu_last_ = cpu;
        last_ = now;
    }

    // Stack samples of the main thread taken while its loop is held up.
    static constexpr int kSlots = 8192, kDepth = 160;
    struct Sample {
        int stall;
        int depth;
        void* frames[kDepth];
    };
    static inline Sample samples_[kSlots];
    static inline std::atomic<int> used_{0};
    static inline std::atomic<int> current_{0};
    std::atomic<bool> sampling_{true};
    std::thread tracer_;

    static void on_signal(int) {
        const int i = used_.fetch_add(1);
        if (i >= kSlots) return;
        samples_[i].stall = current_.load();
        samples_[i].depth = backtrace(samples_[i].frames, kDepth);
    }
    void start_tracer() {
        void* warm[4];
        backtrace(warm, 4);  // loads the unwinder before any signal needs it
        struct sigaction sa {};
        sa.sa_handler = on_signal;
        sa.sa_flags = SA_RESTART;
        sigaction(SIGPROF, &sa, nullptr);
        tracer_ = std::thread([this] {
            bool in_stall = false;
            std::int64_t from = 0;
            double cpu0 = 0;
            std::string phase;
            while (sampling_) {
                std::this_thread::sleep_for(std::chrono::milliseconds(3));
                const std::int64_t beat = last_.load();
                if (now_ns() - beat > 20'000'000) {
                    if (!in_stall) {
                        in_stall = true;
                        from = beat;
                        cpu0 = thread_cpu_ms(main_);
                        std::lock_guard lock(mutex_);
                        phase = phase_;
                        current_ = static_cast<int>(traced_.size()) + 1;
                    }
                    pthread_kill(main_, SIGPROF);
                } else if (in_stall) {
                    in_stall = false;
                    std::lock_guard lock(mutex_);
                    traced_.push_back({phase, (from - began_) / 1e6, (last_.load() - from) / 1e6,
                                       thread_cpu_ms(main_) - cpu0});
                }
            }
        });
    }
    void print_samples() {
        const int n = std::min(used_.load(), kSlots);
        for (std::size_t k = 0; k < traced_.size(); ++k) {
            const Stall& s = traced_[k];
            if (s.length_ms < 45) continue;
            std::printf("\n== stall %zu (%s, %.0f ms after the loop began): %.1f ms, main thread on CPU %.1f ms\n",
                        k + 1, s.phase.c_str(), s.at_ms, s.length_ms, s.cpu_ms);
            std::map<std::string, int> tops;
            for (int i = 0; i < n; ++i) {
                if (samples_[i].stall != static_cast<int>(k + 1)) continue;
                std::string stack;
                // The innermost frames, then the program's own ones that led there.
                for (int f = 2; f < samples_[i].depth; ++f) {
                    const std::string at = where(samples_[i].frames[f]);
                    if (f < 6 || full_ || at.find(".so") == std::string::npos) stack += "  " + at + "\n";
                }
                ++tops[stack];
            }
            for (const auto& [stack, count] : tops) std::printf("-- %d sample(s)\n%s", count, stack.c_str());
        }
        std::fflush(stdout);
    }
    static std::string where(void* address) {
        static std::map<void*, std::string> known;
        if (auto it = known.find(address); it != known.end()) return it->second;
        Dl_info info{};
        std::string text = "?";
        if (dladdr(address, &info) && info.dli_fname) {
            char command[1024];
            std::snprintf(command, sizeof command, "addr2line -f -C -i -e '%s' 0x%lx | head -1", info.dli_fname,
                          static_cast<unsigned long>(static_cast<char*>(address) -
                                                     static_cast<char*>(info.dli_fbase) - 1));
            text = std::filesystem::path(info.dli_fname).filename().string() + ": ";
            if (FILE* p = popen(command, "r")) {
                char line[512] = {};
                if (std::fgets(line, sizeof line, p)) text += std::string(line, std::strcspn(line, "\n"));
                pclose(p);
            }
            if (text.ends_with("??") && info.dli_sname) text += std::string(" ") + info.dli_sname;
        }
        return known[address] = text;
    }
};

}  // namespace probe
