/*
 * Draws a live spectrum above a scrolling history of past spectra, and turns mouse, wheel and
 * arrow keys into tuning, panning and zooming. A timer calls poll(), which sends one request on a
 * worker thread; poll_done() takes the reply back on the main loop, accept() turns it into a
 * coloured row, and draw() paints it. The shared State is held by the widget's signal handlers and
 * by running requests, so it can outlive the AudioWaterfall object. Its generation counter rises
 * whenever the view or the history changes, which makes replies to earlier requests recognisable
 * as stale.
 */
#include "gui/listening/waterfall.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iomanip>
#include <locale>
#include <sstream>
#include <stdexcept>

#include "engine/live/control_client.hpp"
#include "gtk_shared/ui_scale.hpp"
#include "platform/text.hpp"

namespace listening_gui {
namespace {

// Numbers the widgets of this process for their view ids; the first one gets 1.
std::atomic<unsigned> waterfalls{0};

// Pixels left free on either side of the plot. draw_into() writes the two sides together as a
// plain 16, so a change here has to be made there as well.
constexpr double margin = 8;

// 17 significant digits bring a double back bit for bit, which matters because accept() compares
// the limits in a reply with the view for exact equality. The classic locale keeps the decimal
// sign a point whatever the user's language.
std::string general17(double x) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << std::setprecision(17) << x;
    return out.str();
}

// One SPECTRUM request on a worker; the task data keeps the state alive.
struct PollRequest {
    // Left empty by release_view(), whose request needs nothing from the State and should not
    // prolong its life.
    std::shared_ptr<AudioWaterfall::State> state;
    std::string socket;
    std::string text;
    // The view's generation at the time of sending, compared again when the reply arrives.
    std::uint64_t generation = 0;
};

// Runs off the main thread, so it touches the request alone and neither State nor GTK. Exceptions
// must not escape into GLib's C code; they travel as a GError instead.
void poll_worker(GTask* task, gpointer, gpointer data, GCancellable*) {
    auto* request = static_cast<PollRequest*>(data);
    try {
        std::string reply = audio_request(request->socket, request->text, 5000);
        g_task_return_pointer(task, g_strdup(reply.c_str()), g_free);
    } catch (const std::exception& e) {
        g_task_return_new_error(task, g_io_error_quark(), 0, "%s", e.what());
    }
}

void poll_done(GObject*, GAsyncResult* result, gpointer) {
    GTask* task = G_TASK(result);
    auto* request = static_cast<PollRequest*>(g_task_get_task_data(task));
    auto& s = *request->state;
    // Cleared before anything else and whatever the outcome, since poll() sends nothing while it
    // is set.
    s.in_flight = false;
    GError* error = nullptr;
    gchar* reply = static_cast<gchar*>(g_task_propagate_pointer(task, &error));
    std::string failure;
    // A reply for an earlier view, or one that arrives after the stop, is dropped together with
    // its error.
    if (!s.stopped && request->generation == s.generation) {
        if (error) {
            failure = error->message;
        } else {
            try {
                // A reply without a snapshot sets last_accepted back to 0, so that an engine
                // counting its sequence from the start again is not taken for an old one.
                auto snapshot = parse_spectrum_snapshot(reply ? reply : "");
                if (snapshot)
                    s.accept(*snapshot);
                else
                    s.last_accepted = 0;
                // Forgetting the error after a success means the same failure is logged again if
                // it returns later.
                s.last_error.clear();
            } catch (const std::exception& e) {
                failure = e.what();
            }
        }
        // A failure that repeats with each poll is logged once, not several times a second.
        if (!failure.empty() && failure != s.last_error) {
            s.last_error = failure;
            if (s.on_log) s.on_log(failure);
        }
    }
    if (error) g_error_free(error);
    g_free(reply);
}

// Rounds halves away from zero.
double round_away(double x) {
    return std::round(x);
}

}  // namespace

// Maps a level, 0 at the floor and 1 at the top of the range, to an opaque ARGB pixel running from
// dark blue through green and yellow to red. The pieces meet at 0.25, 0.5 and 0.75, so a change to
// one needs its neighbours changed too. For 0.1 green is 0.05 * 255 = 12 and blue 0.32 * 255 = 81,
// giving 0xFF000C51.
std::uint32_t color(double x) {
    auto argb = [](double r, double g, double b) {
        auto c = [](double v) {
            return static_cast<std::uint32_t>(std::clamp(static_cast<int>(v), 0, 255));
        };
        return 0xFF000000u | (c(r) << 16) | (c(g) << 8) | c(b);
    };
    // The same colour the first piece gives at 0, so levels under the floor blend in without a
    // step; the red below likewise equals the last piece at 1.
    if (x < 0) return 0xFF00001Eu;
    if (x > 1) return 0xFFFF0000u;
    if (x < 0.25) return argb(0, 0.5 * x * 255, (2 * x + 0.12) * 255);
    if (x < 0.5) return argb(0, ((x - 0.25) * 3 + 0.125) * 255, 0x9E);
    if (x < 0.75) return argb(4 * (x - 0.5) * 255, 0xDF, (0.62 - 2.48 * (x - 0.5)) * 255);
    return argb(255, (0.875 - 3.5 * (x - 0.75)) * 255, 0);
}

// ---- State ----

double AudioWaterfall::State::plot_width() const {
    return area ? gtk_widget_get_allocated_width(area) - 2 * margin : 1;
}

// With a plot 500 pixels wide, x = 258 lies 250 past the margin and gives the middle of the view.
// The result is not limited to the view: positions in the margins give frequencies just outside
// it.
double AudioWaterfall::State::frequency_at(double x) const {
    double w = plot_width();
    // A plot of one pixel or less is treated as one pixel wide, which avoids dividing by zero or
    // by a negative width before the area has its size.
    double fraction = w > 1 ? (x - margin) / w : x - margin;
    return view_low + fraction * (view_high - view_low);
}

