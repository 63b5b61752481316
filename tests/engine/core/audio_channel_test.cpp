/*
 * Exercises the text form of an audio channel from end to end. A specification string goes through
 * parse_audio_channel into a channel struct, and audio_channel_specification prints that struct
 * back as text which must parse to an equal channel. Rejected input is compared by its whole error
 * message, so rewording a message in the parser breaks the table here. The later tests take parsed
 * channels further: to the passband, to the fit inside a capture, and to the choice of a playback
 * device.
 */
#include "engine/core/audio_channel.hpp"

#include <gtest/gtest.h>

#include "engine/core/capture_fit_error.hpp"
#include "support/test_support.hpp"

namespace {

// Runs the parse inside a lambda because the shared helper needs something it can call and catch
// from. The parsed channel is dropped, as only the message matters to the callers.
std::string error_of(const std::string& spec) {
    return testing_support::error_of([&] { parse_audio_channel(spec); });
}

}  // namespace

TEST(AudioChannelSpec, DefaultsAndCanonicalText) {
    auto c = parse_audio_channel("id=a,frequency=7.1M");
    EXPECT_EQ(Modulation::USB, c.modulation);
    EXPECT_EQ(3000, c.bandwidth);
    EXPECT_EQ(10, c.gain);
    EXPECT_EQ(48000, c.audio_rate);
    EXPECT_TRUE(c.agc);
    EXPECT_TRUE(c.enabled);
    // The canonical text writes 7.1M out as plain hertz and spells out the defaults, although the
    // input gave only two fields. AGC is on here and does not appear in the text; nor do the sink,
    // WAV and socket fields that were not given.
    EXPECT_EQ("id=a,frequency=7100000,modulation=USB,bandwidth=3000,audio-rate=48000,audio-gain=10,enabled=true",
              audio_channel_specification(c));
}

TEST(AudioChannelSpec, PrintedTextParsesBackEqual) {
    // The inputs mix spellings that printing has to normalise: k and M suffixes, an exponent,
    // lower-case modulation names, and the optional low-cut, agc, wav, sink and socket fields.
    const char* specs[] = {
        "id=voice1,frequency=14.250M,modulation=USB,bandwidth=3k,audio-rate=48000,audio-gain=10",
        "id=x,frequency=7.0501M,modulation=lsb,low-cut=300,agc=off,wav=/tmp/x.wav,audio-gain=0.1",
        "id=am_1,frequency=1e6,modulation=AM,sink=@DEFAULT_SINK@,enabled=false",
        "id=s,frequency=100M,modulation=fm,bandwidth=200k,socket=/tmp/station/qv1.sock",
    };
    for (const char* spec : specs) {
        auto c = parse_audio_channel(spec);
        auto text = audio_channel_specification(c);
        // Struct equality shows that no field is lost in printing. The text comparison after it
        // shows that the printed form is stable, so a second round changes nothing.
        EXPECT_EQ(c, parse_audio_channel(text)) << text;
        EXPECT_EQ(text, audio_channel_specification(parse_audio_channel(text)));
    }
    // 0.1 has no exact binary value. Seventeen significant digits are enough to read back the very
    // same double, so a shorter rendering could break the equality checked above for other gains.
    EXPECT_NE(std::string::npos,
              audio_channel_specification(parse_audio_channel("id=a,frequency=7M,audio-gain=0.1"))
                  .find(",audio-gain=0.10000000000000001,"));
}

// Without a bandwidth field the modulation picks the value: 3000 for the USB default, 6000 for AM,
// 10000 for FM. A given bandwidth wins over that, as the AM case with 5000 shows.
TEST(AudioChannelSpec, BandwidthDefaultsByModulation) {
    EXPECT_EQ(6000, parse_audio_channel("id=a,frequency=7.1M,modulation=am").bandwidth);
    EXPECT_EQ(10000, parse_audio_channel("id=a,frequency=7.1M,modulation=fm").bandwidth);
    EXPECT_EQ(5000, parse_audio_channel("id=a,frequency=7.1M,modulation=am,bandwidth=5000").bandwidth);
    EXPECT_EQ(48000, parse_audio_channel("id=a,frequency=7.1M,audio-rate=48k").audio_rate);
    // One trailing comma is accepted, whereas an empty field between two others is an error in the
    // table below.
    EXPECT_NO_THROW(parse_audio_channel("id=a,frequency=7.1M,"));
    EXPECT_NO_THROW(parse_audio_channel("id=voice_1-A,frequency=7.1M"));
}

