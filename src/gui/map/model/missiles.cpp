/*
 * Turns typed letters and a list of grid squares into great-circle flights and ages them as time
 * passes. typed() reports when targets are wanted, launch() checks the whole list before adding a
 * flight per square, and animate() marks impacts, drops old flights and expires the message. They
 * share the list of flights and one message line, where a newer text replaces the older. The time
 * is always handed in, so the caller must use one clock for all calls.
 */
#include "gui/map/model/missiles.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "gui/map/model/map_model.hpp"
#include "gui/stats/model/geography.hpp"

namespace live_map {
namespace {

constexpr double radian = M_PI / 180;

// Trims blanks at both ends, drops spaces inside and raises the case, so " jo 31" becomes "JO31".
// An entry of blanks alone comes back empty, which launch() skips.
std::string clean(std::string text) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.back())) text.pop_back();
    std::size_t first = 0;
    while (first < text.size() && blank(text[first])) ++first;
    std::string out;
    for (char c : text.substr(first))
        if (c != ' ') out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

struct Vec {
    double x, y, z;
};

Vec unit(double lat, double lon) {
    return {std::cos(lat * radian) * std::cos(lon * radian),
            std::cos(lat * radian) * std::sin(lon * radian), std::sin(lat * radian)};
}

}  // namespace

Key Missiles::typed(std::uint32_t keyval) {
    char letter = 0;
    if (keyval >= 'a' && keyval <= 'z')
        letter = static_cast<char>(keyval);
    else if (keyval >= 'A' && keyval <= 'Z')
        letter = static_cast<char>(keyval - 'A' + 'a');
    else
        return Key::ignored;
    typed_letters += letter;
    if (typed_letters.size() > 4) typed_letters.erase(0, typed_letters.size() - 4);
    // With flights on the map this letter clears them and the typed letters too; with none it is
    // just another letter in the window.
    if (letter == 'c' && !nukes.empty()) {
        nukes.clear();
        message.clear();
        typed_letters.clear();
        message_until = 0;
        return Key::used;
    }
    if (typed_letters != "nuke") return Key::ignored;
    typed_letters.clear();
    return Key::ask_targets;
}

void Missiles::say(const std::string& text, double now) {
    message = text;
    message_until = now + 5;
}

void Missiles::launch(const std::optional<std::pair<double, double>>& home,
                      const std::string& targets, double now) {
    if (!home) {
        say("Enter your grid square on the Settings tab first.", now);
        return;
    }
    std::vector<std::pair<std::string, std::pair<double, double>>> found;
    std::string bad;
    std::size_t at = 0;
    // The test is <= so that the last piece, which has no comma after it, is still read; at then
    // becomes size + 1 and ends the loop.
    while (at <= targets.size()) {
        std::size_t comma = targets.find(',', at);
        if (comma == std::string::npos) comma = targets.size();
        std::string square = clean(targets.substr(at, comma - at));
        at = comma + 1;
        if (square.empty()) continue;
        if (auto centre = stats::grid_centre(square))
            found.push_back({square, *centre});
        else
            bad = square;
    }
    // One bad square stops the whole launch, and the last bad one is named.
    if (!bad.empty()) {
        say(bad + " is not a grid square.", now);
        return;
    }
    if (found.empty()) return;
    const Vec h = unit(home->first, home->second);
    for (const auto& [name, centre] : found) {
        const Vec t = unit(centre.first, centre.second);
        // The angle between two unit vectors. Rounding can push the product just past 1, where
        // acos gives NaN, hence the clamp.
        const double a = std::acos(std::clamp(h.x * t.x + h.y * t.y + h.z * t.z, -1.0, 1.0));
        Nuke n;
        n.name = name;
        n.target_lat = centre.first;
        n.target_lon = centre.second;
        n.distance_km = 6371 * a;
        // About one segment per 50 km and at least 8: 6000 km gives 120 segments and 121 points.
        const auto segments =
            std::max<std::uint64_t>(8, static_cast<std::uint64_t>(n.distance_km / 50));
        for (std::uint64_t k = 0; k <= segments; ++k) {
            const double f = double(k) / double(segments);
            double wa = 1 - f, wb = f;
            // The weights divide by sin(a), so a target at the station itself keeps the plain
            // linear ones.
            if (a >= 1e-9) {
                wa = std::sin((1 - f) * a) / std::sin(a);
                wb = std::sin(f * a) / std::sin(a);
            }
            const Vec p{wa * h.x + wb * t.x, wa * h.y + wb * t.y, wa * h.z + wb * t.z};
            double lat = std::asin(std::clamp(p.z, -1.0, 1.0)) / radian;
            double lon = std::atan2(p.y, p.x) / radian;
            if (k > 0) lon = unwrap(lon, n.track.back().second);
            n.track.push_back({lat, lon});
        }
        n.launched = now;
        // In seconds: 6000 km takes 5 + 2 = 7.
        n.flight = n.distance_km / 1200 + 2;
        nukes.push_back(std::move(n));
    }
    if (found.size() == 1)
        say("Nuke away: " + found[0].first + ", " +
                number(static_cast<std::uint64_t>(std::llround(nukes.back().distance_km))) + " km.",
            now);
    else
        say(std::to_string(found.size()) + " nukes away.", now);
}

void Missiles::animate(double now) {
    clock = now;
    for (auto& n : nukes)
        if (n.impact == 0 && now >= n.launched + n.flight) {
            // The due time is stored, not now, so a late tick does not put off the removal.
            n.impact = n.launched + n.flight;
            say(n.name + " has been nuked!", now);
        }
    nukes.erase(
        std::remove_if(nukes.begin(), nukes.end(),
                       [&](const Nuke& n) { return n.impact != 0 && now > n.impact + 600; }),
        nukes.end());
    if (message_until != 0 && now > message_until) {
        message.clear();
        message_until = 0;
    }
}

}  // namespace live_map
