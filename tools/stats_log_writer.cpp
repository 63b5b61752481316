// A busy station's decode log in the engines' ALL.TXT format, made with a fixed seed: tens
// of thousands of stations from many countries with their grids, QSOs and CQs on eleven
// bands whose activity follows the day, FT8 with FT4, WSPR and JS8 beside it, over the seven
// days before T. The Stats tests recount such a log on their own.
//
// stats_log_writer PATH [--lines N] [--now T]: N lines (1,000,000 unless given) up to T
// (now, to the minute, unless given); prints the lines and the distinct FT8 texts.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/decode/all_txt.hpp"

namespace {

// A fixed random sequence (splitmix64): the same log on every machine and library.
struct Random {
    // The one state behind every draw. Adding, removing or moving a draw changes everything
    // generated after it.
    std::uint64_t state;
    explicit Random(std::uint64_t seed) : state(seed) {}
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Keeps the top 53 bits, which a double holds exactly, and divides by 2^53, so the result is
    // at least 0 and below 1. below() relies on that to stay under n.
    double unit() { return double(next() >> 11) / 9007199254740992.0; }
    std::size_t below(std::size_t n) { return static_cast<std::size_t>(unit() * double(n)); }
    bool chance(double p) { return unit() < p; }
};

// A box in degrees, south and west negative. A box across the date line goes on past 180, and
// maidenhead() wraps it. Weights are relative and need not add up to a round total.
struct Region {
    const char* prefixes;  // space separated
    double lat0, lat1, lon0, lon1;
    double weight;
};

// Where a busy European or North American station hears FT8 from, roughly by activity.
const Region regions[] = {
    {"K W N KD KB KC KE KF WA WB AA AB", 29, 48, -123, -70, 22},
    {"VE VA", 43, 53, -123, -63, 3},
    {"JA JH JR JE JF JG JI", 31, 43, 130, 141, 8},
    {"DL DK DJ DO DG DM", 47.5, 54.5, 6, 14.5, 9},
    {"G M 2E", 50, 58, -5, 1.5, 5},
    {"F", 43, 50, -1, 7, 3},
    {"I IZ IK IW", 38, 46, 8, 17, 4},
    {"EA EB EC", 36, 43, -8, 3, 3},
    {"SP SQ", 50, 54, 15, 23, 3},
    {"UA RA RW RN", 50, 60, 30, 50, 5},
    {"RA RU", 52, 60, 60, 90, 1.5},
    {"UR UT US", 46, 51, 24, 38, 2},
    {"PA PD", 51, 53, 4, 7, 2},
    {"SM SA", 56, 65, 12, 20, 1.5},
    {"OH OG", 60, 66, 22, 30, 1},
    {"OK OL", 49, 51, 12, 18.5, 1.5},
    {"HA HG", 46, 48.5, 16, 22.5, 1},
    {"YO", 44, 48, 21, 29, 1},
    {"LZ", 41.5, 44, 22.5, 28.5, 0.7},
    {"9A", 43, 46, 14, 19, 0.7},
    {"S5", 45.5, 46.8, 13.5, 16.5, 0.4},
    {"PY PU PP", -30, -5, -55, -35, 2.5},
    {"LU LW", -40, -25, -68, -57, 1},
    {"CE CA", -40, -20, -72, -70, 0.4},
    {"VK", -38, -20, 115, 153, 2},
    {"ZL", -46, -36, 168, 178, 0.5},
    {"ZS", -34, -25, 18, 31, 0.5},
    {"VU", 10, 28, 72, 88, 0.5},
    {"BY BG BD", 22, 40, 105, 122, 1},
    {"YB YC", -8, -2, 105, 115, 1},
    {"XE", 17, 28, -105, -97, 0.5},
    {"KP", 18, 18.5, -67, -65.5, 0.3},
    {"KH", 19, 22, -160, -155, 0.2},
    {"KL", 58, 65, -165, -140, 0.2},
    {"3D", -19, -16, 177, 183, 0.1},  // Fiji, across the date line
    {"4X 4Z", 30, 33, 34, 35.5, 0.5},
    {"HS", 13, 18, 99, 104, 0.3},
    {"5Z", -3, 1, 35, 39, 0.1},
    {"EA", 27, 29, -18, -13, 0.2},
    {"TF", 63.5, 66, -22, -14, 0.1},
    {"OX", 60, 70, -52, -45, 0.05},
    {"HL DS", 34, 38, 126, 129, 1},
    {"BV", 22, 25, 120, 122, 0.4},
    {"CT", 37, 42, -9, -7, 0.7},
    {"ON", 49.5, 51.5, 2.5, 6, 0.8},
    {"OE", 46.5, 49, 9.5, 17, 0.8},
    {"HB", 46, 47.8, 6, 10.5, 0.7},
    {"OZ", 54.5, 57.7, 8, 13, 0.6},
    {"LA", 58, 70, 5, 30, 0.6},
    {"ES YL LY", 54, 59.5, 21, 28, 0.7},
};

// The shares are separate chances and not parts of a whole: they add up to 2.76, the number of
// bands an average station works.
struct BandPlan {
    const char* name;
    double ft8, ft4, wspr, js8;  // dial MHz; 0 when none
    double day, night;           // relative activity at local noon and at night
    double share;                // of the station pool that works the band
};

// Each band needs an FT8 frequency, because line() falls back on it without a check. The other
// modes may be 0.
const BandPlan bands[] = {
    {"160m", 1.840, 0, 1.8366, 0, 0.05, 1.2, 0.08},   {"80m", 3.573, 3.575, 3.5686, 3.578, 0.4, 2.5, 0.2},
    {"60m", 5.357, 0, 5.2872, 0, 0.2, 0.5, 0.05},      {"40m", 7.074, 7.0475, 7.0386, 7.078, 2.5, 4.5, 0.45},
    {"30m", 10.136, 10.140, 10.1387, 10.130, 2.0, 1.8, 0.3}, {"20m", 14.074, 14.080, 14.0956, 14.078, 7.0, 2.0, 0.6},
    {"17m", 18.100, 18.104, 18.1046, 0, 2.5, 0.4, 0.25}, {"15m", 21.074, 21.140, 21.0946, 0, 3.0, 0.2, 0.3},
    {"12m", 24.915, 24.919, 24.9246, 0, 1.2, 0.05, 0.15}, {"10m", 28.074, 28.180, 28.1246, 28.078, 2.5, 0.05, 0.3},
    {"6m", 50.313, 50.318, 50.293, 0, 0.4, 0.02, 0.08},
};
constexpr std::size_t band_count = sizeof bands / sizeof bands[0];

struct Station {
    std::string call;
    std::string grid;
    double activity;
    std::string last_text;  // a station often sends its last message again
};

// Four-character locator: fields of 20 by 10 degrees, then squares of 2 by 1. Latitude -17.5 and
// longitude 183 wrap to 72.5 and 3, which gives AH12.
std::string maidenhead(double lat, double lon) {
    lon = std::fmod(lon + 180 + 720, 360);
    // Stops just short of 180 so that the pole stays in the last field, R.
    lat = std::clamp(lat + 90, 0.0, 179.999);
    std::string g(4, 'A');
    g[0] = static_cast<char>('A' + int(lon / 20));
    g[1] = static_cast<char>('A' + int(lat / 10));
    g[2] = static_cast<char>('0' + int(std::fmod(lon, 20) / 2));
    g[3] = static_cast<char>('0' + int(std::fmod(lat, 10)));
    return g;
}

// The constructor draws a fixed pool of stations and the bands they work. write() then spreads the
// lines over time, and line() picks a band, a station and a mode for one line and adds its record
// to the output.
class LogMaker {
public:
    explicit LogMaker(std::uint64_t seed, std::size_t stations) : random(seed) {
        double total = 0;
        for (const auto& r : regions) total += r.weight;
        std::unordered_set<std::string> taken;
        pool.reserve(stations);
        while (pool.size() < stations) {
            // Weighted choice: the weights are taken off the pick until it turns negative. With
            // weights 22 and 3 first, a pick of 23 leaves 1, then -2, and so takes the second
            // region. Starting from the first region covers a pick that rounding leaves at zero or
            // above.
            double pick = random.unit() * total;
            const Region* region = &regions[0];
            for (const auto& r : regions)
                if ((pick -= r.weight) < 0) {
                    region = &r;
                    break;
                }
            std::vector<std::string> prefixes;
            for (const char* p = region->prefixes; *p;) {
                const char* end = std::strchr(p, ' ');
                if (!end) end = p + std::strlen(p);
                prefixes.emplace_back(p, end);
                p = *end ? end + 1 : end;
            }
            std::string call = prefixes[random.below(prefixes.size())];
            call += static_cast<char>('0' + random.below(10));
            // Gives 1, 2 or 3, and the loop adds one and stops at 3: four calls in ten end in two
            // letters, the rest in three.
            const std::size_t letters = 1 + random.below(10) / 4;  // mostly two or three
            for (std::size_t i = 0; i < std::min<std::size_t>(letters + 1, 3); ++i)
                call += static_cast<char>('A' + random.below(26));
            // A call already taken is thrown away and drawn anew, so calls are unique. The regions
            // must offer well over `stations` different calls, or this loop won't end.
            if (!taken.insert(call).second) continue;
            const double lat = region->lat0 + random.unit() * (region->lat1 - region->lat0);
            const double lon = region->lon0 + random.unit() * (region->lon1 - region->lon0);
            // A few very active stations, many heard now and then.
            const double activity = std::exp(2.2 * (random.unit() + random.unit() + random.unit() - 1.5));
            // The three draws centre on 1.5, so activity centres on 1 and runs from about 0.04 to
            // 27.
            pool.push_back({call, maidenhead(lat, lon), activity, {}});
            home_lon.push_back(lon);
        }
        // Builds a running sum of activity beside the station indexes, for the weighted choice in
        // station_on(). Every band needs at least one station there; with a pool of 24000 even the
        // smallest share, 0.05, gives about 1200.
        for (std::size_t b = 0; b < band_count; ++b) {
            double sum = 0;
            for (std::size_t s = 0; s < pool.size(); ++s)
                if (random.chance(bands[b].share)) {
                    sum += pool[s].activity;
                    on_band[b].push_back(s);
                    cumulative[b].push_back(sum);
                }
        }
    }

