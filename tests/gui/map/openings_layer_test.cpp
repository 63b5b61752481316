// The openings' layer drawn into pixels, held against cairo drawing the same rings as paths:
// each ring filled at 11 % of its band's colour, the base levels outlined at 70 % with a
// 1.5 px round-joined line, ring after ring.
#include <cairo.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "gui/map/model/map_model.hpp"
#include "gui/map/layers/openings_layer.hpp"

using namespace live_map;

namespace {

// Width and height count the layer's own pixels, scale says how many of them make one logical
// pixel. A layer 1200 wide at scale 2 therefore shows 600 logical pixels.
struct Case {
    std::string name;
    std::vector<Opening> rings;
    int width, height;
    double scale, zoom, centre_x, centre_y;  // zoom: logical pixels per projected unit
};

OpeningsFrame frame_of(const Case& c) {
    OpeningsFrame f;
    f.width = c.width;
    f.height = c.height;
    // Layer pixels per projected unit. The first two cases both come to 190 (190 x 1 and 95 x 2),
    // so they show the same stretch of the world and differ in line width, 1.5 against 3 pixels.
    f.unit = c.zoom * c.scale;
    // The origin is the projected point at the layer's top left corner, half the layer's size away
    // from the centre.
    f.origin_x = c.centre_x - c.width / 2.0 / f.unit;
    f.origin_y = c.centre_y - c.height / 2.0 / f.unit;
    f.line_width = 1.5 * c.scale;
    const double w = c.width / c.scale;
    for (int k = -3; k <= 3; ++k) {
        // The world is 2 pi wide, so copy k covers d - pi to d + pi. It is kept if it comes within
        // 20 logical pixels of the layer. Centred on pi at zoom 120 and 1000 wide, the origin is
        // about -1.03 and the copies kept are 0 and 2 pi.
        const double d = k * 2 * M_PI;
        if ((d + M_PI - f.origin_x) * c.zoom >= -20 && (d - M_PI - f.origin_x) * c.zoom <= w + 20)
            f.copies.push_back(d);
    }
    return f;
}

// Indexed by band. by_cairo looks colours up without a check, so the cases it draws must keep to
// bands 0 to 4.
const std::vector<Rgb> colours = {{0.96, 0.42, 0.36}, {0.36, 0.78, 0.52}, {0.42, 0.55, 0.98},
                                  {0.95, 0.82, 0.30}, {0.80, 0.45, 0.90}};

// The caller owns the surface returned and has to destroy it.
cairo_surface_t* by_cairo(const Case& c, const OpeningsFrame& f) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, c.width, c.height);
    cairo_t* cr = cairo_create(s);
    // From here on coordinates and the line width are logical pixels, and cairo multiplies both by
    // the scale. The frame carries its line width already multiplied.
    cairo_scale(cr, c.scale, c.scale);
    const double zoom = c.zoom;
    for (const auto& o : c.rings) {
        const Rgb& col = colours[o.band];
        // Half-transparent paint depends on order where rings overlap, so each copy is filled and
        // outlined before the next one starts.
        for (double d : f.copies) {
            for (std::size_t i = 0; i < o.outline.size(); ++i) {
                const double x = (o.outline[i].x + d - f.origin_x) * zoom,
                             y = (o.outline[i].y - f.origin_y) * zoom;
                if (i == 0)
                    cairo_move_to(cr, x, y);
                else
                    cairo_line_to(cr, x, y);
            }
            cairo_close_path(cr);
            cairo_set_source_rgba(cr, col.r, col.g, col.b, 0.11);
            // The path is kept for the outline that may follow. Stroking clears it; a ring without
            // an outline must clear it by hand below, or the next ring would be added to the same
            // path.
            cairo_fill_preserve(cr);
            if (o.level == 0) {
                cairo_set_source_rgba(cr, col.r, col.g, col.b, 0.7);
                cairo_set_line_width(cr, 1.5);
                cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
                cairo_stroke(cr);
            } else {
                cairo_new_path(cr);
            }
        }
    }
    cairo_destroy(cr);
    // Cairo wants a flush before the pixels are read directly from memory.
    cairo_surface_flush(s);
    return s;
}

// Starts from fully transparent pixels, as cairo's new surface does, with rows exactly one width
// apart.
std::vector<std::uint32_t> by_layer(const Case& c, const OpeningsFrame& f, unsigned threads) {
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(c.width) * c.height, 0);
    draw_openings_layer(pixels.data(), c.width, f, c.rings, colours, threads);
    return pixels;
}

