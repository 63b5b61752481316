/*
 * Computes locator centres, great-circle paths and approximate Sun and Moon places with plain
 * trigonometry. path_between() builds on grid_centre(), while sun_altitude() and subsolar() both
 * start from sun_at(); moon() works out the Sun's longitude again for its phase. Angles come in
 * and go out in degrees, except the two radian fields of SunPlace. No state is kept between calls.
 */
#include "gui/stats/model/geography.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace stats {
namespace {

constexpr double deg = M_PI / 180.0;

double sin_deg(double a) {
    return std::sin(a * deg);
}

// Rounding can carry a sine a hair past 1 at the zenith.
double asin_clamped(double x) {
    return std::asin(std::clamp(x, -1.0, 1.0));
}

}  // namespace

std::optional<std::pair<double, double>> grid_centre(std::string_view locator) {
    if (locator.size() != 4 && locator.size() != 6 && locator.size() != 8) return std::nullopt;
    char upper[8];
    for (std::size_t i = 0; i < locator.size(); ++i)
        upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(locator[i])));
    const std::string_view g(upper, locator.size());
    auto in = [](char c, char lo, char hi) { return c >= lo && c <= hi; };
    if (!in(g[0], 'A', 'R') || !in(g[1], 'A', 'R') || !in(g[2], '0', '9') || !in(g[3], '0', '9'))
        return std::nullopt;
    // RR73 has the shape of a locator, but in FT8 and FT4 messages it is a sign-off. Only the
    // four-character form is refused.
    if (g == "RR73") return std::nullopt;
    if (g.size() >= 6 && (!in(g[4], 'A', 'X') || !in(g[5], 'A', 'X'))) return std::nullopt;
    if (g.size() == 8 && (!in(g[6], '0', '9') || !in(g[7], '0', '9'))) return std::nullopt;
    // South-west corner of the square. For JO62, J is 9 and O is 14: latitude 140 - 90 + 2 = 52,
    // longitude 180 - 180 + 12 = 12, and the four-character centre is 52.5, 13.
    double lat = (g[1] - 'A') * 10 - 90 + (g[3] - '0');
    double lon = (g[0] - 'A') * 20 - 180 + (g[2] - '0') * 2;
    if (g.size() == 4) return std::pair{lat + 0.5, lon + 1.0};
    // The fifth character moves longitude and the sixth latitude. A subsquare is 1/24 degree high
    // and 1/12 wide, so its centre lies 1/48 and 1/24 further on.
    lat += (g[5] - 'A') / 24.0;
    lon += (g[4] - 'A') / 12.0;
    if (g.size() == 6) return std::pair{lat + 1.0 / 48, lon + 1.0 / 24};
    // The last pair splits the subsquare into tenths, 1/240 by 1/120 degree, and adds half of one
    // to reach the centre.
    lat += (g[7] - '0') / 240.0 + 1.0 / 480;
    lon += (g[6] - '0') / 120.0 + 1.0 / 240;
    return std::pair{lat, lon};
}

std::optional<std::pair<double, double>> path_between(const std::string& from,
                                                      const std::string& to) {
    auto a = grid_centre(from);
    auto b = grid_centre(to);
    if (!a || !b) return std::nullopt;
    double p1 = a->first * deg, p2 = b->first * deg;
    double dp = p2 - p1, dl = (b->second - a->second) * deg;
    // Haversine formula, which stays accurate for nearby points.
    double h =
        std::pow(std::sin(dp / 2), 2) + std::cos(p1) * std::cos(p2) * std::pow(std::sin(dl / 2), 2);
    // 12742 km is twice the Earth's mean radius. The min keeps rounding near antipodal points from
    // giving asin an argument above 1, which would return NaN.
    double km = 12742.0 * std::asin(std::min(std::sqrt(h), 1.0));
    double bearing =
        std::atan2(std::sin(dl) * std::cos(p2),
                   std::cos(p1) * std::sin(p2) - std::sin(p1) * std::cos(p2) * std::cos(dl)) /
        deg;
    // atan2 gives -180 to 180. A tiny negative bearing plus 360 can round to exactly 360, which
    // the second test turns into 0.
    if (bearing < 0) bearing += 360;
    if (bearing >= 360) bearing -= 360;
    return std::pair{km, bearing};
}

