/*
 * Turns a set of decoded spots and the user's pointer events into what the map tab draws. A spot
 * set, a timeline move, a band switch or a clock tick first settles the time window or the
 * switches, then gathers the dots, counts them and asks for openings over them. An ask carries its
 * own copies and a rising number, so it can be worked on by another thread, and a result whose
 * number is no longer the newest is dropped. Panning, zooming and fitting change just the centre
 * and the zoom, and fitting needs the map size that a draw hands in first. The view's own members
 * have no lock, so it belongs to one thread.
 */
#include "gui/map/model/map_view.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <iterator>
#include <set>
#include <thread>

namespace live_map {
namespace {

// The whole world, 2π wide, fills at least this share of the map's width.
constexpr double least_zoom_share = 0.9;
constexpr double two_degrees = 0.03490658503988659;

// Brings x into -π up to, not including, π. fmod keeps the sign of its input, hence the added turn
// for negatives: 4 becomes -2.283, and -4 becomes 2.283.
double wrap_x(double x) {
    double c = std::fmod(x + M_PI, 2 * M_PI);
    if (c < 0) c += 2 * M_PI;
    return c - M_PI;
}

// Unlike x, y does not go round: the centre stops at the limit.
double clamp_y(double y) {
    return std::clamp(y, -2.6, 2.6);
}

double least_zoom(double w) {
    return least_zoom_share * w / (2 * M_PI);
}

// Zoom is pixels per world unit and both limits grow with the width: for 1000 pixels it stays
// between about 143 and 28648.
double limit_zoom(double zoom, double w) {
    return std::min(w / two_degrees, std::max(least_zoom(w), zoom));
}

}  // namespace

// Rounding to minutes comes before the split into hours, so 3599 s gives "1 h" and not "60 min";
// 5400 s gives "1 h 30 min".
std::string span_text(double seconds) {
    long m = std::lround(seconds / 60);
    if (m < 60) return std::to_string(m) + " min";
    long h = m / 60, r = m % 60;
    return r ? std::to_string(h) + " h " + std::to_string(r) + " min" : std::to_string(h) + " h";
}

Places MapView::prepare(stats::MapSpots& spots) {
    auto& all = spots.spots;
    const auto earlier = [](const stats::MapSpot& a, const stats::MapSpot& b) {
        return a.time < b.time;
    };
    // A NaN time is not equal to itself. One such time would break the ordering the sort relies
    // on, so the spots then stay as they came. The stable sort keeps spots of equal time in their
    // order.
    if (std::all_of(all.begin(), all.end(), [](const auto& s) { return s.time == s.time; }) &&
        !std::is_sorted(all.begin(), all.end(), earlier))
        std::stable_sort(all.begin(), all.end(), earlier);
    // Taken after the sort, so that the places belong to the spots in their final order.
    return places_of(all);
}

// The preparing is a statement of its own because it may reorder the spots: within one call's
// arguments they could be moved away before it ran.
void MapView::show(stats::MapSpots spots, bool openings_here) {
    Places prepared = prepare(spots);
    show(std::move(spots), std::move(prepared), openings_here);
}

// The places must have been prepared from this very spot set, in its present order.
void MapView::show(stats::MapSpots spots, Places prepared, bool openings_here) {
    // Read before the set is replaced: the remembered switches are asked for only when bands
    // follow an empty list.
    const bool first_bands = spot_set.bands.empty();
    spot_set = std::move(spots);
    places = std::move(prepared);
    axis_now = spot_set.now;
    if (band_shown.size() != spot_set.bands.size()) {
        band_shown.assign(spot_set.bands.size(), true);
        if (first_bands && bands_off)
            for (const auto& name : bands_off()) {
                std::size_t i = band_index(name);
                // A remembered name that the list lacks gets the list's size as its index and is
                // passed over.
                if (i < band_shown.size()) band_shown[i] = false;
            }
        pills_dirty = true;
    }
    // A live window, or one never set, ends at the new present and keeps its length. Another
    // window stays where it is in time.
    if (live || window_end <= 0) {
        live = true;
        window_end = axis_now;
        window_start = axis_now - window_length;
    }
    // A window that stands still is overtaken by the 24 h axis. With the axis at 100000, a window
    // of 10000 to 13000 becomes 13600 to 14200: start at the axis's edge, length at least 600 s.
    window_start = std::max(axis_now - 86400, window_start);
    window_end = std::max(window_start + 600, window_end);
    histogram =
        live_map::histogram(spot_set.spots, axis_now - 86400, axis_now, 144, spot_set.bands.size());
    if (openings_here || !openings_elsewhere)
        regather();
    else
        regather_elsewhere();
    // Comes after the gathering, since the fit looks at the dots.
    first_fit();
    pills_dirty = true;
}

// The caller must have checked that openings_elsewhere is set, as calling an empty std::function
// throws. The dots are gathered before the ask because the ask copies them.
void MapView::regather_elsewhere() {
    dots = gather_placed(spot_set.spots, places, window_start, window_end, band_shown);
    count_dots();
    openings_elsewhere(ask_now());
}

void MapView::tick(double now) {
    if (!live || spot_set.now == 0) return;
    window_end = axis_now = now;
    window_start = now - window_length;
    histogram = live_map::histogram(spot_set.spots, now - 86400, now, 144, spot_set.bands.size());
    // Every band's openings made here would hold the main loop for frames on a busy week.
    regather_at_once();
}

// The longitude the openings are made around: home, else the middle of the view once it has a
// zoom. Without a home, a pan therefore changes the reference, and the next gathering makes the
// bands present anew.
double MapView::openings_reference() const {
    if (spot_set.home) return spot_set.home->second;
    if (zoom > 0) return unproject({centre_x, centre_y}).second;
    return 0;
}

// Raising the number here makes any earlier ask out of date. The dots are copied and the rings
// shared as const, so the view can change while the ask is worked on.
OpeningsAsk MapView::ask_now() {
    return {++asked, dots, openings_reference(), band_rings};
}

// The ask is answered before anything can raise the number again, so its openings are taken.
void MapView::regather() {
    dots = gather_placed(spot_set.spots, places, window_start, window_end, band_shown);
    count_dots();
    take_openings(make_openings(ask_now(), 4));
}

OpeningsMade make_openings(const OpeningsAsk& ask, unsigned threads) {
    OpeningsMade made;
    made.asked = ask.asked;
    std::vector<std::vector<const Dot*>> by_band;
    for (const auto& d : ask.dots) {
        // The list grows to the highest band met: a first dot of band 5 makes six lists, five of
        // them empty.
        if (d.band >= by_band.size()) by_band.resize(d.band + 1u);
        by_band[d.band].push_back(&d);
    }
    made.bands = ask.kept;
    if (made.bands.size() < by_band.size()) made.bands.resize(by_band.size());
    std::vector<std::size_t> changed;
    for (std::size_t b = 0; b < made.bands.size(); ++b) {
        BandRings& band = made.bands[b];
        // A band switched off keeps its rings: switched on again over the same dots, it
        // shows them without making them anew.
        band.present = b < by_band.size() && !by_band[b].empty();
        // Skipped with its rings and made_from untouched, so that the comparison still works when
        // the band returns.
        if (!band.present) continue;
        auto mix = [](std::uint64_t h, std::uint64_t v) {
            return (h ^ v) * 0x100000001B3ull + (h >> 29);
        };
        // A fingerprint of the reference and of each dot's place and spot count, taken bit by bit
        // and dependent on the dots' order. The same dots in another order count as changed.
        std::uint64_t from =
            mix(0xCBF29CE484222325ull, std::bit_cast<std::uint64_t>(ask.reference));
        for (const Dot* d : by_band[b]) {
            from = mix(from, std::bit_cast<std::uint32_t>(d->lat));
            from = mix(from, std::bit_cast<std::uint32_t>(d->lon));
            from = mix(from, d->spots);
        }
        from = mix(from, by_band[b].size());
        if (!band.made || band.made_from != from) changed.push_back(b);
        band.made_from = from;
    }
    // The bands are independent: each made on its own thread as one comes free, the
    // busiest first, so that the last to finish is a small one.
    std::stable_sort(changed.begin(), changed.end(), [&by_band](std::size_t a, std::size_t b) {
        return by_band[a].size() > by_band[b].size();
    });
    // Each index is handed out once, so no two threads write the same band, and the band list is
    // not resized while they run. That is why the writes need no lock.
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next++) < changed.size();) {
            const std::size_t b = changed[i];
            // A new vector rather than a change to the old one, which the ask and the view may
            // still share.
            made.bands[b].rings = std::make_shared<const std::vector<Opening>>(
                band_openings(by_band[b], ask.reference, 3));
            made.bands[b].made = true;
        }
    };
    std::vector<std::thread> helpers;
    // The calling thread works too: 4 threads and 6 changed bands start 3 helpers. With nothing
    // changed none starts, and a thread count of 0 is taken as 1.
    const std::size_t extra = std::min<std::size_t>(std::max(threads, 1u), changed.size());
    for (std::size_t k = 1; k < extra; ++k) helpers.emplace_back(work);
    work();
    // The rings may be read only after this, and the helpers use locals of this function.
    for (auto& t : helpers) t.join();
    for (const auto& band : made.bands)
        if (band.present && band.made && band.rings)
            made.openings.insert(made.openings.end(), band.rings->begin(), band.rings->end());
    // Gathered in band order and sorted stably, the result does not depend on which thread
    // finished first.
    std::stable_sort(made.openings.begin(), made.openings.end(),
                     [](const Opening& a, const Opening& b) { return a.level < b.level; });
    return made;
}

