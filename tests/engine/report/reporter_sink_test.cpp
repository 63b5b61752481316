// The reporter sink: which analyser events become PSK Reporter receptions, and how.
#include <gtest/gtest.h>

#include <cmath>
#include <mutex>

#include "engine/core/known_channels.hpp"
#include "engine/report/reporter.hpp"
#include "engine/report/reporter_sink.hpp"
#include "support/psk_datagram.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
// A double like the event times; the fixed clock of the client converts it to whole seconds.
constexpr double T = 1735732800;
using Counts = std::pair<std::uint64_t, std::uint64_t>;

// A client whose datagrams are read back as (sender, locator, frequency, flow start, SNR, mode).
struct Client {
    // Guards the datagrams, which the send callback may add from another thread while a test reads
    // them.
    std::mutex mutex;
    std::vector<Bytes> datagrams;
    // Declared last so that it is destroyed first. The callback it holds uses the mutex and the
    // vector, which must outlive it.
    std::shared_ptr<PskReporter> reporter;

    Client() {
        PskReportPolicy policy;
        policy.now = [] { return static_cast<long long>(T); };
        reporter = std::make_shared<PskReporter>(
            "K1ABC", "FN42",
            [this](const Bytes& d) {
                std::lock_guard lock(mutex);
                datagrams.push_back(d);
            },
            std::chrono::hours(1), nullptr, policy);
    }
    // Flushes the client and returns what was sent as text. finish has to run before the lock is
    // taken, because the callback locks the same mutex. An empty locator shows up as two spaces in
    // a row.
    std::vector<std::string> sent() {
        reporter->finish();
        std::vector<std::string> out;
        std::lock_guard lock(mutex);
        for (const Bytes& d : datagrams)
            for (const Reception& r : testing_support::psk_sender_records(d))
                out.push_back(r.sender + " " + r.locator + " " + std::to_string(r.frequency) + " " +
                              std::to_string(r.flow_start) + " " + std::to_string(r.snr) + " " + r.mode);
        return out;
    }
};

// An event that passes the sink's checks, with fractions chosen to show the conversions: the time
// T + 12.7 is cut to 1735732812, 14070150.5 Hz is rounded to 14070151 and an SNR of 12.4 becomes
// 12.
sig::SignalEvent spot(const std::string& call, sig::SignalMode mode = sig::SignalMode::CW, float conf = 0.9f) {
    sig::SignalEvent e;
    e.kind = sig::EventKind::spot;
    e.time = T + 12.7;
    e.mode = mode;
    e.rf_hz = 14070150.5;
    e.snr = 12.4;
    e.call = call;
    e.conf = conf;
    return e;
}

sig::ChannelInfo channel(const std::string& id) {
    sig::ChannelInfo info;
    info.channel = id;
    return info;
}

TEST(ReporterSink, KnownWindowsReportOnlyWhenSwitchedOnExceptVorqAndMsk144) {
    // Must hold before front() is called on the list in the next line.
    ASSERT_FALSE(sig::known_channels().empty());
    std::string window = sig::known_channels().front().id;
    ASSERT_TRUE(sig::builtin_window("band20"));
    Client client;
    sig::ReporterSink sink(client.reporter);
    // The switch is global, not a member of the sink, so the test sets it explicitly and turns it
    // off again before ending.
    sig::set_known_text_reports(false);
    sink.emit(channel(window), spot("W9XYZ"));
    sink.emit(channel("band20"), spot("W9XYZ", sig::SignalMode::RTTY));
    sink.emit(channel(window), spot("DL1AB", sig::SignalMode::VORQ));
    sink.emit(channel("band20"), spot("G4ABC", sig::SignalMode::MSK144));
    // The pair is reported, then skipped. The CW and RTTY spots are skipped, VORQ and MSK144 go
    // through in spite of the switch.
    EXPECT_EQ(sink.stats(), Counts(2, 2));
    sig::set_known_text_reports(true);
    EXPECT_TRUE(sig::known_text_reports());
    sink.emit(channel(window), spot("W9XYZ"));
    sig::set_known_text_reports(false);
    EXPECT_EQ(sink.stats(), Counts(3, 2));
    // W9XYZ appears as CW from the third attempt, so the two skipped spots did not count as
    // reports of that sender.
    EXPECT_EQ(client.sent(), (std::vector<std::string>{
                                 "DL1AB  14070151 1735732812 12 VORQ",
                                 "G4ABC  14070151 1735732812 12 MSK144",
                                 "W9XYZ  14070151 1735732812 12 CW",
                             }));
}

