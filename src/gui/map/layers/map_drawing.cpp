/*
 * Paints the map and the timeline strip under it with cairo, in logical pixels, back to front.
 * draw_map lays down the kept land layer, the night side, the openings and the dots, then the home
 * station, missiles, pills and texts, and asks the layer cache for new layers when the ones it
 * painted did not fit. draw_hover looks the pointer up in the list the dots' drawing keeps, so it
 * comes after that drawing. draw_timeline stands apart and reads the view's histogram and time
 * window. The small helpers share the context's state: a font or colour set by one stays set for
 * the next, so the order of calls matters.
 */
#include "gui/map/layers/map_drawing.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace live_map {
namespace {

// Only builds the path; the caller fills or strokes it. The radius is cut to half the shorter
// side, so asking for half the height gives round ends. The new sub-path keeps the first arc from
// being joined by a line to whatever point came before.
void rounded(cairo_t* cr, double x, double y, double w, double h, double radius) {
    double r = std::min(std::min(w, h) / 2, radius);
    cairo_new_sub_path(cr);
    cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
    cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
    cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
    cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
    cairo_close_path(cr);
}

// Measured in the font now set on cr, so font() must have been called with the size the text will
// be shown in.
double advance(cairo_t* cr, const std::string& text) {
    cairo_text_extents_t e;
    cairo_text_extents(cr, text.c_str(), &e);
    return e.x_advance;
}

void font(cairo_t* cr, double size, bool bold) {
    cairo_select_font_face(cr, "Sans", CAIRO_FONT_SLANT_NORMAL,
                           bold ? CAIRO_FONT_WEIGHT_BOLD : CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, size);
}

// Leaves the font at 11 regular, so a caller with more text to show in another font must set it
// again.
void boxed(cairo_t* cr, double x, double y, double w, double h, const std::string& text) {
    font(cr, 11, false);
    double bw = advance(cr, text) + 12;
    // Keeps the box 4 pixels inside the edges. The inner max holds the upper bound at 4 or more,
    // as std::clamp needs it not below the lower one: with w 100 and a box 120 wide the bound
    // would be -24, becomes 4, and the box starts at 4 and runs off the right.
    double left = std::clamp(x, 4.0, std::max(4.0, w - bw - 4));
    double top = std::clamp(y, 4.0, std::max(4.0, h - 21 - 4));
    rounded(cr, left, top, bw, 21, 5);
    cairo_set_source_rgba(cr, 0.03, 0.07, 0.11, 0.88);
    cairo_fill(cr);
    cairo_set_source_rgba(cr, 0.93, 0.96, 1, 1);
    cairo_move_to(cr, left + 6, top + 14);
    cairo_show_text(cr, text.c_str());
}

// A band pill: filled while its band is shown, outlined while it is not; Fit is outlined.
void draw_pill(cairo_t* cr, const MapView& v, const Pill& pill) {
    // The colour of the pills that stand for no band; only a band's pill has a key to look up.
    Rgb c{0.8, 0.87, 0.94};
    if (!pill.all && !pill.fit) c = band_colour(v, v.band_index(pill.key));
    rounded(cr, pill.x, pill.y, pill.width, pill.height, pill.height / 2);
    if (pill.on && !pill.fit) {
        cairo_set_source_rgba(cr, c.r, c.g, c.b, 0.95);
        cairo_fill_preserve(cr);
        cairo_set_source_rgba(cr, 1, 1, 1, 0.25);
        cairo_set_line_width(cr, 1);
        cairo_stroke(cr);
        // Each branch ends by setting the colour the label is shown in below, so nothing between
        // may change it. On a filled pill it is light or dark against the band's colour.
        if (dark(c))
            cairo_set_source_rgba(cr, 0.91, 0.95, 1, 1);
        else
            cairo_set_source_rgba(cr, 0.04, 0.08, 0.13, 1);
    } else {
        cairo_set_source_rgba(cr, 0.03, 0.07, 0.11, 0.78);
        cairo_fill_preserve(cr);
        cairo_set_source_rgba(cr, c.r, c.g, c.b, pill.fit ? 0.6 : 0.8);
        cairo_set_line_width(cr, 1.2);
        cairo_stroke(cr);
        cairo_set_source_rgba(cr, c.r, c.g, c.b, pill.fit ? 0.9 : 0.75);
    }
    // Centred with the font the caller set; the 4.3 lowers the baseline so that the letters, not
    // their feet, sit at mid-height.
    cairo_move_to(cr, pill.x + (pill.width - advance(cr, pill.label)) / 2,
                  pill.y + pill.height / 2 + 4.3);
    cairo_show_text(cr, pill.label.c_str());
}

// The home station, on every copy of the world the map shows.
void draw_home(cairo_t* cr, const MapView& v, const std::vector<double>& copies) {
    // The caller has checked that the home is set; it is read here without a test.
    const double w = v.map_width, h = v.map_height;
    Point home = project(v.spot_set.home->first, v.spot_set.home->second);
    for (double d : copies) {
        Point p = v.to_screen(home, d, w, h);
        // The disc and its outline reach 6.5 pixels from the centre, so one skipped at 10 beyond
        // an edge would not have shown.
        if (p.x < -10 || p.x > w + 10) continue;
        cairo_arc(cr, p.x, p.y, 5.5, 0, 2 * M_PI);
        cairo_set_source_rgba(cr, 0.39, 0.71, 0.93, 1);
        cairo_fill_preserve(cr);
        cairo_set_source_rgba(cr, 1, 1, 1, 0.95);
        cairo_set_line_width(cr, 2);
        cairo_stroke(cr);
    }
}

// A message in a box over the middle of the map.
void draw_message(cairo_t* cr, double w, double h, const std::string& message) {
    font(cr, 15, true);
    // 18 pixels of padding on each side of the text, matched by the x + 18 where it starts.
    const double bw = advance(cr, message) + 36, x = (w - bw) / 2, y = h / 2 - 20;
    rounded(cr, x, y, bw, 40, 10);
    cairo_set_source_rgba(cr, 0.03, 0.07, 0.11, 0.92);
    cairo_fill_preserve(cr);
    cairo_set_source_rgba(cr, 1, 0.75, 0.1, 0.9);
    cairo_set_line_width(cr, 1.5);
    cairo_stroke(cr);
    cairo_set_source_rgba(cr, 1, 0.95, 0.8, 1);
    cairo_move_to(cr, x + 18, y + 26);
    cairo_show_text(cr, message.c_str());
}

}  // namespace