    // Writes `lines` lines over [from, to) (CR LF line ends, as the engines append them)
    // through `sink` in pieces; returns the number of distinct FT8 message texts.
    std::size_t write(double from, double to, std::uint64_t lines, const std::function<void(const std::string&)>& sink) {
        // Counts 15 s periods since the epoch. The last one starts at least a second before `to`:
        // with `to` at 600 it is period 39, which starts at 585.
        const std::int64_t first = static_cast<std::int64_t>(std::ceil(from / 15));
        const std::int64_t last = static_cast<std::int64_t>(std::floor((to - 1) / 15));
        std::vector<double> weight;
        double total = 0;
        for (std::int64_t p = first; p <= last; ++p) {
            weight.push_back(rate(double(p) * 15));
            total += weight.back();
        }
        std::unordered_set<std::string> texts;
        std::string out;
        double cumulative_lines = 0;
        std::uint64_t written = 0;
        for (std::size_t i = 0; i < weight.size(); ++i) {
            cumulative_lines += weight[i] / total * double(lines);
            // Rounds the running total and not each period's own count, so the fractions are not
            // lost. The last period takes what remains, which makes the number of lines exact
            // whatever the rounding.
            const auto upto = i + 1 == weight.size() ? lines : static_cast<std::uint64_t>(std::llround(cumulative_lines));
            const double t = double(first + std::int64_t(i)) * 15;
            for (; written < upto; ++written) {
                line(t, out, texts);
                // Hands over pieces of about 1 MiB, so memory use doesn't grow with the length of
                // the log.
                if (out.size() > (1 << 20)) {
                    sink(out);
                    out.clear();
                }
            }
        }
        sink(out);
        return texts.size();
    }

private:
    Random random;
    std::vector<Station> pool;
    std::vector<double> home_lon;
    // Indexes into `pool`, which must keep its order once the constructor is done.
    std::vector<std::size_t> on_band[band_count];
    // Sums in the same order as `on_band`, so a position in one is valid in the other.
    std::vector<double> cumulative[band_count];