// The day's openings of clustered places on a few bands, as the map makes them.
std::vector<Opening> day_openings() {
    // The fixed seed gives the same dots on each run, so a failure can be repeated.
    std::mt19937 random(7);
    const float centres[][2] = {{51, 10}, {40, -90}, {-25, 135}, {35, 139}, {-15, -55}, {60, 100}};
    std::vector<Dot> dots;
    for (int i = 0; i < 3000; ++i) {
        // Six places and five bands share no factor, so every place gets dots on every band, 100
        // for each pair.
        const auto& at = centres[i % 6];
        std::normal_distribution<float> lat(at[0], 6), lon(at[1], 9);
        Dot d;
        d.lat = std::clamp(lat(random), -80.f, 80.f);
        d.lon = lon(random);
        d.spots = 1 + i % 7;
        d.band = static_cast<std::uint8_t>(i % 5);
        dots.push_back(d);
    }
    return openings(dots, 0, 3);
}

// The last point is not a repeat of the first: whoever draws the outline closes it.
Opening ring(std::uint8_t band, std::uint8_t level, std::vector<std::pair<double, double>> lat_lon) {
    Opening o;
    o.band = band;
    o.level = level;
    for (auto [lat, lon] : lat_lon) o.outline.push_back(project(lat, lon));
    return o;
}

// A circle in degrees of latitude and longitude, not in distance on the ground. It comes as a list
// of one ring, so it can be passed on as a layer's rings directly.
std::vector<Opening> circle(std::uint8_t band, double lat, double lon, double radius, int points) {
    std::vector<std::pair<double, double>> p;
    for (int i = 0; i < points; ++i) {
        const double a = 2 * M_PI * i / points;
        p.push_back({lat + radius * std::sin(a), lon + radius * std::cos(a)});
    }
    return {ring(band, 0, p)};
}

std::vector<Case> cases() {
    const std::vector<Opening> day = day_openings();
    std::vector<Opening> shapes;
    // Past the layer's left and top edges; a sliver; one smaller than a pixel; nested rings
    // of one band.
    shapes.push_back(ring(0, 0, {{84, -200}, {84, -100}, {20, -100}, {20, -200}}));
    shapes.push_back(ring(1, 0, {{-10, -20}, {-10.2, 60}, {-10.4, -20}}));
    shapes.push_back(ring(2, 0, {{5, 5}, {5.05, 5.05}, {5, 5.1}}));
    for (auto& o : circle(4, 0, 100, 20, 90)) shapes.push_back(o);
    for (auto& o : circle(4, 0, 100, 10, 60)) shapes.push_back(o);
    // The last ring added is the inner one of the two circles. At level 1 it is filled but not
    // outlined, and where both fills lie the paint adds up to 1 - 0.89 x 0.89, about 21 %.
    shapes.back().level = 1;
    return {
        {"the world's openings", day, 1200, 640, 1, 190, 0, 0},
        {"the same at twice the scale", day, 1200, 640, 2, 95, 0, 0},
        {"near, rings wider than the layer", day, 900, 500, 1, 4200, project(51, 10).x, project(51, 10).y},
        {"across the antimeridian, copies on both sides", day, 1000, 500, 1, 120, M_PI, 0.3},
        {"shapes at the layer's edges", shapes, 700, 420, 1, 130, 0, 0.2},
    };
}

}  // namespace