// The inverse of frequency_at(). It divides by the width of the view, so it needs a view that is
// not empty.
double AudioWaterfall::State::x_of(double f) const {
    double w = plot_width();
    double fraction = (f - view_low) / (view_high - view_low);
    return margin + (w > 1 ? fraction * w : fraction);
}

// spectrum_height is kept unscaled, while the 3 pixels above the spectrum are not scaled: a height
// of 60 at factor 1.5 puts the line at 93.
double AudioWaterfall::State::divider_y() const {
    return spectrum_height * ui_scale::factor() + 3;
}

bool AudioWaterfall::State::on_divider(double y) const {
    return y >= 0 && std::fabs(y - divider_y()) <= 5 * ui_scale::factor();
}

// Shifts the wanted view into the capture rather than cutting it: in a capture of 0 to 100, centre
// 95 and width 20 give 80 to 100. Answers whether the view changed.
bool AudioWaterfall::State::place(double centre, double width) {
    width = std::min(width, capture_high - capture_low);
    // Written as a negation so that a NaN width is refused along with zero and negative ones.
    if (!(width > 0)) return false;
    double low = std::max(capture_low, centre - width / 2);
    low = std::min(capture_high - width, low);
    double high = low + width;
    // An unchanged view keeps its generation, so a reply already on its way can still be used.
    if (low == view_low && high == view_high) return false;
    view_low = low;
    view_high = high;
    ++generation;
    redraw();
    return true;
}

// Empties the history but leaves the view alone. With latest empty, accept() finds a size that
// differs from the next snapshot's and allocates the pixels afresh.
void AudioWaterfall::State::reset_frames() {
    rows = 0;
    frame_low = frame_high = 0;
    frame_number = 0;
    last_accepted = 0;
    frame_time = 0;
    // Swapping with an empty temporary gives the memory back, which clear() would not do.
    std::vector<float>().swap(latest);
    std::vector<std::uint32_t>().swap(pixels);
    ++generation;
}

void AudioWaterfall::State::redraw() {
    if (area) gtk_widget_queue_draw(area);
}

double AudioWaterfall::State::span() const {
    const char* id = span_combo ? gtk_combo_box_get_active_id(GTK_COMBO_BOX(span_combo)) : nullptr;
    std::string choice = id ? id : "";
    double automatic = std::max(2.5 * channel.bandwidth, 10000.0);
    if (choice == "full") return capture_high - capture_low;
    if (choice == "band") {
        if (band_view_callback) {
            double w = band_view_callback().second;
            // Without a usable band width the choice falls back to automatic.
            if (w > 0) return w;
        }
        return automatic;
    }
    if (choice.empty() || choice == "auto") return automatic;
    try {
        return std::stod(choice);
    } catch (...) {
        return automatic;  // hosts give numbers; anything else is read as automatic
    }
}

// Sends at most one request at a time, and none while a button is held or the area is not on
// screen. Callers may therefore call it freely after a change; if it declines, the timer tries
// again.
void AudioWaterfall::State::poll() {
    if (stopped || !live || in_flight || !running || socket.empty() || pressing || !has_view())
        return;
    if (!area || !gtk_widget_get_mapped(area)) return;
    auto* request = new PollRequest;
    // This reference keeps the State alive until poll_done() has run, even if the widget goes in
    // the meantime.
    request->state = shared_from_this();
    request->socket = socket;
    request->text = "SPECTRUM " + view_id + " " + general17(view_low) + " " + general17(view_high) +
                    " " + std::to_string(points);
    request->generation = generation;
    // Remembers which engine has been asked for this view, so that release_view() can end it there
    // after socket has changed.
    asked_socket = socket;
    in_flight = true;
    GTask* task = g_task_new(nullptr, nullptr, poll_done, nullptr);
    g_task_set_task_data(task, request, [](gpointer p) { delete static_cast<PollRequest*>(p); });
    g_task_run_in_thread(task, poll_worker);
    // The running task holds its own reference, so ours can go at once; the request is deleted
    // with the task.
    g_object_unref(task);
}

