/*
 * Starts a program as a child process and watches and drives its window from outside, through the
 * X server and /proc. A RealWindow is built first, then wait_for_window must succeed before any
 * call that reads, resizes or clicks the window. Damage events become timed rectangles in damage_
 * while pump runs; settle pumps by itself, while last_damage sees just what has been gathered. The
 * picture helpers work on pixels already fetched, and Tabs turns the boxes they find into clicks.
 * Responsiveness pings the window from its own thread and connection, sharing its phases and waits
 * under a mutex.
 */
#include "bench/real_window.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/XTest.h>
#include <cairo.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace bench {

// What belongs to the X connection. `window` and `damage` stay 0 until wait_for_window finds the
// program's window. `damage_event` is the number the server gave the extension's first event, so
// pump compares types with damage_event + XDamageNotify.
struct RealWindow::Impl {
    Display* display = nullptr;
    Window window = 0;
    ::Damage damage = 0;
    std::vector<::Damage> inside;
    std::map<::Damage, Window> drawn_on;
    int damage_event = 0, damage_error = 0;
    Atom pid_atom = 0;
    Window clock = 0;  // the benchmark's own, for the server's time
};

namespace {

// Damage of the windows inside `w`, however deep.
void watch_inside(Display* d, Window w) {
    // XQueryTree allocates the list of children, so it is freed here. A window that has gone gives
    // a failed query and ends this branch of the recursion.
    Window root = 0, parent = 0, *children = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &children, &n)) return;
    for (unsigned i = 0; i < n; ++i) {
        // Raw rectangles report each drawing as it comes, with no need to subtract the damage
        // before the next report. The handle is not kept: the server drops it when the connection
        // closes.
        XDamageCreate(d, children[i], XDamageReportRawRectangles);
        watch_inside(d, children[i]);
    }
    if (children) XFree(children);
}

}  // namespace

// The display and both extensions are checked before the fork, so a missing one throws with no
// child started. The error handler holds for the whole process, so it also covers the connection
// that Responsiveness opens.
RealWindow::RealWindow(const std::vector<std::string>& argv,
                       const std::vector<std::pair<std::string, std::string>>& env, const std::string& log)
    : impl_(new Impl) {
    // The window may be gone before its damage is given back: that is no failure.
    XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
    impl_->display = XOpenDisplay(nullptr);
    if (!impl_->display) throw std::runtime_error("no X display: run under xvfb-run -a");
    int major = 0, minor = 0, event = 0, error = 0;
    if (!XDamageQueryExtension(impl_->display, &impl_->damage_event, &impl_->damage_error) ||
        !XTestQueryExtension(impl_->display, &event, &error, &major, &minor))
        throw std::runtime_error("the X server has no DAMAGE or XTEST extension");
    impl_->pid_atom = XInternAtom(impl_->display, "_NET_WM_PID", False);
    std::fflush(nullptr);
    // Taken before the fork, so a start-up time counted from here includes the fork, the exec and
    // the loading of the program.
    started_ = Clock::now();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        // An empty value removes the variable from the child's environment; it does not set it to
        // an empty string.
        for (const auto& [name, value] : env) {
            if (value.empty()) ::unsetenv(name.c_str());
            else ::setenv(name.c_str(), value.c_str(), 1);
        }
        // The log takes both standard output and standard error. If it cannot be opened, the child
        // keeps the benchmark's own.
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::dup2(fd, 2);
        }
        const int null = ::open("/dev/null", O_RDONLY);
        if (null >= 0) ::dup2(null, 0);
        // execv wants an array ended by a null pointer and does no PATH search, so argv[0] must be
        // a path. It returns only on failure, and _exit then ends the child without running the
        // parent's exit handlers or flushing its copied buffers.
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
}

RealWindow::~RealWindow() {
    // Given back while the program still lives; XSync waits until the server has done it, before
    // the signal below makes the window go.
    if (impl_->damage) {
        XDamageDestroy(impl_->display, impl_->damage);
        impl_->damage = 0;
        XSync(impl_->display, False);
    }
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        // The program gets ten seconds to end after SIGTERM, then is killed. waitpid gives 0 while
        // it still runs, so the loop also ends once the child has been collected.
        const auto until = Clock::now() + std::chrono::seconds(10);
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (Clock::now() > until) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    if (impl_->display) {
        if (impl_->damage) XDamageDestroy(impl_->display, impl_->damage);
        XCloseDisplay(impl_->display);
    }
    delete impl_;
}

