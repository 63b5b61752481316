/*
 * Pins the fixed frequencies and the texts a user sees: the dial of each band and mode, the tuner
 * offset, comma-separated lists, DX cluster nodes, the frequency list and the usage page. The
 * tests call plain functions with literal input and share no fixture, so they can run in any
 * order. Many expectations are exact strings, and a change to a table, a message or the column
 * layout has to be made here as well.
 */
#include "engine/core/band_presets.hpp"

#include <gtest/gtest.h>

#include "engine/core/dx_clusters.hpp"
#include "engine/core/options.hpp"
#include "engine/core/texts.hpp"
#include "platform/version.hpp"
#include "support/test_support.hpp"

using testing_support::error_of;

TEST(BandPresets, DialsPerBandAndMode) {
    // A dial of 0 means that the band is known but has no preset for that mode; an unknown band is
    // an error instead. Band names are taken in either case and with or without the m, so "40m"
    // and "40M" find the same band.
    struct Case {
        const char* band;
        DigitalMode mode;
        double dial;
    } cases[] = {
        {"60", DigitalMode::JS8, 0},          {"70cm", DigitalMode::FT4, 0},
        {"40m", DigitalMode::JS8_SLOW, 7078000}, {"40M", DigitalMode::FT4, 7047500},
        {"20", DigitalMode::WSPR, 14095600},  {"2", DigitalMode::FT8, 144174000},
        {"70CM", DigitalMode::WSPR, 432300000}, {"160", DigitalMode::JS8_TURBO, 1843500},
    };
    for (const auto& c : cases) EXPECT_EQ(c.dial, band_frequency(c.band, c.mode)) << c.band;
    EXPECT_EQ("Unsupported band: 11; choose 160,80,60,40,30,20,17,15,12,10,6,2 (optional m suffix) or 70cm",
              error_of([] { band_frequency("11", DigitalMode::FT8); }));
    // An empty name gets a message of its own, since listing the valid bands after a blank would
    // not show the user what went wrong.
    EXPECT_EQ("--bands contains an empty band", error_of([] { band_frequency("", DigitalMode::FT8); }));
    // The twelve metre bands named in the message above, plus 70cm.
    EXPECT_EQ(13u, band_presets().size());
}

TEST(BandPresets, IdsLabelsAndSpans) {
    EXPECT_EQ("40", band_id("40M"));
    EXPECT_EQ("70cm", band_id("70CM"));
    // Only the whole name 70cm keeps its ending. For other text the final m is simply cut off,
    // even when what remains is no band, so band_id does not validate its input.
    EXPECT_EQ("c", band_id("cm"));
    EXPECT_EQ("40m", band_label("40"));
    EXPECT_EQ("70cm", band_label("70cm"));
    // A span runs from the lowest dial of the band to 3000 Hz above the highest. On 20m the
    // highest is the WSPR dial, and 14095600 + 3000 = 14098600. On 60m the span is a single 3000
    // Hz slot.
    EXPECT_EQ(std::make_pair(144170000.0, 144492000.0), known_band_span("2"));
    EXPECT_EQ(std::make_pair(5357000.0, 5360000.0), known_band_span("60"));
    EXPECT_EQ(std::make_pair(14074000.0, 14098600.0), known_band_span("20m"));
    EXPECT_EQ("Unsupported band: 11; choose 160,80,60,40,30,20,17,15,12,10,6,2 (optional m suffix) or 70cm",
              error_of([] { known_band_span("11"); }));
}

TEST(BandPresets, TunerFrequency) {
    // The same options object is changed step by step, so each expectation depends on the fields
    // set before it. The wideband check at the end, for one, still has LSB and 7100000.
    Options o;
    o.frequency = 500;
    // The tuner is set 8000 Hz away from the wanted frequency. At 500 it has to go up, since 500 -
    // 8000 is negative; at 1999995000 it has to go down, since adding 8000 would pass 2000 MHz.
    EXPECT_EQ(8500, receiver_rf_frequency(o));
    o.frequency = 1999995000;
    EXPECT_EQ(1999987000, receiver_rf_frequency(o));
    o.modulation = Modulation::AM;
    o.frequency = 3000;
    EXPECT_EQ(11000, receiver_rf_frequency(o));
    o.modulation = Modulation::LSB;
    o.frequency = 7100000;
    EXPECT_EQ(7092000, receiver_rf_frequency(o));
    // In wideband mode no offset is applied and the frequency comes back unchanged.
    o.wideband = true;
    EXPECT_EQ(7100000, receiver_rf_frequency(o));
}

TEST(BandPresets, ItemsAndModeNames) {
    // Empty text yields one empty item, not an empty list. Empty items between commas and after
    // the last one are kept too, while spaces, tabs and carriage returns around an item are
    // trimmed.
    EXPECT_EQ((std::vector<std::string>{""}), items(""));
    EXPECT_EQ((std::vector<std::string>{"a", "", "b", ""}), items(" a ,,\tb\r,"));
    EXPECT_EQ("", channel_mode_names({}));
    // Repeated modes are merged, and the order is neither that of the input, which starts with
    // WSPR, nor that of the frequencies, where FT4 would come first.
    EXPECT_EQ("FT8/FT4/WSPR", channel_mode_names({{14095600, DigitalMode::WSPR},
                                                  {7074000, DigitalMode::FT8},
                                                  {7047500, DigitalMode::FT4},
                                                  {14074000, DigitalMode::FT8}}));
}