    // Band activity at time t, from the day at the longitudes most stations live at.
    static double band_rate(const BandPlan& b, double t) {
        const double hour = std::fmod(t / 3600, 24);
        // Daylight over Europe and North America: highest about 15 UTC, lowest about 03 UTC.
        const double light = 0.5 + 0.5 * std::cos((hour - 15) / 24 * 2 * M_PI);
        // Blends the two levels: 20m has 7.0 at 15 UTC, 2.0 at 03 UTC and 4.5 at 09 and 21 UTC.
        return b.night + (b.day - b.night) * light;
    }
    // Serves both as the weight of a period and as the scale for the band choice in line(), so it
    // must add up the same band_rate() values that line() takes off.
    static double rate(double t) {
        double sum = 0;
        for (const auto& b : bands) sum += band_rate(b, t);
        return sum;
    }

    // Finds the first sum above the pick. Activities 1, 3 and 0.5 give sums 1, 4 and 4.5, and a
    // pick of 2 lands on the second station, which has 3 chances in 4.5.
    std::size_t station_on(std::size_t band) {
        const auto& c = cumulative[band];
        const double pick = random.unit() * c.back();
        // The remainder brings a pick that rounds up to the full sum, and so lands past the end,
        // back to the first station.
        return on_band[band][static_cast<std::size_t>(std::upper_bound(c.begin(), c.end(), pick) - c.begin()) %
                             on_band[band].size()];
    }

