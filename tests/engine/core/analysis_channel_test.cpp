/*
 * Tests the text form of an analysis channel in both directions. parse_analysis_channel() turns
 * key=value fields into a channel or throws with an exact message, and
 * analysis_channel_specification() prints the channel in one fixed form that parses back to an
 * equal value. The last test covers what is done with a parsed channel: its passband, whether that
 * fits a capture, and the removal of analysis keys from a settings map.
 */
#include "engine/core/analysis_channel.hpp"

#include <gtest/gtest.h>

#include "engine/core/capture_fit_error.hpp"
#include "support/test_support.hpp"

namespace {

// Reduces a failed parse to its message so that the table below can compare plain strings. The
// qualified name calls the shared helper, not this function again.
std::string error_of(const std::string& spec) {
    return testing_support::error_of([&] { parse_analysis_channel(spec); });
}

}  // namespace

TEST(AnalysisChannelSpec, DefaultsAndCanonicalText) {
    // Only id and frequency are given, so the checks that follow show the defaults of the other
    // fields. 7.074M is read as 7,074,000 Hz.
    auto c = parse_analysis_channel("id=x,frequency=7.074M");
    EXPECT_EQ(7074000, c.frequency);
    EXPECT_EQ(3000, c.bandwidth);
    EXPECT_TRUE(c.usb);
    EXPECT_TRUE(c.selection.auto_modes);
    EXPECT_EQ("auto", c.selection.rtty);
    EXPECT_EQ("auto", c.selection.wefax);
    EXPECT_TRUE(c.selection.report);
    EXPECT_TRUE(c.enabled);
    // The printed form writes numbers in plain Hz and fills in fields the input left out. Skip,
    // pairs and olivia do not appear because they were not set.
    EXPECT_EQ("id=sig20m,frequency=14070000,modulation=USB,bandwidth=3000,modes=auto,rtty=auto,wefax=auto,report=on,"
              "enabled=true",
              analysis_channel_specification(
                  parse_analysis_channel("id=sig20m,frequency=14.070M,modulation=USB,bandwidth=3k,modes=auto")));
}

TEST(AnalysisChannelSpec, PrintedTextParsesBackEqual) {
    // Chosen to mix spellings that printing has to level out: a lower-case m for mega, "Lsb", 0
    // for false, and lists joined by plus signs.
    const char* specs[] = {
        "id=a,frequency=14.074m,modes=CW+rtty+msk144,report=off,enabled=0",
        "id=b,frequency=7.1M,modulation=Lsb,skip=rtty+cw,pairs=on",
        "id=c,frequency=14106500,bandwidth=5000,olivia=32/1000@1000+16/1000@2000,skip=rtty,rtty=45.45/170",
        "id=d,frequency=8.5M,modes=wefax,wefax=120/576",
    };
    for (const char* spec : specs) {
        auto c = parse_analysis_channel(spec);
        auto text = analysis_channel_specification(c);
        // Compares whole channels, not texts, so a set field that the printer forgot would show up
        // as a difference.
        EXPECT_EQ(c, parse_analysis_channel(text)) << text;
    }
    auto b = parse_analysis_channel("id=b,frequency=7.1M,skip=rtty+cw,pairs=on");
    auto text = analysis_channel_specification(b);
    // 22 is the length of the expected ending: 13 characters for the skip field and 9 for the
    // pairs field. The order given in skip is kept.
    EXPECT_EQ(",skip=rtty+cw,pairs=on", text.substr(text.size() - 22));
    EXPECT_EQ(std::string::npos, text.find(",olivia="));
    EXPECT_EQ(14074000, parse_analysis_channel("id=a,frequency=14.074m").frequency);
}