// The length in device pixels of one logical unit along x, taken with hypot so that a rotated
// matrix gives the same answer; 2 on a context scaled twofold. A matrix that flattens the unit to
// nothing gives 1, so callers can divide by it.
double device_scale(cairo_t* cr) {
    double sx = 1, sy = 0;
    cairo_user_to_device_distance(cr, &sx, &sy);
    return std::hypot(sx, sy) > 0 ? std::hypot(sx, sy) : 1;
}

// For measuring without a context at hand: a throwaway one-pixel surface serves. The font is the
// one draw_map sets for the pills' labels; change both together or widths measured here no longer
// match them.
double text_width(const std::string& text) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
    cairo_t* cr = cairo_create(s);
    font(cr, 12, true);
    const double a = advance(cr, text);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    return a;
}

MapDrawing::MapDrawing(MapView& view, const Missiles& missiles, LayerCache::Post post)
    : layers(view, post), dots(view, post), view_(view), missiles_(missiles) {}

void MapDrawing::draw_map(cairo_t* cr, bool more_coming, bool unseen) {
    auto& v = view_;
    const double w = v.map_width, h = v.map_height;
    // Without a width or a zoom there is no view to place anything in: a flat background, and no
    // layer is asked for.
    if (w <= 0 || v.zoom <= 0) {
        cairo_set_source_rgba(cr, 0.05, 0.10, 0.16, 1);
        cairo_paint(cr);
        return;
    }
    // Copies of the world left and right of the main one that reach into the map.
    std::vector<double> copies;
    // The world is 2π wide in projected units, so copy k runs from d - π to d + π and is kept when
    // that span comes within 20 pixels of the map. At zoom 100, width 800 and centre 0 the main
    // copy covers 86 to 714; the copies beside it start at 714 and end at 86 and are kept, while k
    // = 2 starts at 1342 and is dropped.
    for (int k = -2; k <= 2; ++k) {
        double d = k * 2 * M_PI;
        if ((d + M_PI - v.centre_x) * v.zoom + w / 2 >= -20 &&
            (d - M_PI - v.centre_x) * v.zoom + w / 2 <= w + 20)
            copies.push_back(d);
    }
    auto px = [&](Point p, double d) { return v.to_screen(p, d, w, h); };
    const double scale = device_scale(cr);
    layers.set_scale(scale);
    // Ocean, graticule, land and boundaries; the night side at the window's end; the
    // openings. The first and last are layers kept for the next draw.
    const bool land_wanted = layers.paint(cr, false, scale);
    // An axis_now of 0 means there is no time yet to work the night out for.
    if (v.axis_now != 0) {
        // The qualified name is needed: the variable being declared already hides the function.
        // All copies go into one path filled once, so the shade is not laid twice where they meet.
        auto night = live_map::night(v.window_end > 0 ? v.window_end : v.axis_now);
        for (double d : copies) {
            Point p = px(night[0], d);
            cairo_move_to(cr, p.x, p.y);
            for (std::size_t i = 1; i < night.size(); ++i) {
                p = px(night[i], d);
                cairo_line_to(cr, p.x, p.y);
            }
            cairo_close_path(cr);
        }
        cairo_set_source_rgba(cr, 0, 0.02, 0.06, 0.38);
        cairo_fill(cr);
    }
    // With no openings the test stops before paint, so their layer is neither shown nor asked for.
    const bool openings_wanted = !v.openings.empty() && layers.paint(cr, true, scale);
    // The view's layers first, for a repaint as soon as may be; their margins follow.
    if (land_wanted || openings_wanted) layers.draw(land_wanted, openings_wanted, false, false);
    // The land on its way: the view moved or resized beyond its layer.
    const bool land_coming = !layers.fits(layers.land());
    // The dots are kept as their own layer when this picture is not seen yet, or when land is
    // there and another draw is expected, so that the next one can lay the same dots again without
    // going over each.
    dots.draw(cr, scale, unseen || (layers.land().surface && (more_coming || pending())),
              land_coming);
    if (v.spot_set.home) draw_home(cr, v, copies);
    if (!missiles_.nukes.empty()) draw_missiles(cr, copies);
    // Pills.
    if (v.pills_dirty) v.layout_pills(w);
    // Set once for all pills, since draw_pill measures and shows in the current font. The status
    // box after them changes it, so the credit line sets its own.
    font(cr, 12, true);
    for (const auto& pill : v.pills) draw_pill(cr, v, pill);
    boxed(cr, 8, h - 30, w, h, v.status());
    font(cr, 9.5, false);
    cairo_set_source_rgba(cr, 0.49, 0.6, 0.7, 0.8);
    cairo_move_to(cr, w - advance(cr, "Map: Natural Earth") - 8, h - 7);
    cairo_show_text(cr, "Map: Natural Earth");
    if (!missiles_.message.empty()) draw_message(cr, w, h, missiles_.message);
    draw_hover(cr, w, h);
}