// To be called after each change of the dots and before they are drawn. A station heard in several
// dots counts once: recent calls {3, 7} and {7} make 2 stations.
void MapView::count_dots() {
    // Counted once per set of dots: the status line is drawn with every frame.
    ++dot_sets;
    dot_spots = 0;
    dot_stations = 0;
    std::vector<bool> seen(spot_set.calls.size());
    for (const auto& d : dots) {
        dot_spots += d.spots;
        for (std::uint32_t c : d.recent_calls) {
            if (c >= seen.size()) seen.resize(c + 1u);
            if (!seen[c]) ++dot_stations;
            seen[c] = true;
        }
    }
}

std::string MapView::status() const {
    // Progress shows only while there are no spots at all; a load that already has some gets the
    // usual line. The percentage is cut, not rounded: 0.426 reads 42%.
    if (spot_set.loading && spot_set.spots.empty())
        return "Reading the decode log… " +
               std::to_string(static_cast<int>(spot_set.progress * 100)) + "%";
    if (axis_now == 0) return "Waiting for decodes";
    const std::uint64_t total = dot_spots;
    std::string text = number(total) + (total == 1 ? " spot" : " spots");
    if (total)
        text += " · " + number(dot_stations) + (dot_stations == 1 ? " station" : " stations");
    text += " · " + utc(window_start, "%H:%M") + "–" + utc(window_end, "%H:%M") + " UTC (" +
            span_text(window_end - window_start) + ")";
    if (live) text += " · live";
    return text;
}