// Takes one spectrum into the history: refreshes the floor, reports the meter level and writes a
// coloured row. Colours are fixed here, so later changes of floor or range leave older rows as
// they are.
void AudioWaterfall::State::accept(const SpectrumSnapshot& snapshot) {
    // Refuses a frame already shown or older, and one measured for other limits than those on
    // screen.
    if (snapshot.sequence <= last_accepted || snapshot.low != view_low ||
        snapshot.high != view_high)
        return;
    const std::size_t n = snapshot.power.size();
    if (n == 0) return;
    // The rows of the buffer share one set of limits and one length, so a change in either starts
    // the history over. Until then draw_into() goes on showing the old rows, placed by their own
    // limits.
    if (snapshot.low != history_low || snapshot.high != history_high || latest.size() != n) {
        rows = 0;
        head = 0;
        pixels.assign(static_cast<std::size_t>(history_rows) * n, 0xFF0A1420u);
        history_low = snapshot.low;
        history_high = snapshot.high;
    }
    frame_number = snapshot.sequence;
    frame_low = snapshot.low;
    frame_high = snapshot.high;
    latest = snapshot.power;
    last_accepted = snapshot.sequence;
    ++accepted;
    std::int64_t now = g_get_monotonic_time();
    // Seconds since the previous frame, 0 for the first one after a reset.
    double dt = frame_time ? static_cast<double>(now - frame_time) / 1e6 : 0;
    frame_time = now;

    // Estimates the noise as the level a fifth of the way up the sorted points, so strong signals
    // hardly raise it. nth_element reorders its input, hence the copy.
    std::vector<float> sorted = snapshot.power;
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(n / 5),
                     sorted.end());
    double noise = sorted[n / 5];
    if (auto_level && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(auto_level))) {
        // The floor aims 8 dB under the noise, so noise at -95 gives -103 and still shows faintly.
        double target = std::clamp(noise - 8, -130.0, -20.0);
        // The first row takes the target at once; later ones approach it with a time constant of
        // two seconds. At 0.1 s between frames that is about 5% of the gap, and after a long pause
        // at most 39%, since the time is capped at one second.
        if (rows == 0)
            floor = target;
        else
            floor += (1 - std::exp(-std::clamp(dt, 0.0, 1.0) / 2)) * (target - floor);
    } else if (floor_spin) {
        floor = gtk_spin_button_get_value(GTK_SPIN_BUTTON(floor_spin));
    }
    // At least two points are needed, as the spacing divides by n - 1.
    if (meter_callback && n >= 2) {
        auto [p_lo, p_hi] = audio_passband(channel);
        double delta = (snapshot.high - snapshot.low) / static_cast<double>(n - 1);
        auto clamp_index = [n](double i) {
            return static_cast<std::size_t>(std::clamp(i, 0.0, static_cast<double>(n - 1)));
        };
        // Rounds outwards so the passband is covered in full: with points 100 Hz apart starting at
        // 0, a passband of 250 to 420 Hz reads points 2 to 5. The clamping keeps both indexes
        // valid when the channel lies outside the view.
        std::size_t first = clamp_index(std::floor((p_lo - snapshot.low) / delta));
        std::size_t last = clamp_index(std::ceil((p_hi - snapshot.low) / delta));
        float peak = snapshot.power[first];
        for (std::size_t i = first; i <= last; ++i) peak = std::max(peak, snapshot.power[i]);
        // Reports how far the strongest point stands above the noise, in dB and not below 0.
        meter_callback(std::max(peak - noise, 0.0));
    }
    double range = range_spin ? gtk_spin_button_get_value(GTK_SPIN_BUTTON(range_spin)) : 40;
    // The buffer is a ring filled backwards: head is the newest row and older ones follow it. From
    // 0 it wraps to the last row, and adding history_rows first keeps the unsigned value from
    // running below zero.
    head = (head + history_rows - 1) % history_rows;
    std::uint32_t* row = pixels.data() + static_cast<std::size_t>(head) * n;
    // With a floor of -100 and a range of 40, a power of -80 becomes 0.5.
    for (std::size_t i = 0; i < n; ++i) row[i] = color((snapshot.power[i] - floor) / range);
    rows = std::min(rows + 1, history_rows);
    redraw();
}

// Tells the engine last asked that this view is no longer wanted. Clearing asked_socket makes a
// second call do nothing, which matters as both the "destroy" handler and the destructor call it.
void AudioWaterfall::State::release_view() {
    if (asked_socket.empty()) return;
    auto* request = new PollRequest;
    request->socket = asked_socket;
    request->text = "SPECTRUM OFF " + view_id;
    asked_socket.clear();
    GTask* task = g_task_new(nullptr, nullptr, nullptr, nullptr);
    g_task_set_task_data(task, request, [](gpointer p) { delete static_cast<PollRequest*>(p); });
    g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer data, GCancellable*) {
        auto* r = static_cast<PollRequest*>(data);
        try {
            audio_request(r->socket, r->text, 5000);
        } catch (const std::exception&) {
            // An engine that has gone took its views with it.
        }
        g_task_return_boolean(t, TRUE);
    });
    g_object_unref(task);
}

// A GLib timeout keeps the interval it was made with, so a new rate needs a new source.
void AudioWaterfall::State::restart_timer() {
    if (timer) g_source_remove(timer);
    timer = 0;
    if (stopped) return;
    // The timer holds a weak reference, because a strong one would keep the State alive for as
    // long as the timer runs. The heap copy is deleted by the notify function when the source is
    // removed.
    std::weak_ptr<State> weak = weak_from_this();
    timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, interval,
        +[](gpointer d) -> gboolean {
            if (auto s = static_cast<std::weak_ptr<State>*>(d)->lock()) s->poll();
            return G_SOURCE_CONTINUE;
        },
        new std::weak_ptr<State>(weak),
        [](gpointer d) { delete static_cast<std::weak_ptr<State>*>(d); });
}

// Limits a tuning target so the passband, moved along with it, stays inside the capture. If the
// passband ends 3000 Hz above the channel and the capture ends at 1000000, the highest target is
// 997000.
double AudioWaterfall::State::hold_in_capture(double target) const {
    auto [p_lo, p_hi] = audio_passband(channel);
    double f = channel.frequency;
    target = std::max(f + capture_low - p_lo, target);
    return std::min(capture_high - (p_hi - f), target);
}

// Each step changes the width by a factor of 1.5 while the frequency under the pointer stays put:
// one step in takes 30000 Hz to 20000.
void AudioWaterfall::State::zoom(double x, double delta) {
    if (!has_view() || delta == 0) return;
    double width = std::clamp(std::pow(1.5, delta) * (view_high - view_low), 1000.0,
                              capture_high - capture_low);
    double w = plot_width();
    double fraction = w > 1 ? (x - margin) / w : x - margin;
    double low = frequency_at(x) - fraction * width;
    // Near the ends of the capture staying inside it wins, and the frequency under the pointer
    // shifts.
    low = std::max(capture_low, low);
    low = std::min(capture_high - width, low);
    if (low != view_low || low + width != view_high) {
        view_low = low;
        view_high = low + width;
        ++generation;
        redraw();
    }
    poll();
}

// Decides what a drag will do: move the divider, move a passband edge, retune or pan. Nothing is
// tuned before release().
void AudioWaterfall::State::press(double x, double y) {
    if (!has_view()) return;
    // Checked first, so the divider wins where it crosses a passband edge.
    if (on_divider(y)) {
        divider_drag = true;
        pressing = true;
        moved = false;
        // Keeps the distance between pointer and line, so the line does not jump when first
        // grabbed.
        divider_offset = y - divider_y();
        return;
    }
    pressing = true;
    moved = false;
    press_x = x;
    // Panning is worked out from the view at the press, because the view itself changes during the
    // drag.
    press_low = view_low;
    press_high = view_high;
    press_frequency = drag_frequency = channel.frequency;
    auto [p_lo, p_hi] = audio_passband(channel);
    double f = frequency_at(x);
    in_passband = p_lo <= f && f <= p_hi;
    edge = 0;
    if (!on_passband) return;
    // On a passband so narrow that both edges are within reach, the lower one is taken.
    if (std::fabs(x - x_of(p_lo)) <= 5)
        edge = 1;
    else if (std::fabs(x - x_of(p_hi)) <= 5)
        edge = 2;
    else
        return;
    // An edge drag replaces the retuning drag. preview starts as the current channel because
    // draw_into() shows it from now on, even before the pointer moves.
    in_passband = false;
    preview = channel;
}

