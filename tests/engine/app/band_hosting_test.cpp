// The engine hosts the RTTY band scanners of the known windows: a station anywhere in a
// scanned band starts a decoder of its own, with no channel set up for it.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "engine/history/event_log.hpp"
#include "platform/child.hpp"
#include "platform/program.hpp"
#include "support/test_support.hpp"

namespace {

using testing_support::bin;

// Splits at line feeds and keeps empty lines inside the text. A last line without a line feed
// still counts, while a final line feed adds no empty entry: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// Synthesises a 14 s recording with one RTTY station, replays it through the real engine and looks
// for two things in its output: a decoder started by the band scan and the station's callsign in
// decoded text.
TEST(BandHosting, AnRttyStationInTheBandStartsItsOwnDecoder) {
    testing_support::TempDir dir;
    platform::Child::Options quiet;
    quiet.merge_errors = true;
    // 20 m whole: the capture must be wider than the band the scanner cuts out.
    auto synth = platform::run_captured(
        {bin("morlith-iq-synth"), "--out", (dir / "a.iq").string(), "--iq-rate", "500000", "--center", "14175000",
         "--start-utc", "20250101_120000", "--seconds", "14", "--noise-dbfs", "-40", "--signal",
         "mode=RTTY,dial=14079000,audio=1500,snr=20,text=RYRYRY CQ CQ DE DL1ABC DL1ABC K"},
        quiet, 120, nullptr, 1 << 20);
    // Without a recording the engine run could prove nothing, so the test ends here and shows the
    // synthesiser's output.
    ASSERT_EQ(synth.exit_code, 0) << synth.output;
    // Set before the engine starts, because a child process takes its environment at launch. State
    // and settings then go to the temporary folder.
    testing_support::ScopedEnv local{"LOCALAPPDATA", (dir / "local").string()};
    testing_support::ScopedEnv roaming{"APPDATA", (dir / "roaming").string()};
    testing_support::ScopedEnv state{"XDG_STATE_HOME", (dir / "state").string()};
    testing_support::ScopedEnv offline{"MORLITH_CALLSIGN_OFFLINE", "1"};
    platform::Child::Options options;
    options.merge_errors = true;
    auto r = platform::run_captured({bin("morlith"), "--mode", "receivers", "--iq-file", (dir / "a.iq").string(),
                                     "--iq-rate", "500000", "--start-utc", "20250101_120000", "--center-frequency",
                                     "14.175M", "--known-channels", "--signal-journal",
                                     (dir / "journal.jsonl").string()},
                                    options, 240, nullptr, 1 << 24);
    ASSERT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.output.find("RTTY band scanners: off"), std::string::npos) << r.output;
    bool started = false, copied = false;
    for (const auto& line : lines_of(r.output)) {
        auto parsed = sig::parse_sig_line(line);
        // The station sits at dial plus audio, 14.079 + 0.0015 = 14.0805 MHz. Output lines that
        // are not signal lines, or lie 2 kHz or more away, are skipped.
        if (!parsed || std::abs(parsed->mhz - 14.0805) >= 0.002) continue;
        auto note = parsed->fields.find("note");
        // A decoder start alone is not enough: the note must name the band scan, which rules out a
        // decoder started some other way.
        if (parsed->kind == "decoder-started" && note != parsed->fields.end() &&
            note->second.find("band scan") != std::string::npos)
            started = true;
        if (parsed->kind == "text" && line.find("DL1ABC") != std::string::npos) copied = true;
    }
    EXPECT_TRUE(started) << r.output;
    EXPECT_TRUE(copied) << r.output;
    // The known window's journal lines name the recording as their receiver.
    const auto journal = lines_of(testing_support::read_file(dir / "journal.jsonl"));
    // An empty journal would let the loop below pass without checking a single line.
    EXPECT_FALSE(journal.empty());
    for (const auto& line : journal) EXPECT_NE(line.find("\"receiver\":\"a.iq\""), std::string::npos) << line;
}

}  // namespace