// The line shown for a dot, such as "A, B, C +2 · 20m · 12 spots · best +3 dB · 10:05–11:40 UTC"
// for one with five recent calls. Calls and band are indices into the spot set; one out of range
// shows as "?" rather than being read.
std::string MapDrawing::label_of(const Dot& dot) const {
    const auto& calls = view_.spot_set.calls;
    std::string text;
    for (std::size_t i = 0; i < dot.recent_calls.size() && i < 3; ++i) {
        if (i) text += ", ";
        text += dot.recent_calls[i] < calls.size() ? calls[dot.recent_calls[i]] : "?";
    }
    if (dot.recent_calls.size() > 3) text += " +" + std::to_string(dot.recent_calls.size() - 3);
    std::string band =
        dot.band < view_.spot_set.bands.size() ? view_.spot_set.bands[dot.band].name : "?";
    text += " · " + band + " · " + number(dot.spots) + (dot.spots == 1 ? " spot" : " spots");
    // to_string brings the minus sign itself, so only a plus is added: "+3", "0", "-7".
    text += " · best " + std::string(dot.best_snr >= 1 ? "+" : "") + std::to_string(dot.best_snr) +
            " dB · ";
    // A single spot has one time, so the range is left out.
    if (dot.spots >= 2) text += utc(dot.first_heard, "%H:%M") + "–";
    text += utc(dot.last_heard, "%H:%M") + " UTC";
    return text;
}