// The first 11 bands are listed even when empty, later ones only with a spot somewhere in the set,
// in or out of the window. Of 14 bands with spots in 2 and 12, this gives 0 to 10 and 12.
std::vector<std::size_t> MapView::shown_bands() const {
    std::vector<std::uint64_t> count(spot_set.bands.size(), 0);
    for (const auto& s : spot_set.spots)
        if (s.band < count.size()) ++count[s.band];
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < count.size(); ++i)
        if (i < 11 || count[i]) out.push_back(i);
    return out;
}

std::vector<std::string> MapView::bands() const {
    std::vector<std::string> out;
    for (auto i : shown_bands()) out.push_back(spot_set.bands[i].name);
    return out;
}

// An unknown name gives the number of bands, so callers must check the index before using it.
std::size_t MapView::band_index(const std::string& name) const {
    for (std::size_t i = 0; i < spot_set.bands.size(); ++i)
        if (spot_set.bands[i].name == name) return i;
    return spot_set.bands.size();
}

bool MapView::band_on(const std::string& name) const {
    std::size_t i = band_index(name);
    return i < band_shown.size() && band_shown[i];
}

std::vector<std::string> MapView::bands_switched_off() const {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < band_shown.size() && i < spot_set.bands.size(); ++i)
        if (!band_shown[i]) out.push_back(spot_set.bands[i].name);
    return out;
}

void MapView::regather_at_once() {
    // The dots at once, the openings from elsewhere when they can be made there: after a
    // timeline drag every band's would be made anew here, far longer than a frame.
    if (openings_elsewhere)
        regather_elsewhere();
    else
        regather();
}