void AudioWaterfall::State::motion(double x, double y) {
    hover_x = x;
    redraw();
    const double s = ui_scale::factor();
    if (divider_drag) {
        double h = area ? gtk_widget_get_allocated_height(area) : 0;
        // Leaves room for the label strip and 24 scaled pixels of history: a height of 300 at
        // factor 1 allows up to 254. The outer max keeps the upper limit from falling under 12, as
        // std::clamp requires.
        double limit = std::max(12.0, (h - 19 * s - 3) / s - 24);
        int height =
            static_cast<int>(round_away(std::clamp((y - divider_offset - 3) / s, 12.0, limit)));
        if (height != spectrum_height) spectrum_height = height;
        return;
    }
    if (!pressing) {
        divider_hover = has_view() && on_divider(y);
        GdkWindow* window = area ? gtk_widget_get_window(area) : nullptr;
        if (window) {
            const char* name = nullptr;
            if (divider_hover) {
                name = "row-resize";
            } else if (on_passband && has_view()) {
                auto [p_lo, p_hi] = audio_passband(channel);
                if (std::fabs(x - x_of(p_lo)) <= 5 || std::fabs(x - x_of(p_hi)) <= 5)
                    name = "col-resize";
            }
            // A null cursor gives the window its parent's cursor back. The window takes its own
            // reference to a new one, so ours is dropped.
            GdkCursor* cursor =
                name ? gdk_cursor_new_from_name(gdk_window_get_display(window), name) : nullptr;
            gdk_window_set_cursor(window, cursor);
            if (cursor) g_object_unref(cursor);
        }
        return;
    }
    double dx = x - press_x;
    // Up to 3 pixels still count as a click. Once set, the flag stays for the rest of the press,
    // so returning to the start does not turn a drag into a click.
    if (std::fabs(dx) > 3) moved = true;
    if (!moved) return;
    double w = plot_width();
    // The drag in Hz: 50 pixels on a 500 pixel plot with a 10000 Hz view is 1000 Hz.
    double shift = (w > 1 ? dx / w : dx) * (press_high - press_low);
    if (edge != 0) {
        double p = round_away(frequency_at(x) / 50) * 50;
        double f = channel.frequency, bw = channel.bandwidth;
        // Starts from the unchanged channel on each move, so the steps of a drag do not add up.
        preview = channel;
        if (channel.modulation == Modulation::AM || channel.modulation == Modulation::FM) {
            // These modes lie evenly around the channel frequency, so an edge dragged to 4000 Hz
            // away gives a bandwidth of 8000.
            preview.bandwidth = std::clamp(2 * std::fabs(p - f), 200.0, 20000.0);
        } else {
            // The sign of the side the passband lies on: below the frequency for LSB, above it
            // otherwise. It lets one set of formulas serve both.
            double g = channel.modulation == Modulation::LSB ? -1 : 1;
            double least = 200 + channel.low_cut;
            bool far = (g > 0 && edge == 2) || (g < 0 && edge == 1);
            if (far) {
                // The edge away from the channel frequency changes the bandwidth alone: for LSB at
                // 7100000, an edge dragged to 7097300 gives (-2700) * -1 = 2700.
                preview.bandwidth = std::clamp((p - f) * g, least, 20000.0);
            } else {
                // For the near edge the far end stays and the frequency moves: at 100000 with a
                // bandwidth of 3000 the far end is 103000, so dragging to 101000 gives a bandwidth
                // of 2000 and a frequency of 101000.
                double e = f + g * bw;
                preview.bandwidth = std::clamp((e - p) * g, least, 20000.0);
                preview.frequency = e - g * preview.bandwidth;
            }
        }
    } else if (in_passband) {
        // Snaps to the tuning step: from 100000 with a shift of 1230 and a step of 500 the target
        // is 101000.
        double target = round_away((press_frequency + shift) / step) * step;
        auto [p_lo, p_hi] = audio_passband(channel);
        double f = channel.frequency;
        // The same limits as in hold_in_capture(), applied after the snapping, so at the ends of
        // the capture the target may lie between steps.
        target = std::max(f - p_lo + capture_low, target);
        target = std::min(capture_high - (p_hi - f), target);
        drag_frequency = target;
        // During the drag the host just gets a preview; on_tune follows once, from release().
        if (on_preview) on_preview(target);
    } else {
        double width = std::min(capture_high - capture_low, press_high - press_low);
        // Subtracting the shift lets the background follow the pointer: dragging right brings
        // lower frequencies into view.
        double centre = (press_low + press_high) / 2 - shift;
        double low = std::max(capture_low, centre - width / 2);
        low = std::min(capture_high - width, low);
        if (low != view_low || low + width != view_high) {
            view_low = low;
            view_high = low + width;
            ++generation;
        }
    }
    redraw();
}

// Ends the gesture begun by press(). Since poll() is held back while a button is down, pressing
// must be cleared before the calls to it here.
void AudioWaterfall::State::release(double x, double y) {
    if (!pressing) return;
    if (divider_drag) {
        divider_drag = pressing = moved = false;
        divider_hover = on_divider(y);
        // The host hears of the new height once, at the end of the drag.
        if (layout_callback) layout_callback(spectrum_height);
        redraw();
        poll();
        return;
    }
    bool was_moved = moved;
    pressing = moved = false;
    if (edge != 0) {
        edge = 0;
        if (was_moved) {
            // Taken over at once, so the next paint, which no longer uses preview, does not jump
            // back to the old passband. A click on an edge without movement changes nothing.
            channel = preview;
            if (on_passband) on_passband(preview.frequency, preview.bandwidth);
        }
        redraw();
        return;
    }
    double value;
    if (!was_moved) {
        // A plain click tunes to the step nearest the pointer, held so the passband fits the
        // capture.
        value = hold_in_capture(round_away(frequency_at(x) / step) * step);
    } else if (in_passband) {
        value = drag_frequency;
    } else {
        redraw();
        poll();
        return;
    }
    if (on_preview) on_preview(value);
    if (on_tune) on_tune(value);
    redraw();
    poll();
}