void MapDrawing::draw_hover(cairo_t* cr, double w, double h) {
    auto& v = view_;
    // Cleared before the early return, so an empty text means nothing is under the pointer.
    hover_text_.clear();
    if (v.pointer_x < 0 || v.drag == Drag::pan) return;
    const Drawn* best = nullptr;
    // The gap runs from the pointer to a dot's edge and is negative inside it, so a dot is found
    // from up to 12 pixels outside: at radius 5 and distance 15 the gap is 10. Of dots equally
    // near, the first drawn wins.
    double best_gap = 12;
    for (const auto& d : dots.drawn()) {
        // Most dots are far from the pointer: their box says so without a square root.
        const double reach = best_gap + d.radius;
        // A gap below best_gap needs a distance below reach, and the distance is at least as large
        // as either axis difference, so no nearer dot is lost here. The box shrinks as better dots
        // are found.
        if (std::fabs(d.x - v.pointer_x) >= reach || std::fabs(d.y - v.pointer_y) >= reach)
            continue;
        double gap = std::hypot(d.x - v.pointer_x, d.y - v.pointer_y) - d.radius;
        if (gap < best_gap) {
            best_gap = gap;
            best = &d;
        }
    }
    if (best) {
        hover_text_ = label_of(v.dots[best->dot]);
    } else if (v.spot_set.home) {
        // Tried only when no dot is near enough, so a dot over the station wins.
        Point p = v.to_screen(project(v.spot_set.home->first, v.spot_set.home->second), 0, w, h);
        if (std::hypot(p.x - v.pointer_x, p.y - v.pointer_y) <= 9) hover_text_ = "Your station";
    }
    if (!hover_text_.empty()) boxed(cr, v.pointer_x + 14, v.pointer_y - 30, w, h, hover_text_);
}