// Also collects the child when it has ended. From then on pid_ is -1, so the destructor does not
// signal a number the system may have given to another process.
bool RealWindow::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

// Looks every 5 ms through the direct children of the root window for viewable ones whose
// _NET_WM_PID is the child's, and takes the largest, so a small helper window does not win over
// the main one. Returns false when the time is up or the program has ended.
bool RealWindow::wait_for_window(double seconds) {
    Display* d = impl_->display;
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < until && running()) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        long best_area = 0;
        Window best = 0;
        if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) {
            for (unsigned i = 0; i < count; ++i) {
                Atom type = 0;
                int format = 0;
                unsigned long items = 0, after = 0;
                unsigned char* data = nullptr;
                // A window may vanish between the tree query and this call. The silent error
                // handler turns that into a failed call, and the search goes on with the next
                // window.
                if (XGetWindowProperty(d, children[i], impl_->pid_atom, 0, 1, False, XA_CARDINAL, &type, &format,
                                       &items, &after, &data) != Success)
                    continue;
                // Xlib hands out 32-bit properties as an array of long, which is 8 bytes on 64-bit
                // Linux; hence the cast to unsigned long and not to a 32-bit type.
                const bool mine = data && items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid_;
                if (data) XFree(data);
                XWindowAttributes a{};
                if (!mine || !XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
                if (long(a.width) * a.height > best_area) {
                    best_area = long(a.width) * a.height;
                    best = children[i];
                }
            }
            if (children) XFree(children);
        }
        if (best) {
            impl_->window = best;
            impl_->damage = XDamageCreate(d, best, XDamageReportRawRectangles);
            // A widget with an X window of its own draws there, not on the top-level one.
            watch_inside(d, best);
            XFlush(d);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

void RealWindow::resize(int width, int height) {
    // This is a request: the program lays out and draws afterwards, so pump or settle before
    // measuring the new size.
    XResizeWindow(impl_->display, impl_->window, static_cast<unsigned>(width), static_cast<unsigned>(height));
    XFlush(impl_->display);
}

std::pair<int, int> RealWindow::size() const {
    // Asks the server each time. The zeroed struct makes a failed query come out as 0 x 0, which
    // picture_rows treats as nothing to read.
    XWindowAttributes a{};
    XGetWindowAttributes(impl_->display, impl_->window, &a);
    return {a.width, a.height};
}

std::pair<int, int> RealWindow::screen_size() const {
    Display* d = impl_->display;
    return {DisplayWidth(d, DefaultScreen(d)), DisplayHeight(d, DefaultScreen(d))};
}

// Gathers damage for `seconds`. The times are those at which events are read here, so damage that
// waited in the queue between two calls is stamped late; keep pumping while something is being
// timed.
void RealWindow::pump(double seconds) {
    Display* d = impl_->display;
    const auto until = Clock::now() + std::chrono::duration<double>(seconds);
    while (true) {
        // Xlib's queue is emptied before the poll: events already read from the socket would not
        // make it readable again, and the poll would sleep over them.
        while (XPending(d)) {
            XEvent e;
            XNextEvent(d, &e);
            if (e.type == impl_->damage_event + XDamageNotify) {
                const auto* n = reinterpret_cast<const XDamageNotifyEvent*>(&e);
                int x = n->area.x, y = n->area.y;
                if (n->drawable != impl_->window) {  // to the top-level window's coordinates
                    Window child = 0;
                    XTranslateCoordinates(d, n->drawable, impl_->window, n->area.x, n->area.y, &x, &y, &child);
                }
                // Appended in order of time; settle and last_damage rely on that when they search
                // from the back and stop at the first entry older than `since`.
                damage_.push_back({Clock::now(), x, y, n->area.width, n->area.height});
            }
        }
        const auto left = std::chrono::duration<double, std::milli>(until - Clock::now()).count();
        if (left <= 0) return;
        // Sleeps until the server sends something, at most 51 ms. The added 1 rounds up: with 0.4
        // ms left the cast gives 0, which would spin, and the sum gives 1.
        pollfd p{ConnectionNumber(d), POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::min(left, 50.0)) + 1);
    }
}

// Waits until rows top to bottom - 1 have had no damage for `quiet` seconds, and returns the time
// of the last one. With quiet 0.5 and a last drawing 0.3 s after `since`, it returns that 0.3 s
// moment at about 0.8 s. An empty result means either that nothing was drawn there or that it
// never became quiet within `limit`.
std::optional<RealWindow::Clock::time_point> RealWindow::settle(double quiet, double limit, int top, int bottom,
                                                                Clock::time_point since) {
    const auto until = Clock::now() + std::chrono::duration<double>(limit);
    std::optional<Clock::time_point> last;
    auto latest = [&] {
        // The row range is half open: a rectangle at y 10 with height 5 covers rows 10 to 14, so
        // it does not count for top 15.
        for (auto it = damage_.rbegin(); it != damage_.rend() && it->when >= since; ++it)
            if (it->y < bottom && it->y + it->height > top) return std::optional<Clock::time_point>(it->when);
        return std::optional<Clock::time_point>();
    };
    while (Clock::now() < until) {
        pump(0.05);
        last = latest();
        // With nothing drawn yet, the quiet time is counted from `since`.
        const auto from = last ? *last : since;
        if (std::chrono::duration<double>(Clock::now() - from).count() >= quiet) return last;
    }
    return std::nullopt;
}

std::optional<RealWindow::Clock::time_point> RealWindow::last_damage(Clock::time_point since, int left, int top,
                                                                    int right, int bottom) const {
    // Does not pump: damage still waiting in the X queue is not seen. The newest rectangle that
    // overlaps the area wins.
    for (auto it = damage_.rbegin(); it != damage_.rend() && it->when >= since; ++it)
        if (it->y < bottom && it->y + it->height > top && it->x < right && it->x + it->width > left)
            return it->when;
    return std::nullopt;
}

unsigned long RealWindow::window_id() const { return impl_->window; }

// The server's own clock, in milliseconds. Writing an empty property on a private window makes the
// server send a PropertyNotify that carries its time.
unsigned long RealWindow::server_time() {
    Display* d = impl_->display;
    if (!impl_->clock) {
        impl_->clock = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, CopyFromParent, InputOnly,
                                     CopyFromParent, 0, nullptr);
        XSelectInput(d, impl_->clock, PropertyChangeMask);
    }
    const Atom atom = XInternAtom(d, "_BENCH_CLOCK", False);
    XChangeProperty(d, impl_->clock, atom, XA_INTEGER, 8, PropModeReplace, nullptr, 0);
    XEvent e{};
    // Blocks until that notice comes. It takes events of the clock window alone, so damage events
    // stay queued for pump.
    XWindowEvent(d, impl_->clock, PropertyChangeMask, &e);
    return e.xproperty.time;
}