const char* compass(double bearing) {
    static const char* const names[16] = {"N", "NNE", "NE", "ENE", "E", "ESE", "SE", "SSE",
                                          "S", "SSW", "SW", "WSW", "W", "WNW", "NW", "NNW"};
    // Half a sector is added so that each name is centred on its direction: 350 becomes 721.25,
    // then 1.25 after fmod, which is index 0, N.
    long i = static_cast<long>(std::floor(std::fmod(bearing + 11.25 + 360, 360) / 22.5)) % 16;
    if (i < 0) i += 16;
    return names[i];
}

SunPlace sun_at(double time) {
    // Days since noon on 1 January 2000, which is 10957.5 days after the start of 1970.
    double d = time / 86400 - 10957.5;
    double L = std::fmod(280.46 + 0.9856474 * d, 360);
    double g = 357.528 + 0.9856003 * d;
    // Ecliptic longitude: the mean longitude L corrected for the orbit's eccentricity through the
    // mean anomaly g.
    double lambda = (L + 1.915 * sin_deg(g) + 0.02 * sin_deg(2 * g)) * deg;
    double eps = (23.439 - 0.0000004 * d) * deg;
    SunPlace s;
    s.declination = std::asin(std::sin(eps) * std::sin(lambda));
    s.right_ascension = std::atan2(std::cos(eps) * std::sin(lambda), std::cos(lambda));
    // Grows by slightly more than a full turn a day. Callers take a cosine of it or reduce it
    // themselves.
    s.sidereal = 280.46061837 + 360.98564736629 * d;
    return s;
}

double sun_altitude(double latitude, double longitude, double time) {
    SunPlace s = sun_at(time);
    double phi = latitude * deg;
    // Local hour angle of the Sun. Only its cosine is used, so whole turns do no harm.
    double H = (longitude + s.sidereal) * deg - s.right_ascension;
    return asin_clamped(std::sin(phi) * std::sin(s.declination) +
                        std::cos(phi) * std::cos(s.declination) * std::cos(H)) /
           deg;
}

std::pair<double, double> subsolar(double time) {
    SunPlace s = sun_at(time);
    // The longitude where the hour angle is zero. fmod keeps the sign and leaves -360 to 360, so
    // -300 becomes 60 and 300 becomes -60.
    double lon = std::fmod(s.right_ascension / deg - s.sidereal, 360);
    for (int i = 0; i < 2 && lon < -180; ++i) lon += 360;
    if (lon > 180) lon -= 360;
    return {s.declination / deg, lon};
}

std::pair<double, double> moon(double latitude, double longitude, double time) {
    double d = time / 86400 - 10957.5;
    // Julian centuries of 36525 days, the unit of the rates in the series below.
    double T = d / 36525;
    double lm = 218.32 + 481267.883 * T + 6.29 * sin_deg(134.9 + 477198.85 * T) -
                1.27 * sin_deg(259.2 - 413335.38 * T) + 0.66 * sin_deg(235.7 + 890534.23 * T) +
                0.21 * sin_deg(269.9 + 954397.7 * T) - 0.19 * sin_deg(357.5 + 35999.05 * T) -
                0.11 * sin_deg(186.6 + 966404.05 * T);
    double beta = 5.13 * sin_deg(93.3 + 483202.03 * T) + 0.28 * sin_deg(228.2 + 960400.87 * T) -
                  0.28 * sin_deg(318.3 + 6003.18 * T) - 0.17 * sin_deg(217.6 - 407332.2 * T);
    double l = lm * deg, b = beta * deg;
    // Turns ecliptic into equatorial coordinates; 0.9175 and 0.3978 are the cosine and sine of the
    // Earth's axial tilt, here taken as fixed.
    double alpha = std::atan2(0.9175 * std::cos(b) * std::sin(l) - 0.3978 * std::sin(b),
                              std::cos(b) * std::cos(l));
    double delta = std::asin(0.3978 * std::cos(b) * std::sin(l) + 0.9175 * std::sin(b));
    double phi = latitude * deg;
    double H = (280.46061837 + 360.98564736629 * d + longitude) * deg - alpha;
    double alt = asin_clamped(std::sin(phi) * std::sin(delta) +
                              std::cos(phi) * std::cos(delta) * std::cos(H)) /
                 deg;
    double g = 357.528 + 0.9856003 * d;
    double ls = 280.46 + 0.9856474 * d + 1.915 * sin_deg(g) + 0.02 * sin_deg(2 * g);
    // Uses the angle between Moon and Sun: 0 when they share a longitude and the latitude is zero,
    // 1 when they stand opposite.
    double lit = (1 - std::cos(b) * std::cos((lm - ls) * deg)) / 2;
    return {alt, lit};
}

}  // namespace stats