void MapDrawing::draw_missiles(cairo_t* cr, const std::vector<double>& copies) {
    const auto& v = view_;
    const double w = v.map_width, h = v.map_height;
    // Seconds since the epoch unless a clock is set; launch and impact times are compared with it
    // directly.
    const double t =
        missiles_.clock > 0
            ? missiles_.clock
            : std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
                  .count();
    // The new sub-path lets several discs share one path without lines between them.
    auto disc = [&](double x, double y, double r) {
        cairo_new_sub_path(cr);
        cairo_arc(cr, x, y, r, 0, 2 * M_PI);
    };
    for (const auto& n : missiles_.nukes) {
        const std::size_t count = n.track.size();
        // One point makes no line, and count - 2 below, being unsigned, would wrap for fewer than
        // two.
        if (count < 2) continue;
        const double q = std::clamp((t - n.launched) / n.flight, 0.0, 1.0);
        // The last track point passed. With 101 points and q 0.255 that is 25, while the head
        // below sits halfway between points 25 and 26.
        const auto k = static_cast<std::size_t>(double(count - 1) * q);
        for (double d : copies) {
            std::vector<Point> at(count);
            for (std::size_t i = 0; i < count; ++i)
                at[i] = v.to_screen(project(n.track[i].first, n.track[i].second), d, w, h);
            cairo_move_to(cr, at[0].x, at[0].y);
            for (std::size_t i = 1; i <= k; ++i) cairo_line_to(cr, at[i].x, at[i].y);
            cairo_set_line_width(cr, 2);
            // An impact of 0 marks a missile still in flight; once it has landed its path stays,
            // fainter.
            cairo_set_source_rgba(cr, 1, 0.55, 0.15, n.impact == 0 ? 0.9 : 0.55);
            cairo_stroke(cr);
            if (n.impact == 0) {
                const double f = double(count - 1) * q;
                // Held to the last but one point so that j + 1 exists at the end: with 101 points
                // and q 1, j is 99 and part 1, which puts the head on point 100.
                const std::size_t j = std::min(static_cast<std::size_t>(f), count - 2);
                const double part = f - double(j);
                const Point head{at[j].x + (at[j + 1].x - at[j].x) * part,
                                 at[j].y + (at[j + 1].y - at[j].y) * part};
                // Faint discs over one another add up to a glow that is strongest in the middle.
                for (double r : {12.0, 9.0, 6.0}) {
                    disc(head.x, head.y, r);
                    cairo_set_source_rgba(cr, 1, 0.6, 0.2, 0.12);
                    cairo_fill(cr);
                }
                // The bright trail covers the last twelfth of the track, 8 points of 101. Just
                // after launch fewer have been passed, and the min keeps the unsigned difference
                // from wrapping.
                const std::size_t from = k - std::min(count / 12, k);
                cairo_move_to(cr, at[from].x, at[from].y);
                for (std::size_t i = from + 1; i <= k; ++i) cairo_line_to(cr, at[i].x, at[i].y);
                cairo_line_to(cr, head.x, head.y);
                cairo_set_line_width(cr, 3.5);
                cairo_set_source_rgba(cr, 1, 0.85, 0.45, 0.9);
                cairo_stroke(cr);
                disc(head.x, head.y, 3.5);
                cairo_set_source_rgba(cr, 1, 1, 0.85, 1);
                cairo_fill(cr);
                continue;
            }
            // Impact is drawn at the track's last point, and e, the seconds since it, drives each
            // stage below.
            const double sx = at[count - 1].x, sy = at[count - 1].y, e = t - n.impact;
            if (e < 0.35) {
                cairo_rectangle(cr, 0, 0, w, h);
                cairo_set_source_rgba(cr, 1, 1, 0.9, (1 - e / 0.35) * 0.7);
                cairo_fill(cr);
            }
            // The ring grows 60 pixels a second and fades to nothing at 2 seconds; at 1 second its
            // radius is 66 and its opacity 0.4.
            if (e < 2) {
                cairo_new_path(cr);
                cairo_arc(cr, sx, sy, 60 * e + 6, 0, 2 * M_PI);
                cairo_set_line_width(cr, 3);
                cairo_set_source_rgba(cr, 1, 0.8, 0.3, (1 - 0.5 * e) * 0.8);
                cairo_stroke(cr);
            }
            if (e < 3) {
                // The cloud is full size after 1.2 seconds and fades from 2.2 to 3: at 0.6 seconds
                // s is 0.5 and the stem 17 pixels, at 2.6 fade is 0.5.
                const double s = e < 2 ? std::min(1.0, e / 1.2) : 1;
                const double fade = e < 2.2 ? 1 : 1 - (e - 2.2) / 0.8, stem = 34 * s;
                cairo_rectangle(cr, sx - 4 * s, sy - stem, 8 * s, stem);
                cairo_set_source_rgba(cr, 0.95, 0.5, 0.15, 0.85 * fade);
                cairo_fill(cr);
                disc(sx, sy - stem, 16 * s);
                cairo_set_source_rgba(cr, 0.9, 0.45, 0.12, 0.9 * fade);
                cairo_fill(cr);
                // Both discs go into one fill: they overlap, and filled apart the overlap would
                // come out darker.
                disc(sx - 7 * s, sy - stem + 3, 10 * s);
                disc(sx + 7 * s, sy - stem + 3, 10 * s);
                cairo_set_source_rgba(cr, 0.55, 0.5, 0.45, 0.8 * fade);
                cairo_fill(cr);
                disc(sx, sy - stem - 4 * s, 11 * s);
                cairo_set_source_rgba(cr, 1, 0.85, 0.4, 0.9 * fade);
                cairo_fill(cr);
            }
            // The mark has no time limit and stays for as long as the missile is in the list.
            disc(sx, sy, 7);
            cairo_set_source_rgba(cr, 0.1, 0.05, 0.02, 0.85);
            cairo_fill_preserve(cr);
            cairo_set_source_rgba(cr, 1, 0.75, 0.1, 0.9);
            cairo_set_line_width(cr, 1.2);
            cairo_stroke(cr);
            // Three wedges of 60 degrees with gaps as wide between them, the first from -30 to 30.
            // Starting at the centre makes the arc draw the wedge's first side, and closing the
            // path the second.
            for (double a : {30.0, 150.0, 270.0}) {
                cairo_move_to(cr, sx, sy);
                cairo_arc(cr, sx, sy, 5.5, (a - 60) * M_PI / 180, a * M_PI / 180);
                cairo_close_path(cr);
            }
            cairo_set_source_rgba(cr, 1, 0.75, 0.1, 0.9);
            cairo_fill(cr);
            disc(sx, sy, 1.6);
            cairo_set_source_rgba(cr, 0.1, 0.05, 0.02, 1);
            cairo_fill(cr);
        }
    }
}