    // Sign and two digits, as in -05 or +07. The clamp keeps it to three characters.
    static std::string report(int snr) {
        char text[8];
        std::snprintf(text, sizeof text, "%+03d", std::clamp(snr, -30, 30));
        return text;
    }

    void line(double t, std::string& out, std::unordered_set<std::string>& texts) {
        double pick = random.unit() * rate(t);
        std::size_t b = 0;
        // Stops at the last band, which takes whatever rounding leaves over.
        for (; b + 1 < band_count; ++b)
            if ((pick -= band_rate(bands[b], t)) < 0) break;
        const BandPlan& plan = bands[b];
        Station& s = pool[station_on(b)];
        Decode d;
        // The power above 1 pushes values towards the weak end: the range is -24 to +9, and half
        // of the lines are at -13 or below.
        d.snr = -24 + static_cast<int>(34 * std::pow(random.unit(), 1.6));
        d.dt = std::round((random.unit() * 2 - 0.4) * 10) / 10;
        d.audio_hz = 200 + static_cast<int>(random.below(2800));
        DigitalMode mode = DigitalMode::FT8;
        double dial = plan.ft8;
        // One draw splits the modes: up to 0.035 WSPR, up to 0.06 JS8, up to 0.13 FT4 and the rest
        // FT8. Where a band lacks JS8, its part goes to FT4, or to FT8 if that is missing too.
        const double kind = random.unit();
        if (kind < 0.035 && plan.wspr > 0) {
            mode = DigitalMode::WSPR;
            dial = plan.wspr;
            d.message = s.call + " " + s.grid + " " + std::to_string(23 + 10 * random.below(3) + 3 * random.below(2));
            d.drift = static_cast<int>(random.below(3)) - 1;
            // WSPR periods start on even minutes, so this line's time can be up to 105 s before
            // that of its neighbours. The log is therefore not strictly in time order.
            t = std::floor(t / 120) * 120;
        } else if (kind < 0.06 && plan.js8 > 0) {
            static const DigitalMode speeds[] = {DigitalMode::JS8, DigitalMode::JS8, DigitalMode::JS8_FAST,
                                                 DigitalMode::JS8_SLOW, DigitalMode::JS8_TURBO};
            // Plain JS8 is listed twice, so it gets two lines in five and the other speeds one
            // each.
            mode = speeds[random.below(5)];
            dial = plan.js8;
            const bool beacon = random.chance(0.5);
            d.message = beacon ? s.call + ": @HB HEARTBEAT " + s.grid : s.call + ": @ALLCALL SNR " + report(d.snr);
            d.frame = "AbCdEfGhIjKl";
            d.flags = 1;
            d.sender = s.call;
            // A heartbeat carries its grid in the text as well. Of the other messages about three
            // in ten have a grid in this field only.
            d.grid = beacon || random.chance(0.3) ? s.grid : "";
        } else {
            if (kind < 0.13 && plan.ft4 > 0) {
                mode = DigitalMode::FT4;
                dial = plan.ft4;
            }
            // FT8 and FT4 share a station's last text, so a message first sent in one can be
            // repeated in the other. Only those sent in FT8 are counted.
            d.message = ftx_text(s, b);
            if (mode == DigitalMode::FT8) texts.insert(d.message);
        }
        std::string record = all_txt_record(t, dial * 1e6, d, mode);
        // Puts the CR before the record's last character, which relies on the record ending in a
        // line feed.
        record.insert(record.size() - 1, 1, '\r');
        out += record;
    }