TEST(AudioChannelSpec, ErrorTexts) {
    const std::string unique = "Audio channel fields must be unique key=value pairs";
    // Shared by the bandwidth and gain cases. An output rate of 4k, though also below the 8000
    // named here, gets its own message instead.
    const std::string ranges =
        "Audio channel requires 200..20000 Hz bandwidth (FM up to 250000, broadcast FM), 0..10000 gain and "
        "8000..192000 Hz output";
    const std::string socket =
        "Audio socket must be an absolute path such as /run/user/1000/qv1.sock, without commas (no sink or WAV with it)";
    // Each row pairs an input with its full message. The 4097-byte text has no key=value pair at
    // all, yet it gets the general message, so its length is judged before its fields. The low-cut
    // row leaves 3000 - 2801 = 199 Hz, one short of the minimum. USB at 500 Hz starts below 1k,
    // and at 2000M it ends 3000 Hz above the top. In the WAV row the backslash does not escape the
    // comma, so "b" becomes a field without a value.
    struct Case {
        std::string spec, message;
    } cases[] = {
        {"", "Invalid audio channel specification"},
        {"id=a,frequency=7.1M\n", "Invalid audio channel specification"},
        {std::string(4097, 'a'), "Invalid audio channel specification"},
        {"id=a,,frequency=7.1M", unique},
        {"id=,frequency=1M", unique},
        {"id=a,id=b,frequency=1M", unique},
        {"=a,frequency=1M", unique},
        {"id=a", "Audio channel frequency is required"},
        {"id=a,frequency=", unique},
        {"id=a,frequency=3 k", "Invalid audio channel number"},
        {"id=a,frequency=k", "Invalid audio channel number"},
        {"id=a,frequency=1e400", "Invalid audio channel number"},
        {"id=a,frequency=7M,audio-rate=44100.5", "Invalid audio output rate"},
        {"id=a,frequency=7M,audio-rate=4k", "Invalid audio output rate"},
        {"id=a,frequency=7M,modulation=cw", "Audio modulation must be USB, LSB, AM or FM"},
        {"id=a,frequency=7M,agc=no", "Audio enabled must be true or false"},
        {"id=a,frequency=7M,enabled=On", "Audio enabled must be true or false"},
        {"id=a,frequency=7M,volume=3", "Unknown audio channel field: volume"},
        {"ID=a,frequency=7M", "Unknown audio channel field: ID"},
        {"id=" + std::string(33, 'a') + ",frequency=7M", "Audio channel ID must be 1..32 letters, digits, underscores or hyphens"},
        {"id=a b,frequency=7M", "Audio channel ID must be 1..32 letters, digits, underscores or hyphens"},
        {"id=a,frequency=7M,bandwidth=199", ranges},
        {"id=a,frequency=100M,modulation=am,bandwidth=200k", ranges},
        {"id=a,frequency=7M,audio-gain=10001", ranges},
        {"id=a,frequency=7M,low-cut=2801", "Audio low-cut must leave at least 200 Hz of passband"},
        {"id=a,frequency=7M,low-cut=-1", "Audio low-cut must leave at least 200 Hz of passband"},
        {"id=a,frequency=500,modulation=usb", "Audio passband must be within 1k..2000M Hz"},
        {"id=a,frequency=2000M,modulation=usb", "Audio passband must be within 1k..2000M Hz"},
        {"id=a,frequency=7M,bandwidth=20000,audio-rate=44100",
         "Audio output rate needs Nyquist/filter margin above the requested bandwidth"},
        {"id=a,frequency=7M,wav=a\\,b", unique},
        {"id=a,frequency=7M,sink=Speakers (USB)", "Unsafe audio sink name"},
        {"id=a,frequency=7M,socket=/tmp/a/../b", socket},
        {"id=a,frequency=7M,socket=relative/x.sock", socket},
        {"id=a,frequency=7M,socket=/tmp/x.sock,wav=/tmp/x.wav", socket},
        {"id=a,frequency=7M,socket=/" + std::string(100, 'a'), socket},
        {"id=a,frequency=7M,socket=/tmp/a:b", socket},
    };
    // The specification is printed on failure because the rows share messages, and the message
    // alone would not tell which row failed.
    for (const auto& c : cases) EXPECT_EQ(c.message, error_of(c.spec)) << c.spec;
    // AM needs only half its bandwidth below the margin.
    EXPECT_NO_THROW(parse_audio_channel("id=a,frequency=7M,modulation=am,bandwidth=20000,audio-rate=44100"));
    // The FM bandwidth may far exceed the output rate: 200000 Hz passes with 48000 Hz audio, while
    // 20000 Hz of USB at 44100 was refused above.
    EXPECT_NO_THROW(parse_audio_channel("id=a,frequency=100M,modulation=fm,bandwidth=200000,audio-rate=48000"));
}