void AudioWaterfall::State::draw(cairo_t* cr) {
    draw_into(cr, area ? gtk_widget_get_allocated_width(area) : 0,
              area ? gtk_widget_get_allocated_height(area) : 0);
}

// Paints from the given size instead of the area's, in layers: history, spectrum line, passband,
// divider, then the grid with its labels and the readout at the pointer. Without a view just the
// background is painted.
void AudioWaterfall::State::draw_into(cairo_t* cr, int width, int height) {
    const double s = ui_scale::factor();
    const double W = width, H = height;
    cairo_set_source_rgb(cr, 0.025, 0.05, 0.085);
    cairo_paint(cr);
    if (!has_view()) return;
    const double P = std::max(W - 16, 1.0);
    // The bottom of the plot; the 19 scaled pixels under it hold the frequency labels.
    const double b = H - 19 * s;
    const double dy = divider_y();
    const double span_hz = view_high - view_low;
    auto x_at = [&](double f) {
        return margin + (f - view_low) / span_hz * (W - 16 > 1 ? W - 16 : 1);
    };
    cairo_save(cr);
    cairo_rectangle(cr, margin, 3, P, b - 3);
    cairo_clip(cr);
    if (rows > 0 && !latest.empty() && !pixels.empty()) {
        const int n = static_cast<int>(latest.size());
        // One row of history takes one pixel of height, so no more rows are drawn than fit under
        // the divider.
        std::uint32_t m = std::min<std::uint32_t>(
            rows, static_cast<std::uint32_t>(std::ceil(std::max(b - dy, 1.0))));
        // The ring may wrap, so the rows are painted in two pieces. With 100 rows in the buffer,
        // head at 95 and 20 to draw, the first piece is rows 95 to 99 and the second rows 0 to 14,
        // directly under it.
        std::uint32_t k = std::min(m, history_rows - head);
        const int stride = cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, n);
        auto piece = [&](std::uint32_t first_row, std::uint32_t count, double top) {
            if (count == 0) return;
            auto* data = reinterpret_cast<unsigned char*>(pixels.data() +
                                                          static_cast<std::size_t>(first_row) * n);
            // The surface borrows the pixel buffer without copying it, so it is destroyed before
            // the function that made it returns and accept() can write again.
            cairo_surface_t* image = cairo_image_surface_create_for_data(
                data, CAIRO_FORMAT_ARGB32, n, static_cast<int>(count), stride);
            cairo_save(cr);
            // Placed by the limits the rows were recorded with. After a pan or zoom the old
            // history therefore moves and stretches with the view until a fitting frame arrives.
            cairo_translate(cr, x_at(history_low), top);
            cairo_scale(cr, (history_high - history_low) / span_hz * P / n, 1);
            cairo_set_source_surface(cr, image, 0, 0);
            // Keeps the points as sharp blocks instead of blending neighbours when the picture is
            // stretched.
            cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
            cairo_rectangle(cr, 0, 0, n, count);
            cairo_fill(cr);
            cairo_restore(cr);
            cairo_surface_destroy(image);
        };
        piece(head, k, dy);
        piece(0, m - k, dy + k);
        // The spectrum line.
        double range = range_spin ? gtk_spin_button_get_value(GTK_SPIN_BUTTON(range_spin)) : 40;
        double g = spectrum_height * s;
        cairo_save(cr);
        cairo_rectangle(cr, margin, 3, P, g);
        cairo_clip(cr);
        cairo_set_source_rgb(cr, 0.39, 0.71, 0.93);
        cairo_set_line_width(cr, 1);
        for (int i = 0; i < n; ++i) {
            // Each point sits in the middle of its block, which lines the curve up with the
            // history under it.
            double f = history_low + (i + 0.5) * (history_high - history_low) / n;
            double c = std::clamp((latest[static_cast<std::size_t>(i)] - floor) / range, 0.0, 1.0);
            double y = 3 + g * (1 - c);
            if (i == 0)
                cairo_move_to(cr, x_at(f), y);
            else
                cairo_line_to(cr, x_at(f), y);
        }
        cairo_stroke(cr);
        cairo_restore(cr);
    }
    // During a drag the passband shows where the gesture would leave it, while the channel itself
    // stays as it was.
    AudioChannel shown = channel;
    if (edge != 0)
        shown = preview;
    else if (pressing && in_passband)
        shown.frequency = drag_frequency;
    auto [p_lo, p_hi] = audio_passband(shown);
    cairo_set_source_rgba(cr, 0.39, 0.71, 0.93, 0.13);
    cairo_rectangle(cr, x_at(p_lo), 3, x_at(p_hi) - x_at(p_lo), spectrum_height * s);
    cairo_fill(cr);
    cairo_set_source_rgba(cr, 0.39, 0.71, 0.93, 0.7);
    cairo_set_line_width(cr, 1);
    for (double e : {p_lo, p_hi}) {
        cairo_move_to(cr, x_at(e), 3);
        cairo_line_to(cr, x_at(e), b);
    }
    cairo_stroke(cr);
    cairo_set_source_rgb(cr, 0.9, 0.95, 1.0);
    cairo_move_to(cr, x_at(shown.frequency), 3);
    cairo_line_to(cr, x_at(shown.frequency), 3 + spectrum_height * s);
    cairo_stroke(cr);
    cairo_set_source_rgba(cr, 0.46, 0.56, 0.66, divider_drag || divider_hover ? 0.95 : 0.4);
    // A line one pixel wide is sharp when centred on half a pixel: a divider at 93.4 is drawn at
    // 92.5.
    cairo_move_to(cr, margin, std::floor(dy) - 0.5);
    cairo_line_to(cr, P + margin, std::floor(dy) - 0.5);
    cairo_stroke(cr);
    cairo_restore(cr);

    // One font face for every paint: selecting by name each time asks fontconfig again.
    static cairo_font_face_t* const face =
        cairo_toy_font_face_create("monospace", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_face(cr, face);
    cairo_set_font_size(cr, 10 * s);
    // Four lines at 0, 1/3, 2/3 and the full view. They come after the clip has ended, because
    // their labels lie under the plot.
    for (int i = 0; i < 4; ++i) {
        std::string text = platform::mhz_text(view_low + i * span_hz / 3);
        double gx = margin + i * P / 3;
        cairo_set_source_rgba(cr, 0.46, 0.56, 0.66, 0.22);
        cairo_move_to(cr, gx, 3);
        cairo_line_to(cr, gx, b);
        cairo_stroke(cr);
        cairo_text_extents_t ext;
        cairo_text_extents(cr, text.c_str(), &ext);
        cairo_set_source_rgb(cr, 0.55, 0.67, 0.78);
        // Centres the label on its line but keeps it inside the widget, so the first and last are
        // not cut off.
        cairo_move_to(cr, std::min(W - ext.width - 1, std::max(1.0, gx - ext.width / 2)),
                      H - 4 * s);
        cairo_show_text(cr, text.c_str());
    }
    double right = W - 16 > 1 ? margin + (W - 16) : margin + 1;
    // hover_x is -1 once the pointer has left, which hides the readout; positions in the margins
    // hide it too.
    if (hover_x >= margin && hover_x <= right) {
        double w = W - 16;
        double f = view_low + (w > 1 ? (hover_x - margin) / w : hover_x - margin) * span_hz;
        std::string text = platform::mhz_text(f) + " MHz";
        cairo_set_source_rgba(cr, 1, 1, 1, 0.45);
        cairo_set_line_width(cr, 1);
        cairo_move_to(cr, hover_x, 3);
        cairo_line_to(cr, hover_x, b);
        cairo_stroke(cr);
        cairo_text_extents_t ext;
        cairo_text_extents(cr, text.c_str(), &ext);
        double q = 3 * s;
        double box_w = ext.width + 2 * q, box_h = ext.height + 2 * q;
        // Sits 6 pixels right of the pointer and is pushed back left where it would pass the right
        // side of the widget.
        double left = std::min(W - box_w - 1, std::max(1.0, hover_x + 6));
        cairo_set_source_rgba(cr, 0.04, 0.08, 0.13, 0.85);
        cairo_rectangle(cr, left, 4, box_w, box_h);
        cairo_fill(cr);
        cairo_set_source_rgb(cr, 0.95, 0.97, 1.0);
        cairo_move_to(cr, left + q, 4 + q + ext.height);
        cairo_show_text(cr, text.c_str());
    }
}

