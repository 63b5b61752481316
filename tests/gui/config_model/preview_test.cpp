// Plan preview lines and the channel list the Live pages get.
#include <gtest/gtest.h>

#include "gui/config_model/config_model.hpp"

namespace {

using launcher::ReceiverLaunch;
using receiver_config::ChannelKey;
using receiver_config::plan_preview;

// Checks the text people read about a plan: the capture lines and channel list from plan_preview,
// then the note on each receiver card from capture_line. Both are fed hand-made structures, so no
// planner or device takes part. The launches start as wideband decoders and the tests change
// single options to reach the other forms. The card tests pass in their own rate and span
// formatters, whose output shows in the expected text which number went through which.
ReceiverLaunch launch(const std::string& model, const std::string& serial, double centre, int rate) {
    ReceiverLaunch l;
    l.model = model;
    l.serial = serial;
    l.values = {{"mode", "decoder"}};
    l.options.frequency = centre;
    l.options.sample_rate = rate;
    l.options.wideband = true;
    return l;
}

TEST(PlanPreview, DecoderAndAudioLaunchesPrintTheirCaptureLines) {
    ReceiverLaunch decoder = launch("RSPdx", "ONE", 14100000, 2000000);
    // The usable span is nine tenths of the capture width, not of the sample rate: 1536000 * 0.9 =
    // 1382400, printed as 1.3824 MHz.
    decoder.options.capture_width = 1536000;
    ReceiverLaunch audio = launch("RSP2", "TWO", 7200000, 2000000);
    // The mode value from launch still says decoder, so the audio form of the line has to come
    // from the options.
    audio.options.wideband = false;
    audio.options.modulation = Modulation::USB;
    audio.options.audio_rate = 48000;
    audio.options.bandwidth = 2700;
    audio.options.virtual_sink = true;
    ReceiverLaunch played = audio;
    played.serial = "THREE";
    // With the virtual sink off, the second line names the output sink instead of the virtual
    // decoder input.
    played.options.virtual_sink = false;
    played.options.modulation = Modulation::LSB;
    played.options.sink = "speakers";
    ReceiverLaunch service = launch("RTL2838", "SVC", 0, 0);
    // Without values the preview cannot tell how the receiver captures, so it prints a fixed
    // notice and not the zero frequency and rate.
    service.values.clear();

    // The lines are joined by newlines with none after the last, which is why an empty plan gives
    // an empty string.
    auto preview = plan_preview({decoder, audio, played, service});
    EXPECT_EQ(preview.text,
              "RSPdx · ONE: 14.1000 MHz · 2.0000 MS/s · usable span 1.3824 MHz\n"
              "RSP2 · TWO: 7.2000 MHz · 2.0000 MS/s · USB · audio 48000 Hz · bandwidth 2700.0000 Hz\n"
              "Virtual decoder input: tellomar_rx_input\n"
              "RSP2 · THREE: 7.2000 MHz · 2.0000 MS/s · LSB · audio 48000 Hz · bandwidth 2700.0000 Hz\n"
              "Audio output sink: speakers\n"
              "RTL2838 · SVC: service capture settings unavailable");
    EXPECT_EQ(plan_preview({}).text, "");
}

TEST(PlanPreview, ChannelsSortByFrequencyThenModeKeepingDuplicatesAndAddingUnknownSources) {
    ReceiverLaunch a = launch("RSPdx", "ONE", 14100000, 2000000);
    // Given out of order on purpose. FT4 and FT8 share 14074000, so their order in the result
    // shows that the mode name breaks the tie.
    a.options.decoder_channels = {{14074000, DigitalMode::FT8}, {7074000, DigitalMode::FT8}, {14074000, DigitalMode::FT4}};
    ReceiverLaunch b = launch("RSP2", "TWO", 14100000, 2000000);
    b.values.clear();  // a receiver whose settings are unknown still counts its channels
    b.options.decoder_channels = {{14074000, DigitalMode::FT8}};
    // FT8 on 7.074000 is already in the plan of receiver a and must not appear twice, while WSPR
    // is new and is added. The repeated FT8 on 14.074000 is different: two receivers decode it, so
    // both entries stay.
    const std::vector<ChannelKey> extra{{"WSPR", "10.138700"}, {"FT8", "7.074000"}};
    auto preview = plan_preview({a, b}, extra);
    // The order is by number, not by text: as strings, "10.138700" would come before "7.074000".
    EXPECT_EQ(preview.channels, (std::vector<ChannelKey>{{"FT8", "7.074000"},
                                                         {"WSPR", "10.138700"},
                                                         {"FT4", "14.074000"},
                                                         {"FT8", "14.074000"},
                                                         {"FT8", "14.074000"}}));
    // The extra channels are sorted even when there is no launch to merge them with.
    EXPECT_EQ(plan_preview({}, extra).channels, (std::vector<ChannelKey>{{"FT8", "7.074000"}, {"WSPR", "10.138700"}}));
}

}  // namespace