// Reads one 32-bit CARDINAL property of the program's window. A missing property or one of another
// type gives an empty result, which the caller can tell from a stored 0.
std::optional<unsigned long> RealWindow::cardinal(const char* name) const {
    Display* d = impl_->display;
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::optional<unsigned long> value;
    if (XGetWindowProperty(d, impl_->window, XInternAtom(d, name, False), 0, 1, False, XA_CARDINAL, &type, &format,
                           &items, &after, &data) == Success &&
        data && items == 1 && format == 32)
        value = *reinterpret_cast<unsigned long*>(data);
    if (data) XFree(data);
    return value;
}

void RealWindow::move(int x, int y) {
    Display* d = impl_->display;
    int rx = 0, ry = 0;
    Window child = 0;
    // XTest takes positions on the screen, while callers give them relative to the window.
    XTranslateCoordinates(d, impl_->window, DefaultRootWindow(d), x, y, &rx, &ry, &child);
    XTestFakeMotionEvent(d, -1, rx, ry, CurrentTime);
    XFlush(d);
}

void RealWindow::button(unsigned number, bool down) {
    XTestFakeButtonEvent(impl_->display, number, down ? True : False, CurrentTime);
    XFlush(impl_->display);
}

// Counts living direct children of the program whose executable has this file name. Grandchildren
// and zombies do not count.
int RealWindow::children_named(const std::string& name) const {
    if (pid_ <= 0) return 0;
    int n = 0;
    DIR* proc = ::opendir("/proc");
    if (!proc) return 0;
    while (dirent* e = ::readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        std::getline(stat, line);
        // pid (comm) state ppid ...: comm may hold spaces, so read from its closing bracket.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int ppid = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || ppid != pid_ || state == 'Z')
            continue;
        char exe[4096];
        // readlink adds no closing zero, so one byte of the buffer is kept for it. It fails for a
        // process that has ended meanwhile, which is then skipped.
        const ssize_t len = ::readlink((std::string("/proc/") + e->d_name + "/exe").c_str(), exe, sizeof exe - 1);
        if (len <= 0) continue;
        exe[len] = 0;
        std::string file = exe;
        file = file.substr(file.rfind('/') + 1);
        n += file == name;
    }
    ::closedir(proc);
    return n;
}