    std::string ftx_text(Station& s, std::size_t band) {
        // The first test also keeps a station's first message from using up a draw.
        if (!s.last_text.empty() && random.chance(0.47)) return s.last_text;
        const double kind = random.unit();
        std::string text;
        if (kind < 0.42) {
            static const char* const flavours[] = {"DX", "POTA", "NA", "EU", "JA", "SOTA"};
            text = "CQ ";
            if (random.chance(0.12)) text += std::string(flavours[random.below(6)]) + " ";
            text += s.call;
            if (!random.chance(0.04)) text += " " + s.grid;
        } else if (kind < 0.985) {
            const Station& to = pool[station_on(band)];
            // A station can't call itself, so it sends a CQ instead. This text is not kept as its
            // last one.
            if (&to == &s) return "CQ " + s.call + " " + s.grid;
            text = to.call + " " + s.call + " ";
            const double step = random.unit();
            if (step < 0.2) text += s.grid;
            else if (step < 0.45) text += report(-24 + int(random.below(34)));
            else if (step < 0.65) text += "R" + report(-24 + int(random.below(34)));
            else if (step < 0.83) text += "RR73";
            else if (step < 0.95) text += "73";
            else text += "RRR";
        } else {
            // What a decoder also prints: hashed calls, portable calls, contest exchanges, free text.
            static const char* const odd[] = {"TNX 73 GL", "<...> ", "TU; ", "CQ ", "QRZ "};
            // The branches below go by position in `odd`, so the two must change together. Entry 0
            // is complete as it stands.
            const std::size_t k = random.below(5);
            text = odd[k];
            if (k == 1) text += s.call + " " + report(d_snr());
            else if (k == 2) text += s.call + " " + pool[random.below(pool.size())].call + " R 579 0" + std::to_string(random.below(10));
            else if (k == 3) text += s.call + "/P " + s.grid;
            else if (k == 4) text += s.call + " " + s.grid;
        }
        s.last_text = text;
        return text;
    }
    int d_snr() { return -24 + static_cast<int>(random.below(30)); }
};

// Returns the distinct FT8 texts, or -1 when the file could not be written.
long long write_log(const std::string& path, double now, std::uint64_t lines) {
    // Seed and pool size are fixed here, so the stations are the same whatever the time and the
    // number of lines.
    LogMaker maker(64, 24000);
    // Binary mode keeps the CR LF ends as made; text mode on Windows would add a second CR.
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return -1;
    bool written = true;
    // The added 60 s leave room for WSPR times, which are moved back to an even minute: with `now`
    // on a whole minute none falls before the seven days.
    const std::size_t texts = maker.write(now - 7 * 86400 + 60, now, lines, [&](const std::string& piece) {
        // A short write is only noted. The maker runs on to its end, and the result is then -1.
        if (std::fwrite(piece.data(), 1, piece.size(), f) != piece.size()) written = false;
    });
    // Closing writes out what is still buffered, so a full disk may show up only here.
    if (std::fclose(f) != 0) written = false;
    return written ? static_cast<long long>(texts) : -1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string path;
    std::uint64_t lines = 1000000;
    double now = std::floor(static_cast<double>(std::time(nullptr)) / 60) * 60;
    bool usage = false;
    // An option without its value, an unknown option or a second path ends in the usage text. A
    // line count that is not a number reads as 0 and gives an empty log.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--lines" && i + 1 < argc) lines = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--now" && i + 1 < argc) now = std::atof(argv[++i]);
        else if (path.empty() && !a.empty() && a[0] != '-') path = a;
        else usage = true;
    }
    if (usage || path.empty()) {
        std::fprintf(stderr, "usage: stats_log_writer PATH [--lines N] [--now T]\n");
        return 1;
    }
    const long long texts = write_log(path, now, lines);
    if (texts < 0) {
        std::fprintf(stderr, "stats_log_writer: could not write the log to %s\n", path.c_str());
        return 1;
    }
    std::printf("%llu lines, %lld distinct FT8 texts\n", (unsigned long long)lines, texts);
    return 0;
}