TEST(DxClusters, NodeLists) {
    // "off", "none" and empty text all mean no clusters, and blanks around the word are ignored.
    EXPECT_TRUE(dxcluster::parse_nodes("off").empty());
    EXPECT_TRUE(dxcluster::parse_nodes(" none ").empty());
    EXPECT_TRUE(dxcluster::parse_nodes("").empty());
    auto two = dxcluster::parse_nodes("a.example:7300, b-2.example:23");
    ASSERT_EQ(2u, two.size());
    EXPECT_EQ("a.example", two[0].host);
    EXPECT_EQ(7300, two[0].port);
    EXPECT_EQ("b-2.example", two[1].host);
    EXPECT_EQ(23, two[1].port);
    // The built-in default goes through the same parser as user input, so an edit to it that
    // breaks the host:port form fails here.
    EXPECT_EQ(3u, dxcluster::parse_nodes(default_dx_clusters).size());
    // Ports outside 1..65535, a missing host or port, trailing letters after the digits and an
    // underscore in the host are all refused, and the message quotes the text as given.
    for (const char* bad : {"host:0", "host:65536", "host", ":23", "host:", "host:123456", "ho_st:23", "host:2x"})
        EXPECT_EQ(std::string("cannot read DX cluster \"") + bad +
                      "\"; expected host:port, for example dxc.k0xm.net:7300",
                  error_of([&] { dxcluster::parse_nodes(bad); }))
            << bad;
    std::string nine;
    for (int i = 0; i < 9; ++i) nine += std::string(i ? "," : "") + "h" + std::to_string(i) + ":7300";
    EXPECT_EQ("at most 8 DX clusters", error_of([&] { dxcluster::parse_nodes(nine); }));
    // Cutting at the last comma drops the ninth node and leaves exactly eight, the largest number
    // accepted.
    EXPECT_EQ(8u, dxcluster::parse_nodes(nine.substr(0, nine.rfind(','))).size());
}

TEST(Texts, FrequencyListRows) {
    std::string ft8 = frequency_list({DigitalMode::FT8});
    // A find result of 0 means that the text starts with this string, so the title, the column
    // heads and the first row are fixed together. Frequencies show at least three decimals and
    // more where needed: 1.840 here, 7.0475 and 1.8366 below.
    EXPECT_EQ(0u, ft8.find("Common FT8 USB dial frequencies (160m through 70cm):\nBand   Dial MHz   Notes\n"
                           "160m    1.840\n"));
    EXPECT_NE(std::string::npos, ft8.find("70cm  432.174\n6m     50.323     Intercontinental (use --frequencies "
                                          "50.323M)\n\nSelect primary channels with --bands, for example:\n"));
    std::string ft4 = frequency_list({DigitalMode::FT4});
    EXPECT_NE(std::string::npos, ft4.find("\n40m    7.0475\n"));
    // A band without a dial for the mode has no row at all, rather than a row showing zero. The
    // same holds for 60m with WSPR.
    EXPECT_EQ(std::string::npos, ft4.find("\n160m"));
    std::string wspr = frequency_list({DigitalMode::WSPR});
    EXPECT_NE(std::string::npos, wspr.find("Notes\n160m   1.8366\n80m"));
    EXPECT_EQ(std::string::npos, wspr.find("\n60m"));
    // With no modes, only the closing advice remains.
    EXPECT_TRUE(frequency_list({}).rfind("Select primary", 0) == 0);
    std::string js8 = frequency_list({DigitalMode::JS8_FAST});
    EXPECT_EQ(0u, js8.find("Common JS8-FAST USB dial frequencies"));
}

TEST(Texts, UsageLayout) {
    const std::string& text = usage();
    EXPECT_EQ(0u, text.find("SDRplay receiver and FT8/FT4/JS8/WSPR decoder\n\nUsage:\n  morlith [-f HZ] [audio options] "
                            "[receiver options]\n"));
    EXPECT_NE(std::string::npos, text.find("  morlith --list-frequencies | --list-devices | --help | --version\n"
                                           "Frequencies and rates accept k/M suffixes: 3k, 14.074M, 10M.\n"));
    // The description starts in the same column on the option's own line and on its continuation
    // line, so these two checks fail if the padding changes.
    EXPECT_NE(std::string::npos, text.find("\n  --config PATH              Read"));
    EXPECT_NE(std::string::npos, text.find("\n                             instead of"));
    // Each heading is searched with a line break on both sides. It must stand alone on its line,
    // and a mention inside a sentence does not count.
    for (const char* heading :
         {"General:", "Device selection:", "RTL-SDR:", "Live independent audio (wideband decoder/hybrid/receivers modes):",
          "Real-time signal analysis (decoder/hybrid/receivers modes):",
          "Wideband signal survey (decoder/hybrid/receivers modes):", "Graph history:", "Legacy audio mode:",
          "FT8/FT4/JS8/WSPR decoder mode:", "PSK Reporter (decoder mode):", "Capture and levels (both modes):",
          "SDRplay settings:", "RTL-SDR settings:", "Stopping:", "USB devices:",
          "IQ file replay:", "Examples:"})
        EXPECT_NE(std::string::npos, text.find(std::string("\n") + heading + "\n")) << heading;
    // The closing sentence is 51 bytes with its line break. The size is tested first because a
    // shorter text would make the subtraction wrap around and substr throw.
    EXPECT_TRUE(text.size() > 70 && text.substr(text.size() - 51) == "Morlith is normally run from the Morlith launcher.\n");
    // This build's own stop sources; nothing that names another system.
    EXPECT_NE(std::string::npos, text.find("Ctrl-C (SIGINT), SIGTERM, closing the terminal (SIGHUP), the end of a piped"));
    EXPECT_EQ(std::string::npos, text.find("Windows"));
    EXPECT_EQ(0u, version_banner().find(std::string("morlith version ") + platform::version + " - "));
    EXPECT_EQ('\n', version_banner().back());
}