// Returns the moment just before the press is sent, to be used as `since` in settle or last_damage
// when timing the reaction.
RealWindow::Clock::time_point RealWindow::click(int x, int y) {
    Display* d = impl_->display;
    int rx = 0, ry = 0;
    Window child = 0;
    XTranslateCoordinates(d, impl_->window, DefaultRootWindow(d), x, y, &rx, &ry, &child);
    XTestFakeMotionEvent(d, -1, rx, ry, CurrentTime);
    // Waits until the server has handled the motion, so the 50 ms of rest begin with the pointer
    // already in place. They pass before `pressed` is taken and so are not in the measured time.
    XSync(d, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the pointer rests, as a hand's does
    const auto pressed = Clock::now();
    XTestFakeButtonEvent(d, 1, True, CurrentTime);
    // The last argument is a delay in milliseconds: the server holds the button down for 40 ms
    // before the release.
    XTestFakeButtonEvent(d, 1, False, 40);
    XFlush(d);
    return pressed;
}

RealWindow::Picture RealWindow::picture() const { return picture_rows(0, size().second); }

// Reads a strip of full width, cut at the window's lower edge: top 650 and height 100 in a window
// 700 high give 50 rows. If nothing can be read, the picture keeps no size or pixels.
RealWindow::Picture RealWindow::picture_rows(int top, int height) const {
    Picture p;
    const int w = size().first;
    const int h = std::max(0, std::min(height, size().second - top));
    if (w <= 0 || h <= 0) return p;
    // The ground colour comes from the window's row 2 at mid-width, even for a strip further down,
    // so ink is judged against the same ground in every strip.
    if (XImage* g = XGetImage(impl_->display, impl_->window, w / 2, 2, 1, 1, AllPlanes, ZPixmap)) {
        p.ground = XGetPixel(g, 0, 0) & 0xFFFFFF;
        XDestroyImage(g);
    }
    XImage* image = XGetImage(impl_->display, impl_->window, 0, top, static_cast<unsigned>(w),
                              static_cast<unsigned>(h), AllPlanes, ZPixmap);
    if (!image) return p;
    p.width = w;
    p.height = h;
    p.pixels.resize(static_cast<std::size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) p.pixels[static_cast<std::size_t>(y) * w + x] = XGetPixel(image, x, y) & 0xFFFFFF;
    XDestroyImage(image);
    return p;
}

bool RealWindow::save_png(const Picture& p, const std::string& path) const {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, p.width, p.height);
    unsigned char* data = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    // Copied row by row because cairo may pad its rows: the stride can be larger than width * 4.
    for (int y = 0; y < p.height; ++y)
        std::memcpy(data + static_cast<std::size_t>(y) * stride, &p.pixels[static_cast<std::size_t>(y) * p.width],
                    static_cast<std::size_t>(p.width) * 4);
    cairo_surface_mark_dirty(s);
    const bool ok = cairo_surface_write_to_png(s, path.c_str()) == CAIRO_STATUS_SUCCESS;
    cairo_surface_destroy(s);
    return ok;
}