TEST(AnalysisChannelSpec, ListsOfModes) {
    auto c = parse_analysis_channel("id=a,frequency=7M,modes=AUTO");
    EXPECT_TRUE(c.selection.auto_modes);
    // Skip is lenient: a repeated name in other letter case is dropped and a trailing plus sign is
    // ignored. The modes list is stricter, as cw+cw is an error there.
    c = parse_analysis_channel("id=a,frequency=7M,skip=rtty+RTTY+cw+");
    EXPECT_EQ((std::vector<sig::SignalMode>{sig::SignalMode::RTTY, sig::SignalMode::CW}), c.selection.skip);
    c = parse_analysis_channel("id=a,frequency=7M,modes=msk144+vorq");
    EXPECT_EQ((std::vector<sig::SignalMode>{sig::SignalMode::MSK144, sig::SignalMode::VORQ}), c.selection.modes);
    // Naming modes explicitly switches the automatic choice off.
    EXPECT_FALSE(c.selection.auto_modes);
}

TEST(AnalysisChannelSpec, ErrorTexts) {
    const std::string unique = "Analysis channel fields must be unique key=value pairs (separate modes with '+')";
    const std::string modes =
        "Analysis modes must be auto or '+'-separated names from psk31, qpsk31, psk63, rtty, olivia, cw, wefax, sstv, "
        "vorq";
    const std::string skip =
        "Analysis skip must be '+'-separated names from psk31, qpsk31, psk63, rtty, olivia, cw, wefax, sstv, vorq";
    const std::string olivia_inside = "Analysis olivia entries are FORMAT@AUDIO_HZ inside the channel, for example 8/250@1500";
    const std::string id = "Analysis channel ID must be 1..32 letters, digits, underscores or hyphens";
    std::string nine = "id=a,frequency=7M,bandwidth=20000,olivia=";
    // Builds nine entries at 1000, 2000 ... 9000 Hz. The 20000 Hz bandwidth leaves room for them,
    // so the count is the only thing left to refuse.
    for (int i = 0; i < 9; ++i) nine += std::string(i ? "+" : "") + "8/250@" + std::to_string(1000 + 1000 * i);
    // Commas separate fields, so modes=cw,rtty leaves "rtty" as a field without "=". In the
    // passband case, LSB at 3k with 3k bandwidth would start at 0 Hz, below the 1k limit. For
    // Olivia, AUDIO_HZ is the centre: 32/1000@2600 reaches 2600 + 500 = 3100 Hz, past the default
    // 3000.
    struct Case {
        std::string spec, message;
    } cases[] = {
        {"", "Invalid analysis channel specification"},
        {"id=a,frequency=7M\r", "Invalid analysis channel specification"},
        {"id=a", "Analysis channel frequency is required"},
        {"frequency=7M", id},
        {"id=a,frequency=7M,modes=cw,rtty", unique},
        {"id=a,id=a,frequency=7M", unique},
        {"id=a,frequency=", unique},
        {",id=a,frequency=7M", unique},
        {"id=a,,frequency=7M", unique},
        {"ID=a,frequency=7M", "Unknown analysis channel field: ID"},
        {"id=a,frequency=7M,modulation=am", "Analysis modulation must be USB or LSB"},
        {"id=a,frequency=7M,report=On", "Analysis report must be true or false"},
        {"id=a,frequency=7M,pairs=yes", "Analysis pairs must be true or false"},
        {"id=a,frequency=7M,modes=cw+cw", "Analysis modes must not repeat"},
        {"id=a,frequency=7M,modes=unknown", modes},
        {"id=a,frequency=7M,modes=bpsk", modes},
        {"id=a,frequency=7M,modes=+cw", modes},
        {"id=a,frequency=7M,modes=cw++rtty", modes},
        {"id=a,frequency=7M,skip=bpsk", skip},
        {"id=a,frequency=7M,frequency=8M", unique},
        {"id=a,frequency=14.074 m", "Invalid analysis channel number"},
        {"id=a,frequency= 14.074M ", "Invalid analysis channel number"},
        {"id=a,frequency=M", "Invalid analysis channel number"},
        {"id=a,frequency=7M,bandwidth=199.9", "Analysis channel requires 200..20000 Hz bandwidth"},
        {"id=a,frequency=7M,bandwidth=20000.1", "Analysis channel requires 200..20000 Hz bandwidth"},
        {"id=a,frequency=3k,bandwidth=3k,modulation=lsb", "Analysis passband must be within 1k..2000M Hz"},
        {"id=a,frequency=7M,rtty=AUTO", "Analysis rtty must be 45.45/170, 50/170, 75/850 or auto"},
        {"id=a,frequency=7M,wefax=120", "Analysis wefax must be 120/576, 60/288, 90/576, 240/576 or auto"},
        {"id=a,frequency=7M,olivia=8/250", "Analysis olivia entries are FORMAT@AUDIO_HZ, for example 8/250@1500"},
        {"id=a,frequency=7M,olivia=@1500", "Analysis olivia entries are FORMAT@AUDIO_HZ, for example 8/250@1500"},
        {"id=a,frequency=7M,olivia=8/250@", "Missing analysis channel number"},
        {nine, "At most 8 fixed Olivia decoders per analysis channel"},
        {"id=a,frequency=7M,olivia=8/250@200", olivia_inside},
        {"id=a,frequency=7M,olivia=32/1000@2600", olivia_inside},
        {"id=a,frequency=7M,olivia=8/250x@1500", olivia_inside},
        // Variants the Olivia demodulator cannot decode are refused up front.
        {"id=a,frequency=7M,olivia=32/500@1500", olivia_inside},
        {"id=a,frequency=7M,olivia=16/250@1500", olivia_inside},
        {"id=a,frequency=7M,olivia=2/1000@1500", olivia_inside},
        {"id=a,frequency=7M,olivia=8/300@1500", olivia_inside},
    };
    for (const auto& c : cases) EXPECT_EQ(c.message, error_of(c.spec)) << c.spec;
    // The accepted neighbours of the refused inputs. Both bandwidth limits, 200 and 20000, are
    // themselves allowed, and a single trailing comma is tolerated, unlike a leading or doubled
    // one.
    EXPECT_NO_THROW(parse_analysis_channel("id=a,frequency=7M,olivia=8/250@1500"));
    EXPECT_NO_THROW(parse_analysis_channel("id=a,frequency=7M,olivia=64/500@1500"));
    EXPECT_NO_THROW(parse_analysis_channel("id=a,frequency=7M,olivia=4/125@1500"));
    EXPECT_NO_THROW(parse_analysis_channel("id=a,frequency=7M,bandwidth=200"));
    EXPECT_NO_THROW(parse_analysis_channel("id=a,frequency=7M,bandwidth=20000"));
    EXPECT_NO_THROW(parse_analysis_channel("id=a,frequency=7M,"));
}