namespace {

using launcher::ReceiverCapture;

// These labels take the place of the real formatters, so the expected lines do not depend on how
// the program writes units.
std::string rate(double r) { return "rate " + std::to_string(static_cast<long>(r)); }
std::string span(double s) { return "span " + std::to_string(static_cast<long>(s)); }

// A used receiver with two plain group labels and one containing blanks, the mix needed to see the
// reordering. The serial S matches the launch named half below.
ReceiverCapture capture(std::string backend) {
    ReceiverCapture c;
    c.serial = "S";
    c.backend = parse_backend(backend);
    c.rate = 2000000;
    c.width = 1800000;
    c.widest = 7200000;
    c.group_labels = {"20m", "40m + 30m", "17m"};
    c.used = true;
    return c;
}

TEST(CaptureLine, CardNotesSayWhatAReceiverCarriesOrWhyItCannot) {
    ReceiverCapture unusable = capture("sdrplay");
    unusable.problem = "busy";
    // Only the setting and the width change. The rate field stays at 2000000, so the expected line
    // still prints that rate beside a span of 1200000.
    ReceiverCapture narrow = capture("sdrplay");
    narrow.sample_rate_setting = "1200000";
    narrow.width = 1200000;
    // Keeps the fixed rate and moves the width to exactly 1500000. The warning stays but "one band
    // at a time" goes, so that remark needs a width strictly below 1.5 MHz.
    ReceiverCapture edge = narrow;
    edge.width = 1500000;
    ReceiverCapture centred = capture("rtl-sdr");
    centred.group_labels.clear();
    centred.center_setting = "14.1 MHz";
    ReceiverCapture idle = capture("sdrplay");
    idle.used = false;
    ReceiverCapture rx = capture("rx888");
    // No launch has this serial, so the ADC and decoding rates cannot be looked up and the line
    // ends after the bands.
    ReceiverCapture lost = capture("rx888");
    lost.serial = "gone";
    // The launch that the RX-888 card is matched to by serial. Its "half" setting yields the 64
    // MS/s in the text and its sample rate the decoding rate.
    launcher::ReceiverLaunch half;
    half.serial = "S";
    half.options.rx888_rate = "half";
    half.options.sample_rate = 3200000;

    struct Case {
        const char* name;
        ReceiverCapture c;
        bool explain_idle;
        const char* line;
        bool warn;
    };
    // Labels without blanks come first, separated by blanks, then the others after commas, so "40m
    // + 30m" cannot be misread as separate entries: 20m, 40m + 30m, 17m becomes "20m 17m, 40m +
    // 30m".
    const Case cases[] = {
        {"unusable", unusable, true, "Cannot be used: busy", true},
        {"plain names first, then names with blanks", capture("sdrplay"), true,
         "20m 17m, 40m + 30m · rate 2000000 · span 1800000", false},
        {"a fixed rate below 1.5 MHz", narrow, true,
         "20m 17m, 40m + 30m · rate 2000000 captures only span 1200000, one band at a time (Automatic: span 7200000)", true},
        {"a fixed rate of exactly 1.5 MHz", edge, true,
         "20m 17m, 40m + 30m · rate 2000000 captures only span 1500000 (Automatic: span 7200000)", true},
        {"a fixed centre and nothing carried", centred, true, "Capture center fixed at 14.1 MHz", true},
        {"idle, band choices fine", idle, true, "Not needed for the ticked bands", false},
        {"idle, band choices report a problem", idle, false, "", false},
        {"an RX-888 at half rate", rx, true, "20m 17m, 40m + 30m · ADC 64 MS/s, decoding rate 3200000", false},
        {"an RX-888 missing from the plan", lost, true, "20m 17m, 40m + 30m", false},
    };
    for (const auto& c : cases) {
        // Starts as the opposite of the expected value, so a path through capture_line that
        // forgets to set the flag fails the row.
        bool warn = !c.warn;
        EXPECT_EQ(receiver_config::capture_line(c.c, {half}, c.explain_idle, warn, rate, span), c.line) << c.name;
        EXPECT_EQ(warn, c.warn) << c.name;
    }
}

}  // namespace