// `key` includes the colon, as in "VmRSS:". The kernel gives units of 1024 bytes and the result is
// in units of 1e6 bytes: 100000 kB becomes 102.4. Returns 0 when the program has been collected or
// the line is absent.
double RealWindow::status_mb(const char* key) const {
    if (pid_ <= 0) return 0;
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + std::strlen(key)) * 1024 / 1e6;
    return 0;
}

double RealWindow::peak_mb() const { return status_mb("VmHWM:"); }
double RealWindow::resident_mb() const { return status_mb("VmRSS:"); }

namespace {

// Brightness from 0 to 255, with red, green and blue weighted 3, 6 and 1 tenths: pure red gives
// 765 / 10 = 76.
int luma(std::uint32_t c) { return static_cast<int>((((c >> 16) & 255) * 3 + ((c >> 8) & 255) * 6 + (c & 255)) / 10); }

// Text is what stands out from the dark or light ground around it.
bool ink(const RealWindow::Picture& p, int x, int y) { return std::abs(luma(p.at(x, y)) - luma(p.ground)) > 110; }

// Bands of rows with text in them, from top to bottom.
std::vector<std::pair<int, int>> text_bands(const RealWindow::Picture& p, int from, int to) {
    // Pairs of first row and the row after the last. A row counts as text from three ink pixels
    // on, and bands under 6 rows are dropped as lines or specks. Only a row without text closes a
    // band, so one that reaches the end of the range is not returned.
    std::vector<std::pair<int, int>> bands;
    int band_top = -1;
    for (int y = std::max(0, from); y < std::min(p.height, to); ++y) {
        int count = 0;
        for (int x = 0; x < p.width && count < 3; ++x) count += ink(p, x, y);
        if (count >= 3 && band_top < 0) band_top = y;
        if (count < 3 && band_top >= 0) {
            if (y - band_top >= 6) bands.push_back({band_top, y});
            band_top = -1;
        }
    }
    return bands;
}

}  // namespace

std::vector<TabBox> text_rows(const RealWindow::Picture& p, int top, int bottom) {
    std::vector<TabBox> rows;
    for (const auto& [from, to] : text_bands(p, top, bottom)) {
        // Starts inside out, so the first ink pixel sets both sides. In the result left and right
        // are inside the box, while bottom is the row below it.
        TabBox b{p.width, -1, from, to};
        for (int y = from; y < to; ++y)
            for (int x = 0; x < p.width; ++x)
                if (ink(p, x, y)) b.left = std::min(b.left, x), b.right = std::max(b.right, x);
        rows.push_back(b);
    }
    return rows;
}

// Takes the second band of text in the top 300 rows as the row of titles and splits it where more
// than `gap` columns are without ink. With gap 18, ink ending at column 100 and going on at 118 is
// one title; going on at 119 starts a new one.
std::vector<TabBox> tab_row(const RealWindow::Picture& p, int gap) {
    const auto bands = text_bands(p, 0, 300);
    auto ink = [&](int x, int y) { return bench::ink(p, x, y); };
    std::vector<TabBox> tabs;
    if (bands.size() < 2) return tabs;
    const auto [top, bottom] = bands[1];
    int left = -1, last = -1;
    for (int x = 0; x < p.width; ++x) {
        bool any = false;
        for (int y = top; y < bottom && !any; ++y) any = ink(x, y);
        if (!any) continue;
        if (left >= 0 && x - last > gap) {
            tabs.push_back({left, last, top, bottom});
            left = -1;
        }
        if (left < 0) left = x;
        last = x;
    }
    if (left >= 0) tabs.push_back({left, last, top, bottom});
    return tabs;
}

