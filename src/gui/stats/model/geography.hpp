#pragma once
// Positions on the Earth and in the sky: locator centres, great-circle paths, compass
// names, and low-precision Sun and Moon positions. Times are UTC seconds since 1970.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace stats {

// (latitude, longitude) of the centre of a 4, 6 or 8 character Maidenhead locator.
std::optional<std::pair<double, double>> grid_centre(std::string_view locator);
// (distance km, initial bearing 0..360) between two locators' centres.
std::optional<std::pair<double, double>> path_between(const std::string& from,
                                                      const std::string& to);
// 16-point compass name of a bearing in degrees.
const char* compass(double bearing);
double sun_altitude(double latitude, double longitude, double time);
// (latitude, longitude) where the Sun stands in the zenith.
std::pair<double, double> subsolar(double time);
// (altitude in degrees, illuminated fraction 0..1).
std::pair<double, double> moon(double latitude, double longitude, double time);

struct SunPlace {
    double declination = 0;      // radians
    double right_ascension = 0;  // radians
    double sidereal = 0;         // degrees, not reduced
};
SunPlace sun_at(double time);

}  // namespace stats