// Expects the switch to be flipped already. False means the dots were left alone and the caller
// must gather them in full.
bool MapView::regather_band(std::size_t band) {
    // Only with the spot set's Places (dots in the order of their first spots) and the
    // openings made elsewhere, as a full regathering makes them then.
    if (!openings_elsewhere || places.of_spot.size() != spot_set.spots.size()) return false;
    // Such a dot has no place in the first-spot order that the merge below relies on.
    if (std::any_of(dots.begin(), dots.end(),
                    [](const Dot& d) { return d.first_spot == UINT32_MAX; }))
        return false;
    if (!band_shown[band]) {
        std::erase_if(dots, [band](const Dot& d) { return d.band == band; });
    } else {
        std::vector<bool> only(band_shown.size(), false);
        only[band] = true;
        std::vector<Dot> added =
            gather_placed(spot_set.spots, places, window_start, window_end, only);
        std::vector<Dot> merged;
        merged.reserve(dots.size() + added.size());
        // Both lists are in first-spot order, so dots at 2 and 9 with an added one at 5 become 2,
        // 5, 9. This is the order a full gathering gives, which keeps the drawing order and the
        // bands' fingerprints the same.
        std::merge(dots.begin(), dots.end(), added.begin(), added.end(), std::back_inserter(merged),
                   [](const Dot& a, const Dot& b) { return a.first_spot < b.first_spot; });
        dots = std::move(merged);
    }
    count_dots();
    openings_elsewhere(ask_now());
    return true;
}

void MapView::toggle_band(const std::string& name) {
    std::size_t i = band_index(name);
    if (i >= band_shown.size()) return;
    band_shown[i] = !band_shown[i];
    if (remember) remember();
    // A band's dots alone: gathering every band's again is work the step does not need.
    if (!regather_band(i)) regather_at_once();
    pills_dirty = true;
}

// Switches all off only if every listed band is on; otherwise all go on. A band without a pill
// keeps its switch.
void MapView::toggle_all() {
    auto shown = shown_bands();
    bool all_on =
        std::all_of(shown.begin(), shown.end(), [&](std::size_t i) { return band_shown[i]; });
    for (auto i : shown) band_shown[i] = !all_on;
    if (remember) remember();
    regather_at_once();
    pills_dirty = true;
}

void MapView::layout_pills(double width) {
    pills.clear();
    if (spot_set.bands.empty()) return;
    pills.push_back({"", "ALL", 0, 0, 0, 0, false, true, false});
    bool every = true;
    for (auto i : shown_bands()) {
        const auto& name = spot_set.bands[i].name;
        pills.push_back({name, name, 0, 0, 0, 0, band_shown[i], false, false});
        every = every && band_shown[i];
    }
    pills.push_back({"", "Fit", 0, 0, 0, 0, false, false, true});
    // Known only after the bands have been gone through, hence set afterwards.
    pills[0].on = every;
    for (auto& p : pills) {
        p.height = 26;
        // Without a measure, a label counts 7.5 per byte: "20m" gives 22.5 + 22 = 44.5.
        p.width = (measure ? measure(p.label) : 7.5 * double(p.label.size())) + 22;
    }
    double y = 10;
    std::size_t start = 0;
    while (start < pills.size()) {
        double row = pills[start].width;
        std::size_t end = start + 1;
        // Fills a row while the next pill and its gap of 6 fit. The first pill is taken whatever
        // its width, so the loop moves on even on a very narrow map. At width 200, pills of 60 go
        // two to a row (126 of 180), starting at x = 37 and 103.
        while (end < pills.size() && row + 6 + pills[end].width <= width - 20)
            row += 6 + pills[end++].width;
        double x = (width - row) / 2;
        for (std::size_t i = start; i < end; ++i) {
            pills[i].x = x;
            pills[i].y = y;
            x += pills[i].width + 6;
        }
        y += 32;
        start = end;
    }
    pills_dirty = false;
}

// The pointer goes into pills and is good only until they are laid out again.
const Pill* MapView::pill_at(double x, double y) const {
    for (const auto& p : pills)
        if (x >= p.x && x <= p.x + p.width && y >= p.y && y <= p.y + p.height) return &p;
    return nullptr;
}

void MapView::timeline_geometry(double w, double h) {
    axis_left = 10;
    axis_right = w - 10;
    axis_top = 22;
    axis_bottom = h - 18;
    timeline_width = w;
}

// Linear and not held to the axis. On an axis from 10 to 874, a pixel is 100 s, so 7200 s before
// now lies at 802.
double MapView::axis_x(double t) const {
    return axis_left + (axis_right - axis_left) * (t - (axis_now - 86400)) / 86400;
}