// ---- The widget ----

namespace {

using StatePtr = std::shared_ptr<AudioWaterfall::State>;
// The pointer is borrowed: the connection's own StatePtr keeps the State alive while a handler
// runs.
AudioWaterfall::State* from(gpointer d) {
    return static_cast<StatePtr*>(d)->get();
}
void free_ref(gpointer d, GClosure*) {
    delete static_cast<StatePtr*>(d);
}

// Gives each connection its own shared reference on the heap, deleted by free_ref() when the
// closure goes. The handlers thus work even after the AudioWaterfall object is gone.
template <typename F>
void connect(GtkWidget* w, const char* signal, F handler, const StatePtr& state) {
    g_signal_connect_data(w, signal, G_CALLBACK(handler), new StatePtr(state), free_ref,
                          GConnectFlags(0));
}

GtkWidget* small_label(const char* text) {
    GtkWidget* l = gtk_label_new(text);
    gtk_label_set_xalign(GTK_LABEL(l), 0);
    gtk_style_context_add_class(gtk_widget_get_style_context(l), "small");
    return l;
}

// The row above the waterfall: Center, and the menu of span and level settings. Answers Center.
GtkWidget* build_controls(AudioWaterfall::State& s) {
    s.controls = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 4);
    GtkWidget* center = gtk_button_new_with_label("Center");
    GtkWidget* menu = gtk_menu_button_new();
    gtk_button_set_label(GTK_BUTTON(menu), "⚙");
    gtk_style_context_add_class(gtk_widget_get_style_context(menu), "symbol");
    GtkWidget* popover = gtk_popover_new(menu);
    gtk_menu_button_set_popover(GTK_MENU_BUTTON(menu), popover);
    GtkWidget* inner = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
    gtk_container_set_border_width(GTK_CONTAINER(inner), 8);
    s.span_label = small_label("Span");
    s.span_combo = gtk_combo_box_text_new();
    for (auto [id, text] :
         std::vector<std::pair<const char*, const char*>>{{"auto", "Auto"},
                                                          {"10000", "10 kHz"},
                                                          {"50000", "50 kHz"},
                                                          {"100000", "100 kHz"},
                                                          {"500000", "500 kHz"},
                                                          {"1000000", "1 MHz"},
                                                          {"5000000", "5 MHz"},
                                                          {"10000000", "10 MHz"},
                                                          {"full", "Full capture"}})
        gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(s.span_combo), id, text);
    // Set before connect_controls() runs, so this first choice does not reach the "changed"
    // handler.
    gtk_combo_box_set_active_id(GTK_COMBO_BOX(s.span_combo), "auto");
    s.auto_level = gtk_check_button_new_with_label("Automatic level");
    gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(s.auto_level), TRUE);
    s.floor_spin = gtk_spin_button_new_with_range(-160, 0, 1);
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(s.floor_spin), -100);
    s.range_spin = gtk_spin_button_new_with_range(20, 100, 1);
    gtk_spin_button_set_value(GTK_SPIN_BUTTON(s.range_spin), 40);
    gtk_box_pack_start(GTK_BOX(inner), s.span_label, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(inner), s.span_combo, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(inner), s.auto_level, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(inner), small_label("Floor (dBFS)"), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(inner), s.floor_spin, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(inner), small_label("Range (dB)"), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(inner), s.range_spin, FALSE, FALSE, 0);
    gtk_widget_show_all(inner);
    gtk_container_add(GTK_CONTAINER(popover), inner);
    gtk_box_pack_start(GTK_BOX(s.controls), center, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(s.controls), menu, FALSE, FALSE, 0);
    return center;
}