void MapDrawing::draw_timeline(cairo_t* cr, double w, double h) {
    auto& v = view_;
    cairo_set_source_rgba(cr, 0.04, 0.08, 0.13, 1);
    cairo_paint(cr);
    // Sets the axis edges that everything below reads, so it comes before them, the waiting
    // message included.
    v.timeline_geometry(w, h);
    if (v.axis_now == 0 || v.histogram.totals.empty()) {
        font(cr, 12, false);
        const char* text = v.spot_set.loading ? "Reading the decode log…" : "Waiting for decodes";
        cairo_set_source_rgba(cr, 0.49, 0.6, 0.7, 1);
        cairo_move_to(cr, (w - advance(cr, text)) / 2, (v.axis_top + v.axis_bottom) / 2 + 4);
        cairo_show_text(cr, text);
        return;
    }
    font(cr, 10, false);
    cairo_set_line_width(cr, 1);
    // 24 hours in 144 bins of ten minutes.
    const double plot = v.axis_bottom - v.axis_top, bin = (v.axis_right - v.axis_left) / 144;
    // Starts at the first whole hour within the axis: an axis beginning at 13600 gets its first
    // line at 14400. Every third hour is major and gets a label.
    for (double t = std::ceil((v.axis_now - 86400) / 3600) * 3600; t <= v.axis_now; t += 3600) {
        // Half a pixel puts a line one unit wide on one row of pixels instead of across two, at a
        // scale of 1.
        double x = std::round(v.axis_x(t)) + 0.5;
        bool major = std::fmod(t, 10800) == 0;
        cairo_set_source_rgba(cr, 1, 1, 1, major ? 0.1 : 0.05);
        cairo_move_to(cr, x, v.axis_top);
        cairo_line_to(cr, x, v.axis_bottom + (major ? 4 : 2));
        cairo_stroke(cr);
        if (major) {
            std::string label = utc(t, "%H:%M");
            double a = advance(cr, label);
            cairo_set_source_rgba(cr, 0.49, 0.6, 0.7, 1);
            // Centred on its line but pushed back inside the axis at either end.
            cairo_move_to(cr, std::min(v.axis_right - a, std::max(v.axis_left, x - a / 2)), h - 5);
            cairo_show_text(cr, label.c_str());
        }
    }
    std::uint64_t peak = 0, sum = 0;
    for (auto t : v.histogram.totals) {
        peak = std::max<std::uint64_t>(peak, t);
        sum += t;
    }
    // At least 1, so that a histogram of zeros does not divide by zero.
    const double scale = static_cast<double>(std::max<std::uint64_t>(peak, 1));
    const double xs = v.axis_x(v.window_start), xe = v.axis_x(v.window_end);
    // The top of each bin's column so far. y grows downwards, so bars are taken off it: with a
    // peak of 50 and a plot of 100, a count of 10 rises 20 pixels.
    std::vector<double> stack(144, v.axis_bottom);
    for (std::size_t b = 0; b < v.histogram.per_band.size(); ++b) {
        auto c = band_colour(v, b);
        // A band past the end of the shown list counts as hidden. Hidden bands are drawn faintly
        // and still take their place in the stack.
        bool on = b < v.band_shown.size() && v.band_shown[b];
        for (std::size_t i = 0; i < 144; ++i) {
            auto n = v.histogram.per_band[b][i];
            if (!n) continue;
            double x0 = v.axis_left + double(i) * bin, bh = n / scale * plot;
            // A bin only partly in the window counts as inside.
            bool inside = x0 + bin > xs && x0 < xe;
            cairo_set_source_rgba(cr, c.r, c.g, c.b,
                                  inside ? (on ? 0.8 : 0.18) : (on ? 0.28 : 0.08));
            // The extra 0.3 laps over the next bin so that no seam shows between them.
            cairo_rectangle(cr, x0, stack[i] - bh, bin + 0.3, bh);
            cairo_fill(cr);
            stack[i] -= bh;
        }
    }
    cairo_set_source_rgba(cr, 0.91, 0.95, 1, 0.55);
    cairo_set_line_width(cr, 1.2);
    for (std::size_t i = 0; i < 144; ++i) {
        double x = (double(i) + 0.5) * bin + v.axis_left,
               y = v.axis_bottom - v.histogram.totals[i] / scale * plot;
        if (i == 0)
            cairo_move_to(cr, x, y);
        else
            cairo_line_to(cr, x, y);
    }
    cairo_stroke(cr);
    cairo_set_source_rgba(cr, 0.04, 0.08, 0.13, 0.55);
    // Dims what lies outside the window. The tests leave out a side where the window reaches the
    // axis edge, where the width would be zero or negative.
    if (xs > v.axis_left) cairo_rectangle(cr, v.axis_left, v.axis_top, xs - v.axis_left, plot);
    if (v.axis_right > xe) cairo_rectangle(cr, xe, v.axis_top, v.axis_right - xe, plot);
    cairo_fill(cr);
    cairo_set_source_rgba(cr, 0.39, 0.71, 0.93, 0.9);
    cairo_set_line_width(cr, 1);
    cairo_rectangle(cr, std::round(xs) + 0.5, v.axis_top + 0.5, std::round(xe) - std::round(xs),
                    plot - 1);
    cairo_stroke(cr);
    // A handle at each end of the window, with three short grip lines at mid-height.
    for (double x : {xs, xe}) {
        rounded(cr, x - 5, v.axis_top - 2, 10, plot + 4, 4);
        cairo_set_source_rgba(cr, 0.39, 0.71, 0.93, 1);
        cairo_fill(cr);
        cairo_set_source_rgba(cr, 0.04, 0.08, 0.13, 0.9);
        for (double d : {-6.0, 0.0, 6.0}) {
            double y = std::round((v.axis_top + v.axis_bottom) / 2 + d) + 0.5;
            cairo_move_to(cr, x - 2.5, y);
            cairo_line_to(cr, x + 2.5, y);
        }
        cairo_stroke(cr);
    }
    font(cr, 11, true);
    cairo_set_source_rgba(cr, 0.91, 0.95, 1, 1);
    std::string title = utc(v.window_start, "%H:%M") + " – " + utc(v.window_end, "%H:%M") +
                        " UTC · " + span_text(v.window_end - v.window_start) +
                        (v.live ? " · live" : "");
    cairo_move_to(cr, v.axis_left, 14);
    cairo_show_text(cr, title.c_str());
    font(cr, 11, false);
    cairo_set_source_rgba(cr, 0.49, 0.6, 0.7, 1);
    // The peak is of one ten-minute bin, so times six gives an hourly rate: 50 shows as 300/h.
    std::string summary =
        "Last 24 hours · " + number(sum) + " spots · peak " + number(peak * 6) + "/h";
    cairo_move_to(cr, v.axis_right - advance(cr, summary), 14);
    cairo_show_text(cr, summary.c_str());
    if (v.drag == Drag::none && v.timeline_hover_x >= v.axis_left &&
        v.timeline_hover_x <= v.axis_right) {
        // The axis's right edge itself works out as bin 144, one past the last, hence the limit.
        auto i = std::min<std::size_t>(
            static_cast<std::size_t>((v.timeline_hover_x - v.axis_left) / bin), 143);
        double t0 = v.axis_now - 86400 + double(i) * 600;
        boxed(cr, v.timeline_hover_x + 10, v.axis_top + 4, w, h,
              utc(t0, "%H:%M") + "–" + utc(t0 + 600, "%H:%M") + " · " +
                  number(v.histogram.totals[i]) + " spots");
    }
}

}  // namespace live_map