// Succeeds when there is a box for each page, or when the row shows scroll arrows instead. page_
// restarts at 0, so the first page must be open when this is called.
bool Tabs::read(const RealWindow::Picture& p, int pages) {
    tabs_ = tab_row(p, 18);
    arrows_.clear();
    page_ = 0;
    if (static_cast<int>(tabs_.size()) >= pages) return true;
    // An arrow is narrower than any tab's title.
    auto narrow = [](const TabBox& b) { return b.right - b.left < 40; };
    if (tabs_.size() < 3 || !narrow(tabs_[0])) return false;
    // The second arrow is the next narrow box after the first: with boxes 0 and 6 narrow and the
    // titles between them, arrows_ holds 0 and 6.
    std::size_t right = 1;
    while (right < tabs_.size() && !narrow(tabs_[right])) ++right;
    if (right == tabs_.size()) return false;
    arrows_ = {tabs_[0], tabs_[right]};
    return true;
}

// With arrows the page is reached step by step from page_: from 1 to 4 is three clicks on the
// right arrow. The pump between clicks gives the program time to act on each one.
void Tabs::click(RealWindow& w, int page) {
    if (!arrows_.empty()) {
        const TabBox& arrow = arrows_[page > page_ ? 1 : 0];
        for (int k = std::abs(page - page_); k > 0; --k) {
            w.click((arrow.left + arrow.right) / 2, (arrow.top + arrow.bottom) / 2);
            w.pump(0.1);
        }
    } else if (page < static_cast<int>(tabs_.size())) {
        const TabBox& b = tabs_[static_cast<std::size_t>(page)];
        w.click((b.left + b.right) / 2, (b.top + b.bottom) / 2);
    }
    page_ = page;
}

Responsiveness::Responsiveness(unsigned long window) : window_(window) {
    thread_ = std::thread([this] { watch(); });
}

Responsiveness::~Responsiveness() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
}

// A phase lasts until the next call; the lock is needed because the watching thread works on the
// same object.
void Responsiveness::phase(const std::string& name) {
    std::lock_guard lock(mutex_);
    phases_.push_back({Clock::now(), name});
}

// The caller must hold mutex_. Phases are stored in order of time, so the last one begun by `t`
// wins; before the first it is "start".
std::string Responsiveness::phase_at(Clock::time_point t) const {
    std::string name = "start";
    for (const auto& [from, phase] : phases_)
        if (from <= t) name = phase;
    return name;
}

// A wait that spans phases is split among them: asked at 1.0 s and answered at 1.5 s, with a new
// phase at 1.2 s, it counts 200 ms for the old and 300 ms for the new. The time kept beside it is
// still when the question was asked.
std::map<std::string, Responsiveness::Worst> Responsiveness::worst() {
    std::lock_guard lock(mutex_);
    std::map<std::string, Worst> out;
    // Makes an entry for phases without any wait, so they appear in the result too.
    for (const auto& [from, phase] : phases_) out[phase];
    for (const auto& w : waits_)
        for (std::size_t i = 0; i < phases_.size(); ++i) {
            const auto from = std::max(w.asked, phases_[i].first);
            const auto to = i + 1 < phases_.size() ? std::min(w.answered, phases_[i + 1].first) : w.answered;
            if (to <= from) continue;
            const double ms = std::chrono::duration<double, std::milli>(to - from).count();
            Worst& worst = out[phases_[i].second];
            if (ms > worst.ms) worst = {ms, std::chrono::duration<double>(w.asked - began_).count()};
        }
    return out;
}

// Unlike worst(), this does not split: the whole wait goes to the phase in which the question was
// asked.
std::vector<Responsiveness::Late> Responsiveness::late(double ms) {
    std::lock_guard lock(mutex_);
    std::vector<Late> out;
    for (const auto& w : waits_) {
        const double waited = std::chrono::duration<double, std::milli>(w.answered - w.asked).count();
        if (waited > ms)
            out.push_back({phase_at(w.asked), std::chrono::duration<double>(w.asked - began_).count(), waited});
    }
    return out;
}