// The drawing area the spectrum and the history are drawn on, and the events it takes.
void build_area(AudioWaterfall::State& s) {
    s.area = gtk_drawing_area_new();
    ui_scale::size_request(s.area, 260, 96);
    gtk_widget_set_hexpand(s.area, TRUE);
    // Arrow keys arrive only when the area has the focus, which a click gives it.
    gtk_widget_set_can_focus(s.area, TRUE);
    // A drawing area gets no pointer, wheel or key events unless it asks for them.
    gtk_widget_add_events(s.area, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK |
                                      GDK_BUTTON_RELEASE_MASK | GDK_LEAVE_NOTIFY_MASK |
                                      GDK_SCROLL_MASK | GDK_SMOOTH_SCROLL_MASK |
                                      GDK_KEY_PRESS_MASK);
    gtk_widget_set_tooltip_text(s.area,
                                "Click to tune. Drag the passband to retune, or one of its edges "
                                "to move that side of it; drag the "
                                "background to pan. Drag the line under the spectrum to give it "
                                "more or less of the height. Scroll to "
                                "zoom, out to the full capture; zoomed in past the capture's own "
                                "15 Hz steps the display sharpens to a "
                                "few Hz and trails by up to a second. Frequencies are in MHz.");
}

// A new span from the menu; Center puts the channel in the middle of the view.
void connect_controls(const StatePtr& state, GtkWidget* center) {
    auto& s = *state;
    connect(
        s.span_combo, "changed",
        +[](GtkComboBox*, gpointer d) {
            auto* st = from(d);
            // Set while set_span_choices() refills the list, whose changes are not choices of the
            // user.
            if (st->updating) return;
            const char* id = gtk_combo_box_get_active_id(GTK_COMBO_BOX(st->span_combo));
            if (id && std::string(id) == "band" && st->band_view_callback) {
                // The band choice centres on the band itself; other choices, and a band without a
                // width, keep the middle of the present view.
                auto [centre, width] = st->band_view_callback();
                if (width > 0) {
                    if (st->capture_high - st->capture_low > 0) st->place(centre, width);
                    st->poll();
                    return;
                }
            }
            st->place((st->view_low + st->view_high) / 2, st->span());
            st->poll();
        },
        state);
    connect(
        center, "clicked",
        +[](GtkButton*, gpointer d) {
            auto* st = from(d);
            st->place(st->channel.frequency, st->span());
            st->poll();
        },
        state);
}

// Drawing, and tuning with the mouse, the wheel and the arrow keys.
void connect_area(const StatePtr& state) {
    auto& s = *state;
    connect(
        s.area, "draw",
        +[](GtkWidget*, cairo_t* cr, gpointer d) -> gboolean {
            from(d)->draw(cr);
            return TRUE;
        },
        state);
    connect(
        s.area, "button-press-event",
        +[](GtkWidget* w, GdkEventButton* e, gpointer d) -> gboolean {
            // GDK sends extra events for double and triple clicks; ignoring them keeps one press
            // for each release.
            if (e->button != 1 || e->type != GDK_BUTTON_PRESS) return FALSE;
            gtk_widget_grab_focus(w);
            from(d)->press(e->x, e->y);
            return TRUE;
        },
        state);
    connect(
        s.area, "button-release-event",
        +[](GtkWidget*, GdkEventButton* e, gpointer d) -> gboolean {
            if (e->button != 1) return FALSE;
            from(d)->release(e->x, e->y);
            return TRUE;
        },
        state);
    connect(
        s.area, "motion-notify-event",
        +[](GtkWidget*, GdkEventMotion* e, gpointer d) -> gboolean {
            from(d)->motion(e->x, e->y);
            return TRUE;
        },
        state);
    connect(
        s.area, "leave-notify-event",
        +[](GtkWidget*, GdkEventCrossing*, gpointer d) -> gboolean {
            auto* st = from(d);
            st->divider_hover = false;
            st->hover_x = -1;
            st->redraw();
            return FALSE;
        },
        state);
    connect(
        s.area, "key-press-event",
        +[](GtkWidget*, GdkEventKey* e, gpointer d) -> gboolean {
            auto* st = from(d);
            if ((e->keyval != GDK_KEY_Left && e->keyval != GDK_KEY_Right) || !st->on_tune)
                return FALSE;
            // Steps from the channel's frequency, which stays as it is until the host answers
            // through configure().
            st->on_tune(st->channel.frequency + (e->keyval == GDK_KEY_Left ? -st->step : st->step));
            return TRUE;
        },
        state);
    connect(
        s.area, "scroll-event",
        +[](GtkWidget*, GdkEventScroll* e, gpointer d) -> gboolean {
            auto* st = from(d);
            // Wheel notches count as one step and touchpads give fractions of one. Up is negative
            // and so zooms in.
            double delta = 0;
            if (e->direction == GDK_SCROLL_UP)
                delta = -1;
            else if (e->direction == GDK_SCROLL_DOWN)
                delta = 1;
            else if (e->direction == GDK_SCROLL_SMOOTH)
                delta = e->delta_y;
            if (delta == 0) return FALSE;
            st->zoom(e->x, delta);
            return TRUE;
        },
        state);
}

}  // namespace