double MapView::axis_time(double x) const {
    double f = x - axis_left;
    // Keeps a collapsed axis from dividing by zero.
    if (axis_right - axis_left > 1) f /= axis_right - axis_left;
    if (f < 0) return axis_now - 86400;
    if (f > 1) return axis_now;
    return axis_now - 86400 + 86400 * f;
}

void MapView::set_window(double start, double end, double now) {
    if (axis_now == 0) axis_now = now;
    // The order matters: once the start is at least 600 s before now, the end can satisfy both its
    // limits. With now at 100000, a window of 99900 to 99950 becomes 99400 to 100000.
    start = std::max(axis_now - 86400, start);
    start = std::min(axis_now - 600, start);
    end = std::max(start + 600, end);
    end = std::min(axis_now, end);
    window_start = start;
    window_end = end;
    // An end within 30 s of now counts as now, and the next tick moves the window along.
    live = end >= axis_now - 30;
    window_length = end - start;
    if (remember) remember();
    regather();
}

void MapView::timeline_press(double x, double) {
    if (axis_now == 0 || axis_right <= axis_left) return;
    double xs = axis_x(window_start), xe = axis_x(window_end);
    double right = std::fabs(x - xe), left = std::fabs(x - xs);
    // Where both ends are in reach the nearer wins, the right one on a tie. With ends at 100 and
    // 108, a press at 103 takes the left and one at 104 the right.
    if (right <= 10 && right <= left)
        drag = Drag::right_end;
    else if (left <= 10)
        drag = Drag::left_end;
    else if (xs < x && x < xe)
        drag = Drag::middle;
    else
        return;
    press_x = x;
    press_start = window_start;
    press_end = window_end;
}

void MapView::timeline_motion(double x) {
    timeline_hover_x = x;
    if (drag != Drag::left_end && drag != Drag::right_end && drag != Drag::middle) return;
    const double t = axis_time(x), a0 = axis_now - 86400;
    double start = window_start, end = window_end;
    if (drag == Drag::left_end) {
        start = std::min(window_end - 600, t);
    } else if (drag == Drag::right_end) {
        end = std::max(window_start + 600, t);
    } else {
        // Measured from the press, not the last motion, so nothing adds up. Limiting the shift
        // rather than the ends keeps the length: 90000 to 97200 moved by 5000 with now at 100000
        // shifts by 2800, to 92800 to 100000.
        double shift = t - axis_time(press_x);
        shift = std::max(a0 - press_start, shift);
        shift = std::min(axis_now - press_end, shift);
        start = press_start + shift;
        end = press_end + shift;
    }
    window_start = std::max(a0, start);
    window_end = std::min(axis_now, end);
    live = window_end >= axis_now - 30;
    if (!openings_elsewhere) {
        regather();
        return;
    }
    // While the window is dragged the dots follow at once and the openings come back from
    // elsewhere.
    regather_elsewhere();
}

bool MapView::take_openings(OpeningsMade made) {
    if (made.asked != asked) return false;  // made for dots since replaced
    band_rings = std::move(made.bands);
    openings = std::move(made.openings);
    ++generation;
    return true;
}

// The length is stored before remember is told, so that the dragged one is kept. A pan is left to
// map_release.
void MapView::timeline_release() {
    if (drag != Drag::left_end && drag != Drag::right_end && drag != Drag::middle) return;
    drag = Drag::none;
    window_length = window_end - window_start;
    if (remember) remember();
}

Point MapView::to_screen(Point p, double dx, double w, double h) const {
    return {(p.x + dx - centre_x) * zoom + w / 2, (p.y - centre_y) * zoom + h / 2};
}

// The inverse of to_screen with dx 0; the zoom must not be 0.
Point MapView::to_world(double x, double y, double w, double h) const {
    return {(x - w / 2) / zoom + centre_x, (y - h / 2) / zoom + centre_y};
}

void MapView::clamp_view(double w, double) {
    zoom = limit_zoom(zoom, w);
    centre_x = wrap_x(centre_x);
    centre_y = clamp_y(centre_y);
}

// The size is stored first because the fit reads it, and a starting view is set in case no fit can
// happen yet. Clamping comes last, as a new width moves the zoom limits.
void MapView::prepare_view(double w, double h) {
    if (w != map_width) pills_dirty = true;
    map_width = w;
    map_height = h;
    if (zoom <= 0 && w > 0) {
        centre_x = 0;
        centre_y = -0.5;
        zoom = least_zoom(w);
    }
    first_fit();
    clamp_view(w, h);
}