// Sends one _NET_WM_PING at a time and records how long the answer takes. The program answers from
// its event loop, so a blocked loop shows as a long wait. The thread has a display connection of
// its own, so it does not compete with RealWindow for events.
void Responsiveness::watch() {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return;
    const Window root = DefaultRootWindow(d);
    // The answer goes to the root window, to whoever listens there (a window manager would).
    XSelectInput(d, root, SubstructureNotifyMask);
    const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
    const Atom ping = XInternAtom(d, "_NET_WM_PING", False);
    long asked = 0;
    while (running_) {
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = window_;
        e.xclient.message_type = protocols;
        e.xclient.format = 32;
        e.xclient.data.l[0] = static_cast<long>(ping);
        // The number rises with each question, so a stray answer to another one is not taken for
        // this one.
        e.xclient.data.l[1] = ++asked;  // the "time" of the question, given back in the answer
        e.xclient.data.l[2] = static_cast<long>(window_);
        const auto sent = Clock::now();
        XSendEvent(d, window_, False, NoEventMask, &e);
        XFlush(d);
        bool answered = false;
        while (running_ && !answered) {
            while (XPending(d)) {
                XEvent a;
                XNextEvent(d, &a);
                if (a.type == ClientMessage && static_cast<Atom>(a.xclient.data.l[0]) == ping &&
                    a.xclient.data.l[1] == asked)
                    answered = true;
            }
            if (answered) break;
            pollfd p{ConnectionNumber(d), POLLIN, 0};
            ::poll(&p, 1, 50);
        }
        // Reached without an answer only when the destructor has cleared running_; the open
        // question is then not recorded.
        if (!answered) break;
        {
            std::lock_guard lock(mutex_);
            waits_.push_back({sent, Clock::now()});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    XCloseDisplay(d);
}

}  // namespace bench

namespace bench {

// Finds the row with the most button-coloured pixels within 89 rows below `frame`, then walks
// along it to cut out the buttons. Here bottom is the last row of the button itself, unlike in
// text_rows.
std::vector<TabBox> buttons_below(const RealWindow::Picture& p, int frame, const std::vector<std::uint32_t>& fills,
                                  int min_width) {
    auto fill = [&](int x, int y) {
        return std::find(fills.begin(), fills.end(), p.at(x, y)) != fills.end();
    };
    int best_row = -1, best = 0;
    for (int y = frame + 1; y < std::min(p.height, frame + 90); ++y) {
        int n = 0;
        for (int x = 0; x < p.width; ++x) n += fill(x, y);
        if (n > best) best = n, best_row = y;
    }
    std::vector<TabBox> boxes;
    if (best_row < 0) return boxes;
    for (int x = 0; x < p.width;) {
        if (!fill(x, best_row)) {
            ++x;
            continue;
        }
        // A label's letters break the fill, the window's ground between two buttons ends one.
        const std::uint32_t ground = p.at(p.width / 2, 2);
        int end = x;
        while (end + 1 < p.width && p.at(end + 1, best_row) != ground) ++end;
        // The run may end in edge pixels that are neither fill nor ground; the right side goes
        // back to the last pixel of fill.
        int right = end;
        while (right > x && !fill(right, best_row)) --right;
        // Both ends count: columns 10 to 69 are 60 wide. The height is then followed in the column
        // two pixels in from the left side, and does not climb past the row below the frame.
        if (right - x + 1 >= min_width) {
            int top = best_row, bottom = best_row;
            while (top > frame + 1 && fill(x + 2, top - 1)) --top;
            while (bottom + 1 < p.height && fill(x + 2, bottom + 1)) ++bottom;
            boxes.push_back({x, right, top, bottom});
        }
        x = end + 1;
    }
    return boxes;
}

// Searches upwards for the lowest row that is mostly one colour other than the ground. The picture
// must have at least three rows, since the ground is read from row 2.
int frame_bottom(const RealWindow::Picture& p) {
    const std::uint32_t ground = p.at(p.width / 2, 2);
    for (int y = p.height - 5; y > 0; --y) {
        const std::uint32_t c = p.at(p.width / 2, y);
        if (c == ground) continue;
        int same = 0;
        for (int x = 0; x < p.width; ++x) same += p.at(x, y) == c;
        // At least four fifths of the row, in whole numbers: 800 of 1000 pixels.
        if (same * 5 >= p.width * 4) return y;
    }
    // No frame found. Given this value, buttons_below has no rows to search and returns nothing.
    return p.height;
}

}  // namespace bench
