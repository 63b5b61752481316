#pragma once
// The Live Map's hidden game: the typed word that asks for targets, great-circle tracks
// from the station to grid squares, flight and impact times, and the map's message line.
// No toolkit: the tab shows the dialog, runs the timer and draws.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace live_map {

struct Nuke {
    std::string name;  // the target square, upper case, no spaces
    double target_lat = 0, target_lon = 0;
    double distance_km = 0;
    double launched = 0, flight = 0, impact = 0;  // seconds since 1970; impact 0 while flying
    // (latitude, longitude) in degrees; longitudes run on past +-180 instead of jumping.
    std::vector<std::pair<double, double>> track;
};

// What a key did.
enum class Key { ignored, used, ask_targets };

class Missiles {
  public:
    std::string typed_letters;
    std::vector<Nuke> nukes;
    std::string message;
    double message_until = 0;
    double clock = 0;  // the time of the last animate

    // A key value while the map is shown: the last four letters; c clears the map, the
    // word "nuke" asks for targets.
    Key typed(std::uint32_t keyval);
    // Launches at the comma-separated squares, or says why not.
    void launch(const std::optional<std::pair<double, double>>& home, const std::string& targets,
                double now);
    // Impacts, removal ten minutes after impact, the message's expiry.
    void animate(double now);
    void say(const std::string& text, double now);
    // Whether the animation timer still has work at that time.
    bool running(double now) const { return !nukes.empty() || now <= message_until; }
};

}  // namespace live_map
