// The program's waterfall self-test under Xvfb: the gestures and the bounded history alone,
// then polling a real engine's spectrum and picturing it.
#include <gtest/gtest.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <filesystem>

#include "engine/live/control_client.hpp"
#include "live_engine.hpp"
#include "support/capture.hpp"

namespace {

using namespace testing_support;

SeparateOutput self_test(const std::filesystem::path& dir) {
    return run_separately(dir, {xvfb_run(), "-a", "-s", "-screen 0 1600x1000x24", bin("morlith-gui"),
                                "--self-test-waterfall"},
                          180);
}

TEST(WaterfallProgram, GesturesAndHistoryWithoutAnEngine) {
    TempDir dir;
    ScopedEnv socket("TELLOMAR_WATERFALL_TEST_SOCKET", std::nullopt);
    auto r = self_test(dir.path());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Waterfall gestures and bounded history passed\n") << r.err;
}

TEST(WaterfallProgram, PollsARealEngineAndPicturesItsSignals) {
    TempDir dir;
    listening_test::LiveEngine engine(dir.path(), "14175000", "FT8:14.074M", false);
    ASSERT_TRUE(eventually([&] {
        try {
            return audio_request(engine.socket(), "STATUS", 2000).rfind("OK", 0) == 0;
        } catch (...) {
            return false;
        }
    }, std::chrono::seconds(60))) << engine.output();
    std::string shot = (dir / "spectrum.png").string();
    ScopedEnv socket("TELLOMAR_WATERFALL_TEST_SOCKET", engine.socket());
    ScopedEnv untimed("MORLITH_SELF_TEST_UNTIMED", std::string("1"));
    ScopedEnv picture("TELLOMAR_GUI_SPECTRUM_SCREENSHOT", shot);
    auto r = self_test(dir.path());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "Waterfall gestures and bounded history passed\n") << r.err;
    GError* error = nullptr;
    GdkPixbuf* image = gdk_pixbuf_new_from_file(shot.c_str(), &error);
    ASSERT_NE(image, nullptr) << (error ? error->message : "");
    // The carrier at 14.252 MHz reaches the top of the colour scale (yellow to red) in the
    // waterfall rows; nothing else in the picture is drawn in those colours.
    const int width = gdk_pixbuf_get_width(image), height = gdk_pixbuf_get_height(image);
    const int stride = gdk_pixbuf_get_rowstride(image), channels = gdk_pixbuf_get_n_channels(image);
    const guchar* pixels = gdk_pixbuf_get_pixels(image);
    int bright = 0;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const guchar* p = pixels + y * stride + x * channels;
            if (p[0] > 200 && p[2] < 60) ++bright;
        }
    EXPECT_GT(bright, 0);
    g_object_unref(image);
    if (const char* keep = std::getenv("MORLITH_KEEP_SCREENSHOT"))
        std::filesystem::copy_file(shot, keep, std::filesystem::copy_options::overwrite_existing);
}

}  // namespace