// Both fields are bad, and modulation comes first in the text, yet the agc message is the one
// reported. Fields are therefore judged in key order, which keeps the message independent of how
// the user arranged them.
TEST(AudioChannelSpec, FirstFailingKeyInByteOrderDecides) {
    // "agc" sorts before "modulation".
    EXPECT_EQ("Audio enabled must be true or false", error_of("modulation=xx,agc=xx,id=a,frequency=1M"));
}

TEST(AudioChannelSpec, CaptureFit) {
    auto c = parse_audio_channel("id=a,frequency=14.070M,bandwidth=3000");
    // A rate of 200000 around 14000000 reaches up to 14100000, so the passband 14070000..14073000
    // fits. With 100000 the upper edge is 14050000 and the channel lies outside.
    EXPECT_NO_THROW(validate_audio_capture(c, 14000000, 200000));
    EXPECT_THROW(validate_audio_capture(c, 14000000, 100000), CaptureFitError);
    // A disabled channel is not held to the capture: the numbers that threw a moment ago now pass.
    c.enabled = false;
    EXPECT_NO_THROW(validate_audio_capture(c, 14000000, 100000));
    auto lsb = parse_audio_channel("id=b,frequency=7.1M,modulation=lsb,low-cut=300");
    // LSB lies below the dial: 7100000 - 3000 = 7097000 is the lower edge, and the low-cut of 300
    // pulls the upper edge down to 7099700. AM lies on both sides, so its default 6000 gives 3000
    // each way.
    EXPECT_EQ(std::make_pair(7097000.0, 7099700.0), audio_passband(lsb));
    auto am = parse_audio_channel("id=c,frequency=1M,modulation=am");
    EXPECT_EQ(std::make_pair(997000.0, 1003000.0), audio_passband(am));
}

TEST(AudioChannelSpec, SmallHelpers) {
    // Only keys with the prefix "audio.", dot included, are removed. "audiox" shares the letters
    // but must survive.
    std::map<std::string, std::string> settings{{"audio.a", "x"}, {"audiox", "y"}, {"b", "z"}};
    auto rest = without_audio(settings);
    EXPECT_EQ(2u, rest.size());
    EXPECT_EQ(0u, rest.count("audio.a"));
    AudioChannel c;
    // Three outcomes are told apart: no sink gives the caller's fallback, the name @DEFAULT_SINK@
    // gives a null pointer, and another name is returned as it stands. Code that uses the result
    // has to expect the null.
    EXPECT_STREQ("dflt", audio_playback_device(c, "dflt"));
    c.sink = "@DEFAULT_SINK@";
    EXPECT_EQ(nullptr, audio_playback_device(c, "dflt"));
    c.sink = "hw0";
    EXPECT_STREQ("hw0", audio_playback_device(c, "dflt"));
}
