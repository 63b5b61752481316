#pragma once
// The Live Map tab's state without the toolkit: the spot set, band switches, dots and
// openings of the time window, the 24 h timeline with its window, the map view (pan,
// wheel zoom, fit) and the band pills. The tab draws from it and feeds it events.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/map/model/map_model.hpp"

namespace live_map {

enum class Drag { none = 0, left_end = 1, right_end = 2, middle = 3, pan = 4 };

struct Pill {
    std::string key;  // band name; empty for ALL and Fit
    std::string label;
    double x = 0, y = 0, width = 0, height = 0;
    bool on = false;
    bool all = false;
    bool fit = false;
};

// "2 h", "1 h 30 min", "10 min".
std::string span_text(double seconds);

// A band's openings with what they were made from: a band whose dots did not change keeps
// its rings (a toggle of another band or a band switched off makes nothing anew).
struct BandRings {
    bool made = false;
    bool present = false;  // the dots hold the band
    std::uint64_t made_from = 0;
    std::shared_ptr<const std::vector<Opening>> rings;
};
// The openings of one set of dots, asked for with the rings made last.
struct OpeningsAsk {
    std::uint64_t asked = 0;
    std::vector<Dot> dots;
    double reference = 0;
    std::vector<BandRings> kept;
};
struct OpeningsMade {
    std::uint64_t asked = 0;
    std::vector<BandRings> bands;
    std::vector<Opening> openings;  // of the bands present, base levels first
};
// The ask's openings as live_map::openings makes them, each band made anew only when its
// dots or the reference differ from what its kept rings were made from, up to `threads`
// bands at once. Any thread.
OpeningsMade make_openings(const OpeningsAsk& ask, unsigned threads);

class MapView {
  public:
    stats::MapSpots spot_set;
    Places places;  // of spot_set's spots
    std::vector<bool> band_shown;
    std::vector<Dot> dots;
    std::vector<Opening> openings;
    // Counts the changes of the openings, so a drawing can tell its picture of them is stale;
    // new dots over the same openings leave it.
    std::uint64_t generation = 0;
    Histogram histogram;
    double axis_now = 0;
    double window_start = 0, window_end = 0;
    double window_length = 7200;
    bool live = true;
    double axis_left = 0, axis_right = 0, axis_top = 0, axis_bottom = 0, timeline_width = 0;
    double centre_x = 0, centre_y = 0, zoom = 0;
    double map_width = 0, map_height = 0;
    Drag drag = Drag::none;
    double press_x = 0, press_y = 0, press_start = 0, press_end = 0, press_centre_x = 0,
           press_centre_y = 0;
    std::vector<Pill> pills;
    bool pills_dirty = true;
    bool fitted = false;
    double pointer_x = -1, pointer_y = -1;
    double timeline_hover_x = -1;

    // Told when the window length or the band switches change, to keep them; and, once,
    // asked for the band names switched off last time when the first band list arrives.
    std::function<void()> remember;
    std::function<std::vector<std::string>()> bands_off;
    // The text advance of a pill label (bold Sans 12).
    std::function<double(const std::string&)> measure;
    // When set, a timeline drag step, a band switch, the minute tick (and show, when told)
    // ask here for the openings of their dots (made with make_openings) and keep the last
    // ones until they come back through take_openings.
    std::function<void(OpeningsAsk)> openings_elsewhere;
    // False, and nothing changes, for openings of dots that newer ones have replaced.
    bool take_openings(OpeningsMade made);

    // A new spot set; with openings_here false (and openings_elsewhere set) its openings
    // are asked for elsewhere, as a timeline drag step asks for them.
    void show(stats::MapSpots spots, bool openings_here = true);
    // A spot set made ready for show: its spots in time order (as the log mostly has them
    // already) and their places numbered. Any thread.
    static Places prepare(stats::MapSpots& spots);
    void show(stats::MapSpots spots, Places prepared, bool openings_here);
    // The 60 s tick of a shown tab: a live window follows the clock.
    void tick(double now);
    void regather();
    std::string status() const;
    // The spots and distinct stations of the dots, for the status line.
    std::uint64_t dot_spots = 0;
    std::uint64_t dot_sets = 0;  // counts the sets of dots made
    std::size_t dot_stations = 0;
    void count_dots();
    std::vector<std::size_t> shown_bands() const;
    std::vector<std::string> bands() const;
    std::size_t band_index(const std::string& name) const;
    bool band_on(const std::string& name) const;
    void toggle_band(const std::string& name);
    void toggle_all();
    void layout_pills(double width);
    const Pill* pill_at(double x, double y) const;
    std::vector<std::string> bands_switched_off() const;

    // Timeline.
    void timeline_geometry(double w, double h);
    double axis_x(double t) const;
    double axis_time(double x) const;
    void set_window(double start, double end, double now);
    void timeline_press(double x, double y);
    void timeline_motion(double x);
    void timeline_release();

    // Map view.
    Point to_screen(Point p, double dx, double w, double h) const;
    Point to_world(double x, double y, double w, double h) const;
    void clamp_view(double w, double h);
    // Size of the map at a draw: the first view, the automatic first fit, the limits.
    void prepare_view(double w, double h);
    // Returns the pill pressed, if any, after acting on it.
    void map_press(double x, double y, bool double_press);
    void map_motion(double x, double y);
    void map_release();
    void map_scroll(double x, double y, double steps);
    void fit();

  private:
    void first_fit();
    double openings_reference() const;
    void regather_elsewhere();
    // The dots now, the openings from elsewhere when they can be made there.
    void regather_at_once();
    // One band switched: its dots taken out, or gathered alone and put in their places.
    bool regather_band(std::size_t band);
    std::uint64_t asked = 0;  // dot sets asked for, so late openings of an older one are dropped
    std::vector<BandRings> band_rings;
    OpeningsAsk ask_now();
};

}  // namespace live_map