AudioWaterfall::AudioWaterfall(FrequencyHook preview, FrequencyHook tune, TextHook log, bool live,
                               PassbandHook passband)
    : state_(std::make_shared<State>()) {
    auto& s = *state_;
    s.on_preview = std::move(preview);
    s.on_tune = std::move(tune);
    s.on_log = std::move(log);
    s.on_passband = std::move(passband);
    s.live = live;
    s.channel.frequency = 0;
    // The process id and the counter together keep the views of several widgets and processes
    // apart at one engine.
    s.view_id = "wf_" + std::to_string(getpid()) + "_" + std::to_string(++waterfalls);

    s.box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 2);
    GtkWidget* center = build_controls(s);
    build_area(s);
    gtk_box_pack_start(GTK_BOX(s.box), s.controls, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(s.box), s.area, TRUE, TRUE, 0);
    connect_controls(state_, center);
    connect_area(state_);
    // The widgets can go while a request or the owning object still holds the State. Clearing
    // their pointers lets the null checks elsewhere take over, such as the default range of 40.
    connect(
        s.box, "destroy",
        +[](GtkWidget*, gpointer d) {
            auto* st = from(d);
            st->stopped = true;
            if (st->timer) g_source_remove(st->timer);
            st->timer = 0;
            st->release_view();
            st->box = st->controls = st->area = nullptr;
            st->span_combo = st->span_label = st->floor_spin = st->range_spin = st->auto_level =
                nullptr;
        },
        state_);
    // Comes after the State is owned by a shared_ptr, which the weak reference in the timer
    // depends on.
    s.restart_timer();
}

// The widget itself may live on in its container; its handlers keep the State, but polling has
// ended.
AudioWaterfall::~AudioWaterfall() {
    stop();
    state_->release_view();
}

// This is final: restart_timer(), poll(), set_rate() and configure() do nothing once stopped is
// set.
void AudioWaterfall::stop() {
    state_->stopped = true;
    if (state_->timer) g_source_remove(state_->timer);
    state_->timer = 0;
}

void AudioWaterfall::set_spectrum_height(int height) {
    // The same least height as when dragging the divider.
    state_->spectrum_height = std::max(12, height);
    state_->redraw();
}

// Takes updates per second and keeps the interval between 50 and 1000 ms: a rate of 8 gives 125
// ms, 0.5 gives 1000.
void AudioWaterfall::set_rate(double rate) {
    auto& s = *state_;
    if (s.stopped) return;
    if (rate < 1)
        s.interval = 1000;
    else if (rate > 20)
        s.interval = 50;
    else
        s.interval = static_cast<unsigned>(std::lround(1000 / rate));
    s.restart_timer();
}

void AudioWaterfall::set_range_db(double db) {
    if (state_->range_spin)
        gtk_spin_button_set_value(GTK_SPIN_BUTTON(state_->range_spin), std::clamp(db, 20.0, 100.0));
}

// Replaces the menu without moving the view. If active is not among the choices nothing is
// selected, and span() then answers the automatic width.
void AudioWaterfall::set_span_choices(
    const std::vector<std::pair<std::string, std::string>>& choices, const std::string& active) {
    auto& s = *state_;
    if (!s.span_combo) return;
    s.updating = true;
    gtk_combo_box_text_remove_all(GTK_COMBO_BOX_TEXT(s.span_combo));
    for (const auto& [id, text] : choices)
        gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(s.span_combo), id.c_str(), text.c_str());
    gtk_combo_box_set_active_id(GTK_COMBO_BOX(s.span_combo), active.c_str());
    s.updating = false;
}

void AudioWaterfall::set_points(unsigned points) {
    auto& s = *state_;
    points = std::clamp(points, 16u, 1024u);
    if (points == s.points) return;
    s.points = points;
    // Frames of another length cannot share the buffer; the new generation also discards a reply
    // still under way with the old count.
    s.reset_frames();
    s.redraw();
}

void AudioWaterfall::span_into(GtkWidget* box) {
    auto& s = *state_;
    for (GtkWidget* w : {s.span_label, s.span_combo}) {
        // Removing the widget from its parent could drop the last reference and destroy it, so one
        // is held until the new box has taken it.
        g_object_ref(w);
        if (GtkWidget* parent = gtk_widget_get_parent(w))
            gtk_container_remove(GTK_CONTAINER(parent), w);
        gtk_box_pack_start(GTK_BOX(box), w, FALSE, FALSE, 0);
        g_object_unref(w);
    }
}

std::string AudioWaterfall::span_choice() const {
    const char* id = state_->span_combo
                         ? gtk_combo_box_get_active_id(GTK_COMBO_BOX(state_->span_combo))
                         : nullptr;
    return id ? id : "";
}

// Takes over the channel and the capture from the host. Another channel id, socket or running
// state empties the history; plain retuning keeps it, and the view moves only if it has to.
void AudioWaterfall::configure(const AudioChannel& channel, const std::string& socket,
                               double capture_low, double capture_high, double step, bool running) {
    auto& s = *state_;
    if (s.stopped) return;
    bool restart = channel.id != s.channel.id || socket != s.socket || running != s.running;
    bool capture_changed = capture_low != s.capture_low || capture_high != s.capture_high;
    double old_frequency = s.channel.frequency;
    // The engine used so far is told to drop the view, as later requests go elsewhere.
    if (socket != s.socket) s.release_view();
    s.channel = channel;
    s.socket = socket;
    s.running = running;
    s.capture_low = capture_low;
    s.capture_high = capture_high;
    s.step = step;
    if (restart) {
        s.reset_frames();
    } else if (s.has_view() && !capture_changed &&
               (s.pressing || channel.frequency == old_frequency ||
                (channel.frequency >= s.view_low && channel.frequency <= s.view_high))) {
        s.redraw();
        return;
    }
    s.place(channel.frequency, s.span());
    s.redraw();
}

// The limits of place() apply here too, so the view may end up narrower or shifted. The poll asks
// for the new view without waiting for the timer.
void AudioWaterfall::set_view(double centre, double width) {
    state_->place(centre, width);
    state_->poll();
}

}  // namespace listening_gui