TEST(ReporterSink, SpotChecksAndReceptionFields) {
    Client client;
    sig::ReporterSink sink(client.reporter);
    auto skipped = [&] { return sink.stats().second; };
    auto reported = [&] { return sink.stats().first; };

    sig::SignalEvent text = spot("W9XYZ");
    text.kind = sig::EventKind::text;
    sig::SignalEvent lost = spot("W9XYZ");
    lost.kind = sig::EventKind::lost;
    sink.emit(channel("mine"), text);
    sink.emit(channel("mine"), lost);
    // Events of other kinds are ignored outright and do not even count as skipped.
    EXPECT_EQ(sink.stats(), Counts(0, 0));

    std::vector<sig::SignalEvent> refused = {
        spot("K2AAA", sig::SignalMode::CW, 0.79f), spot("K2AAB", sig::SignalMode::WEFAX),
        spot("K2AAC", sig::SignalMode::SSTV),      spot("", sig::SignalMode::CW),
        spot("K2AAD", sig::SignalMode::UNKNOWN),
    };
    // 0.5 Hz is refused although rounding would make it 1. The second value is the first that no
    // longer fits 32 bits, and NaN must not slip through the range comparisons.
    for (double rf : {0.5, 4294967296.0, std::nan("")}) {
        refused.push_back(spot("K2AAE"));
        refused.back().rf_hz = rf;
    }
    for (double t : {-1.0, 4294967296.0}) {
        refused.push_back(spot("K2AAF"));
        refused.back().time = t;
    }
    refused.push_back(spot("K2AAG"));
    refused.back().snr = INFINITY;
    for (const auto& e : refused) sink.emit(channel("mine"), e);
    EXPECT_EQ(skipped(), refused.size());
    EXPECT_EQ(reported(), 0u);

    // A confidence of exactly 0.8 is enough, while 0.79 was refused above. The SNR of 300 comes
    // out limited to 127.
    sig::SignalEvent exact = spot("K3AAA", sig::SignalMode::PSK31, 0.8f);
    exact.snr = 300;
    // The locator comes from the candidates: another call's grid is passed over, an empty one too,
    // and of the two left for K3AAA the first, FN31, wins.
    for (auto [who, grid] : {std::pair{"K9OTHER", "EN52"}, {"K3AAA", ""}, {"K3AAA", "FN31"}, {"K3AAA", "FN20"}}) {
        sig::Candidate c;
        c.call = who;
        c.grid = grid;
        exact.calls.push_back(c);
    }
    sink.emit(channel("mine"), exact);
    // QPSK31 is reported under the name PSK31. The SNR of -200 is limited to -128, and 7035000.49
    // Hz rounds down.
    sig::SignalEvent qpsk = spot("K3AAB", sig::SignalMode::QPSK31);
    qpsk.snr = -200;
    qpsk.rf_hz = 7035000.49;
    sink.emit(channel("mine"), qpsk);
    EXPECT_EQ(reported(), 2u);
    EXPECT_EQ(client.sent(), (std::vector<std::string>{
                                 "K3AAA FN31 14070151 1735732812 127 PSK31",
                                 "K3AAB  7035000 1735732812 -128 PSK31",
                             }));
}

TEST(ReporterSink, WithoutAClientEverySpotIsSkipped) {
    // A null client is allowed: spots are counted as skipped, even VORQ, which otherwise passes
    // the window check.
    sig::ReporterSink sink(nullptr);
    sink.emit(channel("mine"), spot("W9XYZ"));
    sink.emit(channel("mine"), spot("DL1AB", sig::SignalMode::VORQ));
    EXPECT_EQ(sink.stats(), Counts(0, 2));
}

}  // namespace