TEST(OpeningsLayer, DrawsWhatCairoDrawsForTheSameRings) {
    for (const Case& c : cases()) {
        ASSERT_FALSE(c.rings.empty()) << c.name;
        const OpeningsFrame f = frame_of(c);
        cairo_surface_t* reference = by_cairo(c, f);
        // One thread here; the next test ties other thread counts to this result.
        const auto ours = by_layer(c, f, 1);
        const unsigned char* ref = cairo_image_surface_get_data(reference);
        const int stride = cairo_image_surface_get_stride(reference);
        double sum = 0;
        long painted = 0, off = 0, channels = 0;
        int worst = 0;
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) {
                // The stride is in bytes, so the row is found on the byte pointer before it is
                // read as 32-bit pixels.
                const std::uint32_t a = reinterpret_cast<const std::uint32_t*>(ref + y * stride)[x];
                const std::uint32_t b = ours[static_cast<std::size_t>(y) * c.width + x];
                // A pixel counts if either picture touched it, so paint missing from one of them
                // is held against the layer as well.
                if (a != 0 || b != 0) ++painted;
                int most = 0;
                // All four bytes are compared, alpha included, and the pixel is judged by its
                // worst one.
                for (int shift = 0; shift < 32; shift += 8) {
                    const int d = std::abs(int(a >> shift & 255) - int(b >> shift & 255));
                    sum += d;
                    most = std::max(most, d);
                    ++channels;
                }
                worst = std::max(worst, most);
                if (most > 12) ++off;
            }
        // Coverage worked out two ways differs only along edges, by a few levels.
        EXPECT_GT(painted, static_cast<long>(c.width) * c.height / 50) << c.name;
        // The mean runs over blank pixels too: a 1200 x 640 layer has 3,072,000 channels, so the
        // differences may add up to 460,800.
        EXPECT_LT(sum / channels, 0.15) << c.name;
        // At most one painted pixel in 2000 may be far off, so 100,000 painted allow 50.
        // Multiplying avoids the rounding of a whole-number division.
        EXPECT_LE(off * 2000, painted) << c.name << ": " << off << " of " << painted
                                       << " pixels off by more than 12, worst " << worst;
        EXPECT_LE(worst, 32) << c.name;
        std::printf("%s: mean %.3f, %ld of %ld off by more than 12, worst %d\n", c.name.c_str(),
                    sum / channels, off, painted, worst);
        // The pixels read through ref belong to the surface, so it can go only after the last
        // comparison.
        cairo_surface_destroy(reference);
    }
}

TEST(OpeningsLayer, ThreadsShareTheStripsAndGiveTheSamePixels) {
    for (const Case& c : cases()) {
        const OpeningsFrame f = frame_of(c);
        const auto one = by_layer(c, f, 1);
        // Here equality is exact, with no tolerance: the number of threads must not show in a
        // single pixel.
        for (unsigned threads : {2u, 3u, 8u}) EXPECT_EQ(one, by_layer(c, f, threads)) << c.name << " " << threads;
    }
}

TEST(OpeningsLayer, NothingToDrawLeavesThePixelsAlone) {
    Case c{"none", {}, 300, 200, 1, 100, 0, 0};
    OpeningsFrame f = frame_of(c);
    // A pattern other than zero shows up both painting and clearing. Without the last argument,
    // the layer may do neither when no ring reaches it.
    std::vector<std::uint32_t> pixels(300 * 200, 0x11223344u);
    draw_openings_layer(pixels.data(), 300, f, {}, colours, 4);
    // A ring of a band without a colour, and one far off the layer.
    c.rings = circle(9, 0, 0, 10, 30);
    for (auto& o : circle(0, 0, 170, 1, 30)) c.rings.push_back(o);
    // Only the unshifted world is drawn. Longitude 170 is about 2.97 units, 297 pixels right of
    // the centre, while the layer ends at 150.
    f.copies = {0};
    draw_openings_layer(pixels.data(), 300, f, c.rings, colours, 4);
    for (auto p : pixels) ASSERT_EQ(p, 0x11223344u);
    // This ring lies at the layer's centre and has a colour, so only the zero width keeps it from
    // being drawn.
    f.width = 0;
    draw_openings_layer(pixels.data(), 300, f, circle(0, 0, 0, 10, 30), colours, 4);
    for (auto p : pixels) ASSERT_EQ(p, 0x11223344u);
}

TEST(OpeningsLayer, ALayerDrawnOverTheLastOnesPixelsComesOutAsANewOne) {
    const std::vector<Case> all = cases();
    for (std::size_t i = 0; i < all.size(); ++i) {
        const Case& c = all[i];
        const OpeningsFrame f = frame_of(c);
        // The pixels of another case's layer, or of nothing to draw at all.
        Case other = all[(i + 1) % all.size()];
        // Both layers must have the same size to share the buffer; the frame is then worked out
        // anew for the other case's zoom and centre.
        other.width = c.width;
        other.height = c.height;
        std::vector<std::uint32_t> pixels = by_layer(other, frame_of(other), 2);
        // The true at the end says that the buffer holds an earlier layer, whose paint must not
        // shine through. The result has to equal one drawn on blank pixels.
        draw_openings_layer(pixels.data(), c.width, f, c.rings, colours, 3, true);
        EXPECT_EQ(pixels, by_layer(c, f, 1)) << c.name;
        // With no rings at all the old layer still has to be wiped, back to zero everywhere.
        draw_openings_layer(pixels.data(), c.width, f, {}, colours, 3, true);
        EXPECT_EQ(std::count(pixels.begin(), pixels.end(), 0u), static_cast<long>(pixels.size())) << c.name;
    }
}
