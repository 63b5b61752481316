#pragma once
// The desktop program as its user runs it, driven from outside for a benchmark: morlith-gui
// started as a program of its own on the X display of $DISPLAY (Xvfb), its top-level window
// found by its process id, clicks sent through the XTEST extension, and what the X server
// shows followed through the DAMAGE extension (every rectangle the program paints) and
// pictures of the window.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace bench {

class RealWindow {
  public:
    using Clock = std::chrono::steady_clock;
    struct Picture {
        int width = 0, height = 0;
        std::vector<std::uint32_t> pixels;  // 0xRRGGBB, row after row
        std::uint32_t ground = 0;           // the window's own ground, at its top middle
        std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
    };
    struct Painted {
        Clock::time_point when;
        int x, y, width, height;
    };

    // Starts argv[0] with the extra environment `env` (NAME, value; an empty value unsets
    // NAME), output to `log`. Throws when there is no display or no DAMAGE/XTEST.
    RealWindow(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env,
               const std::string& log);
    // Ends the program (SIGTERM, SIGKILL after 10 s) and closes the display.
    ~RealWindow();
    RealWindow(const RealWindow&) = delete;
    RealWindow& operator=(const RealWindow&) = delete;

    pid_t pid() const { return pid_; }
    Clock::time_point started() const { return started_; }
    // Waits for the program's largest viewable top-level window; false when it has none
    // by then or has ended. Damage is followed from then on.
    bool wait_for_window(double seconds);
    // The window as the user sized it (a window manager would do the same).
    void resize(int width, int height);
    std::pair<int, int> size() const;
    // The X screen's size.
    std::pair<int, int> screen_size() const;
    // Reads the events that came; with `seconds` > 0 waits that long for more.
    void pump(double seconds);
    // Pumps until no damage in rows [top, bottom) came for `quiet` seconds, or `limit` passed;
    // the last damage there since `since`, if any.
    std::optional<Clock::time_point> settle(double quiet, double limit, int top, int bottom, Clock::time_point since);
    const std::vector<Painted>& damage() const { return damage_; }
    // The last damage that meets rows [top, bottom) and columns [left, right) since `since`.
    std::optional<Clock::time_point> last_damage(Clock::time_point since, int left, int top, int right,
                                                 int bottom) const;
    unsigned long window_id() const;
    // The X server's time now (ms, as its events carry): a property changed on a window of
    // the benchmark's own, its notice's time.
    unsigned long server_time();
    // A 32-bit number the program put on its window under the property `name`, if any.
    std::optional<unsigned long> cardinal(const char* name) const;
    // Pointer input through XTEST, in the window's coordinates; sent at once.
    void move(int x, int y);
    void button(unsigned number, bool down);
    // Child processes of the program whose program file is named `name`.
    int children_named(const std::string& name) const;
    // A press and release of the first button at (x, y) of the window; returns the moment
    // the press was sent.
    Clock::time_point click(int x, int y);
    Picture picture() const;
    // Rows [top, top + height) of the window only.
    Picture picture_rows(int top, int height) const;
    bool save_png(const Picture& p, const std::string& path) const;
    // The program's peak resident size so far and now (VmHWM, VmRSS), MB; 0 when gone.
    double peak_mb() const;
    double resident_mb() const;
    bool running();

  private:
    struct Impl;
    Impl* impl_;
    pid_t pid_ = -1;
    Clock::time_point started_;
    std::vector<Painted> damage_;
    double status_mb(const char* key) const;
};

// How long the program takes to answer the desktop's "are you still there" (_NET_WM_PING, as a
// window manager asks to tell a window that hangs), asked every 5 ms from a connection and a
// thread of its own. The program answers from its main loop's handling of X events, so an
// answer's delay is how long that loop was held: the stall a user meets as a window that
// takes no clicks and shows no change. A wait that spans a change of phase counts in each
// phase for its part there, so a stall that begins before a click counts after it only for
// what is after it.
class Responsiveness {
  public:
    struct Worst {
        double ms = 0;    // the longest wait, or part of one, in the phase
        double at_s = 0;  // when that wait began, seconds after the watch began
    };
    explicit Responsiveness(unsigned long window);
    ~Responsiveness();
    Responsiveness(const Responsiveness&) = delete;
    Responsiveness& operator=(const Responsiveness&) = delete;
    void phase(const std::string& name);
    std::map<std::string, Worst> worst();
    // Every wait over `ms` with the phase it began in and when, in order.
    struct Late {
        std::string phase;
        double at_s, ms;
    };
    std::vector<Late> late(double ms);

  private:
    using Clock = std::chrono::steady_clock;
    struct Wait {
        Clock::time_point asked, answered;
    };
    void watch();
    std::string phase_at(Clock::time_point t) const;
    unsigned long window_;
    std::atomic<bool> running_{true};
    std::mutex mutex_;
    std::vector<std::pair<Clock::time_point, std::string>> phases_;
    std::vector<Wait> waits_;
    Clock::time_point began_ = Clock::now();
    std::thread thread_;
};

// The notebook's tab labels in a picture of the window: the second band of text rows from
// the top (below the title), cut into tabs where the columns without text are wider than
// `gap` pixels. Each tab as (left, right, top, bottom).
struct TabBox {
    int left, right, top, bottom;
};
std::vector<TabBox> tab_row(const RealWindow::Picture& p, int gap);
// The notebook's tabs as their owner reaches them: clicked where they show, or, on a screen too
// small for the row, through the two arrows at its ends, each click the next page or the one
// before.
class Tabs {
  public:
    // From a picture of the window with `pages` pages; false when some cannot be reached.
    bool read(const RealWindow::Picture& p, int pages);
    // The page the program turned to of itself.
    void turned_to(int page) { page_ = page; }
    void click(RealWindow& w, int page);
    // The row's first box (a tab or the left arrow): the page lies below it.
    const TabBox& first() const { return tabs_.front(); }

  private:
    std::vector<TabBox> tabs_, arrows_;
    int page_ = 0;  // the page as the last click left it
};
// The lowest row drawn across most of the window in one colour other than its ground: the
// notebook's lower edge, above the window's own buttons and messages.
int frame_bottom(const RealWindow::Picture& p);
// The bands of text rows between rows top and bottom of a picture, each with the columns its
// ink spans: ink is what stands out from the window's ground as the program's text does.
std::vector<TabBox> text_rows(const RealWindow::Picture& p, int top, int bottom);
// The buttons of the row below the notebook (`frame`, its lower edge) from left to right:
// runs of a button's fill (`fills`, 0xRRGGBB) at least `min_width` wide on the row that has most.
std::vector<TabBox> buttons_below(const RealWindow::Picture& p, int frame, const std::vector<std::uint32_t>& fills,
                                  int min_width);

}  // namespace bench