TEST(AnalysisChannelSpec, CaptureFitAndPassband) {
    auto c = parse_analysis_channel("id=a,frequency=14.070M,bandwidth=3000");
    // A capture 200 kHz wide around 14.000 MHz ends at 14.100 MHz and holds the passband
    // 14.070..14.073 MHz. At 100 kHz it ends at 14.050 MHz, so the same channel is refused.
    EXPECT_NO_THROW(validate_analysis_capture(c, 14000000, 200000));
    EXPECT_THROW(validate_analysis_capture(c, 14000000, 100000), CaptureFitError);
    c.enabled = false;
    // A disabled channel is not checked against the capture, so even an impossible one passes.
    EXPECT_NO_THROW(validate_analysis_capture(c, 0, 1));
    auto lsb = parse_analysis_channel("id=a,frequency=7.171M,modulation=lsb");
    // LSB lies below the dial frequency: 7,171,000 - 3,000 = 7,168,000 Hz, with the default
    // bandwidth. The pair is ordered low, then high.
    EXPECT_EQ(std::make_pair(7168000.0, 7171000.0), analysis_passband(lsb));
    // The prefix is matched with its letter case: "analysis.a" is removed, "Analysis.b" stays as
    // an ordinary key.
    std::map<std::string, std::string> settings{{"analysis.a", "x"}, {"Analysis.b", "y"}};
    EXPECT_EQ(1u, without_analysis(settings).count("Analysis.b"));
    EXPECT_EQ(1u, without_analysis(settings).size());
}