// Fits by itself once, when loading is over and there is a dot or a home to show. Without a map
// width it stays undone and is tried again at the next draw or spot set.
void MapView::first_fit() {
    if (fitted || axis_now == 0 || spot_set.loading || (dots.empty() && !spot_set.home)) return;
    fit();
    if (map_width > 0) fitted = true;
}

void MapView::map_press(double x, double y, bool double_press) {
    if (const Pill* p = pill_at(x, y)) {
        // The second press of a pair must not switch the band back.
        if (double_press) return;
        if (p->fit)
            fit();
        else if (p->all)
            toggle_all();
        else
            toggle_band(std::string(p->key));
        return;
    }
    if (double_press) {
        fit();
        // Ends a pan the first press may have begun, which would otherwise pull the fitted view
        // away.
        drag = Drag::none;
        return;
    }
    if (zoom <= 0) return;
    drag = Drag::pan;
    press_x = x;
    press_y = y;
    press_centre_x = centre_x;
    press_centre_y = centre_y;
}

void MapView::map_motion(double x, double y) {
    pointer_x = x;
    pointer_y = y;
    if (drag != Drag::pan || zoom <= 0) return;
    // Counted from the centre at the press: at zoom 200, a pointer 50 pixels to the right moves
    // the centre by -0.25.
    centre_x = wrap_x(press_centre_x - (x - press_x) / zoom);
    centre_y = clamp_y(press_centre_y - (y - press_y) / zoom);
    zoom = limit_zoom(zoom, map_width);
}

void MapView::map_release() {
    if (drag == Drag::pan) drag = Drag::none;
}

void MapView::map_scroll(double x, double y, double steps) {
    if (zoom <= 0 || map_width <= 0) return;
    const double w = map_width, h = map_height;
    // The world point under the pointer is taken at the old zoom and put back under it at the new
    // one. With width 1000, centre 0 and zoom 200, x = 700 is world 1; one step gives zoom 250 and
    // centre 0.2, and (1 - 0.2) * 250 + 500 is 700 again. Near the top or bottom clamp_y may shift
    // it.
    const double wx = (x - w / 2) / zoom + centre_x, wy = (y - h / 2) / zoom + centre_y;
    const double next = limit_zoom(zoom * std::pow(1.25, steps), w);
    centre_x = wrap_x(wx - (x - w / 2) / next);
    centre_y = clamp_y(wy - (y - h / 2) / next);
    zoom = next;
}

void MapView::fit() {
    if (map_width <= 0) {
        fitted = false;
        return;
    }
    const double reference = spot_set.home ? spot_set.home->second : 0;
    std::vector<Point> points;
    // Longitudes are unwrapped around the reference, so that dots on both sides of the date line
    // are not taken for a world apart.
    for (const auto& d : dots) points.push_back(project(d.lat, unwrap(d.lon, reference)));
    if (spot_set.home) points.push_back(project(spot_set.home->first, spot_set.home->second));
    double cx = -0.5, cy = -0.6, across = 1.75, down = 1.62;
    if (!points.empty()) {
        double x0 = points[0].x, x1 = x0, y0 = points[0].y, y1 = y0;
        for (const auto& p : points) {
            x0 = std::min(x0, p.x);
            x1 = std::max(x1, p.x);
            y0 = std::min(y0, p.y);
            y1 = std::max(y1, p.y);
        }
        cx = (x0 + x1) / 2;
        cy = (y0 + y1) / 2;
        // A small spread is raised to a least size with the margin already in it: 1.0908 is 1.25
        // times 0.8727. A single dot thus gets a sensible zoom instead of a division by zero.
        across = x1 - x0 < 0.8726646259971648 ? 1.090830782496456 : 1.25 * (x1 - x0);
        down = y1 - y0 < 0.4363323129985824 ? 0.5890486225480862 : 1.35 * (y1 - y0);
    }
    // The smaller zoom lets both directions fit. For one dot on a map of 1000 by 660, the height
    // allows 600 / 0.589 = 1019 and the width 1000 / 1.0908 = 917, so 917 is used.
    zoom =
        limit_zoom(std::min(std::max(map_height - 60, 1.0) / down, map_width / across), map_width);
    centre_x = wrap_x(cx);
    centre_y = clamp_y(cy);
}

}  // namespace live_map
