// The diagnostics log stream: batches and their header, scrubbing and cutting, the queue's
// limits, the receiver's answers, tailing files, and the real upload through curl to a
// loopback https receiver.
#include "vellix/settings/diagnostic_stream.hpp"

#include <gtest/gtest.h>

#include <future>

#include <boost/json.hpp>

#include <chrono>
#include <fstream>
#include <condition_variable>
#include <mutex>

#include <unistd.h>

#include "support/loopback.hpp"
#include "support/loopback_https.hpp"
#include "support/test_support.hpp"

namespace {

namespace json = boost::json;
using namespace std::string_literals;
using diag_mode::Options;
using diag_mode::PostResult;
using diag_mode::Stream;
using testing_support::eventually;

// Feeds lines and files into diag_mode::Stream and judges it by the batches that come out.
// Receiver takes the network's place through Options::send, and quick() cuts the periods to 0.1 s.
// A batch is one JSON object to a line: a header, then the log lines. Sending happens on another
// thread, so the tests wait with eventually, and Receiver guards its lists with a mutex. The
// Upload fixture leaves send unset, so batches go out through curl.
double wall() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Stands in for the log receiver: keeps every batch and answers from a list (the last repeats).
struct Receiver {
    std::mutex mutex;
    std::vector<std::string> batches;
    std::vector<double> at;
    // Starts with one plain success that carries no token. A test that wants other answers
    // replaces the list before it starts the stream.
    std::vector<PostResult> answers{[] {
        PostResult r;
        r.ok = true;
        return r;
    }()};
    PostResult operator()(const std::string& batch) {
        std::lock_guard lock(mutex);
        batches.push_back(batch);
        at.push_back(wall());
        // With two answers, batch 1 gets the first and batches 2, 3 and later the second. The list
        // must not be empty, or the subtraction would wrap round.
        return answers[std::min(batches.size() - 1, answers.size() - 1)];
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return batches.size();
    }
    // Parses batch i into objects, the header at index 0 and the log lines from 1. An index past
    // the last batch throws instead of giving an empty list.
    std::vector<json::object> lines(std::size_t i) {
        std::lock_guard lock(mutex);
        std::vector<json::object> out;
        std::istringstream in(batches.at(i));
        for (std::string l; std::getline(in, l);) out.push_back(json::parse(l).as_object());
        return out;
    }
};

// The options refer to the receiver and do not own it. The tests declare it before the stream, so
// it is destroyed after the stream has ended.
Options quick(Receiver& receiver) {
    Options o;
    o.version = "vellix-test";
    o.platform = "linux";
    o.period = 0.1;
    o.poll_period = 0.1;
    o.send = [&receiver](const std::string& b) { return receiver(b); };
    return o;
}

// Throws when the field is absent or not a string, so a missing header field fails the test.
std::string text(const json::object& o, const char* name) { return std::string(o.at(name).as_string()); }

void append(const std::filesystem::path& p, const std::string& data) {
    // The temporary stream closes at the end of the statement, so the data is in the file before
    // the caller goes on.
    std::ofstream(p, std::ios::binary | std::ios::app) << data;
}

}  // namespace

TEST(DiagnosticStream, TextHelpers) {
    // Control characters and 0x7F are escaped, while the two bytes of the é pass through as UTF-8.
    EXPECT_EQ(diag_mode::json_string("\"\t\x01\xC3\xA9\\\x7F"), "\"\\\"\\t\\u0001\xC3\xA9\\\\\\u007f\"");
    EXPECT_EQ(diag_mode::utc_stamp(0), "1970-01-01T00:00:00Z");
    // Rounds down, not towards zero, for times before 1970.
    EXPECT_EQ(diag_mode::utc_stamp(-1), "1969-12-31T23:59:59Z");
    EXPECT_EQ(diag_mode::utc_stamp(1.9), "1970-01-01T00:00:01Z");
    // 2000 is a leap year although it divides by 100, as it also divides by 400.
    EXPECT_EQ(diag_mode::utc_stamp(951782400), "2000-02-29T00:00:00Z");
    std::string id = diag_mode::new_id(32);
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    // Two ids of 32 hex digits are 128 bits each, so an accidental match is not a practical
    // concern.
    EXPECT_NE(id, diag_mode::new_id(32));
}

TEST(DiagnosticStream, ExcludedFilesAndLines) {
    // Names count in either case, as capture.WAV and all.txt.1 show, and a suffix added by
    // rotation does not bring a file back in.
    for (const char* name : {"ALL.TXT", "all.txt.1", "Gui.log.old", "psk-spots.db", "capture.WAV", "iq-capture.raw",
                             "spotter.log", "decoder.txt", "stations.sqlite"})
        EXPECT_TRUE(diag_mode::excluded_file(std::string("/x/") + name)) << name;
    for (const char* name : {"service.log", "usb.log", "vellix.log", "setup.txt"})
        EXPECT_FALSE(diag_mode::excluded_file(std::string("/x/") + name)) << name;
    // Excluded lines stand beside near misses that must be kept: a spot count against a decoding
    // failure, SIG at the start against SIG within a sentence, a numbered listener against one
    // without a number.
    struct Case {
        const char* line;
        bool excluded;
    } cases[] = {
        {"FT8 261010_120000 14.074000 MHz: 3 spots", true},
        {"FT8 261010_120000 14.074000 MHz: decoding failed", false},
        {"WSPR 261010_120000 14.095600 MHz: 2 spots", true},
        {"SIG 14074000 -12 CQ G4ABC IO91", true},
        {"got SIG from the engine", false},
        {"period done callsigns=G4ABC,K1ABC", true},
        {"listener 12 joined from 198.51.100.4", true},
        {"listener joined from somewhere", false},
    };
    for (const auto& c : cases) EXPECT_EQ(diag_mode::excluded_line(c.line), c.excluded) << c.line;
}

TEST(DiagnosticStream, AddressesScrubbed) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"from 192.168.1.20:5555 ok", "from [redacted]:5555 ok"},
        {"peer=10.0.0.1.", "peer=[redacted]."},
        {"[2001:db8::7]:8073 and fe80::1%eth0", "[[redacted]]:8073 and [redacted]%eth0"},
        {"mapped ::ffff:192.0.2.1 done", "mapped [redacted] done"},
        {"vellix-0.28.2 at 12:30:45 in std::string, 300.1.1.1, 1.2.3", "vellix-0.28.2 at 12:30:45 in std::string, "
                                                                       "300.1.1.1, 1.2.3"},
        {"mac aa:bb:cc:dd:ee:ff", "mac aa:bb:cc:dd:ee:ff"},
    };
    for (const auto& c : cases) EXPECT_EQ(diag_mode::scrub_addresses(c.in), c.out) << c.in;
}

TEST(DiagnosticStream, ReceiverAnswersReadAsJson) {
    auto ok = diag_mode::read_answer("200", R"({"ok":true,"token":"0123456789abcdef0123456789abcdef"})");
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.token, "0123456789abcdef0123456789abcdef");
    // A token must be 32 lowercase hex digits. This one has capitals, the next is one short, and
    // both are read as no token.
    EXPECT_EQ(diag_mode::read_answer("200", R"({"ok": true, "token": "0123456789ABCDEF0123456789abcdef"})").token, "");
    EXPECT_EQ(diag_mode::read_answer("200", R"({"ok": true, "token": "0123456789abcdef0123456789abcde"})").token, "");
    auto bare = diag_mode::read_answer("200", "ok");
    // Status 200 is not enough: the body has to be JSON that says ok, or a web page from something
    // in between would count as delivery.
    EXPECT_FALSE(bare.ok);
    EXPECT_EQ(bare.error, "the log receiver answered 200");
    auto gone = diag_mode::read_answer("404", "{}");
    // A 404 without advice waits 300 seconds; a retry value in the body takes its place, as in the
    // next check.
    EXPECT_EQ(gone.retry, 300);
    EXPECT_EQ(diag_mode::read_answer("404", R"({"retry": 20})").retry, 20);
    auto big = diag_mode::read_answer("413", R"({"error": "too big"})");
    EXPECT_EQ(big.error, "too big");
    // The same batch would be too big the next time as well.
    EXPECT_FALSE(big.retryable);
    auto fresh = diag_mode::read_answer("403", R"({"new_install": true})");
    EXPECT_TRUE(fresh.new_install);
    EXPECT_EQ(fresh.retry, 1);
    // A 403 without new_install keeps the identity and may be tried again.
    auto plain = diag_mode::read_answer("403", R"({"error": "no"})");
    EXPECT_FALSE(plain.new_install);
    EXPECT_TRUE(plain.retryable);
}

TEST(DiagnosticStream, QuietSessionSendsNothingAndSwitchingOffSendsOneFinalHeader) {
    Receiver receiver;
    Stream stream(quick(receiver));
    EXPECT_FALSE(stream.on());
    // The arguments are the end time, the private values, the pairs of text to replace and a
    // function giving the opening snapshot; here there is no snapshot.
    stream.start(wall() + 3600, {}, {}, nullptr);
    EXPECT_TRUE(stream.on());
    // Four sending periods pass, so an empty batch would have shown itself.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    EXPECT_EQ(receiver.count(), 0u);
    stream.stop();
    ASSERT_TRUE(eventually([&] { return stream.status().ended == "switched off"; }));
    ASSERT_EQ(receiver.count(), 1u);
    auto lines = receiver.lines(0);
    // The header alone: with nothing logged, the final batch still goes out to tell the receiver
    // that the session ended.
    ASSERT_EQ(lines.size(), 1u);
    const auto& h = lines[0];
    std::vector<std::string> keys;
    for (const auto& kv : h) keys.emplace_back(kv.key());
    // The order counts as well, and the fields without a value are present all the same.
    EXPECT_EQ(keys, (std::vector<std::string>{"install", "session", "seq", "version", "platform", "dropped", "final",
                                              "reason", "token", "callsign", "grid", "station"}));
    EXPECT_EQ(text(h, "install"), stream.install_id());
    EXPECT_EQ(text(h, "session").size(), 16u);
    EXPECT_TRUE(h.at("final").as_bool());
    EXPECT_EQ(text(h, "reason"), "switched off");
    EXPECT_FALSE(stream.on());
}

TEST(DiagnosticStream, LinesAreScrubbedCutAndLabelled) {
    Receiver receiver;
    Stream stream(quick(receiver));
    stream.start(wall() + 3600, {"G4ABC", "IO91wm", "IO91", "relaykey123"}, {{"/home/ann", "~"}},
                 [] { return std::string("Vellix settings on Debian\r\n\nsecond g4abc line\n"); });
    // The private values are found in either case, and the longer IO91wm is replaced whole instead
    // of leaving "wm" after a match on IO91.
    stream.line("gui", "g4abc in io91wm, key RELAYKEY123, from 203.0.113.9 file /home/ann/x");
    stream.line("gui", "SIG 14074000 CQ G4ABC");  // never sent
    stream.line(std::string(70, 'L'), std::string(3999, 'a') + "\xE2\x82\xAC");  // 4002 bytes, cut in the euro sign
    // Two snapshot lines, one from "gui" and the long one. The blank snapshot line and the SIG
    // line are not counted.
    ASSERT_TRUE(eventually([&] { return stream.status().sent == 4; }));
    std::vector<json::object> snapshot, gui, other;
    for (std::size_t i = 0; i < receiver.count(); ++i) {
        auto lines = receiver.lines(i);
        // Skips the header. The lines may be spread over several batches, so they are sorted by
        // source and not by position.
        for (std::size_t k = 1; k < lines.size(); ++k) {
            std::string src = text(lines[k], "src");
            (src == "snapshot" ? snapshot : src == "gui" ? gui : other).push_back(lines[k]);
        }
    }
    ASSERT_EQ(snapshot.size(), 2u);
    // The carriage return before the line feed is removed.
    EXPECT_EQ(text(snapshot[0], "line"), "Vellix settings on Debian");
    EXPECT_EQ(text(snapshot[1], "line"), "second [redacted] line");
    ASSERT_EQ(gui.size(), 1u);
    EXPECT_EQ(text(gui[0], "line"), "[redacted] in [redacted], key [redacted], from [redacted] file ~/x");
    // The form 1970-01-01T00:00:00Z has 20 characters.
    EXPECT_EQ(text(gui[0], "t").size(), 20u);
    ASSERT_EQ(other.size(), 1u);
    // The label of 70 is cut to 64 and marked with an ellipsis.
    EXPECT_EQ(text(other[0], "src"), std::string(64, 'L') + "\xE2\x80\xA6");
    // The text is 3999 + 3 = 4002 bytes. A cut at 4000 would leave one byte of the euro sign, so
    // the cut moves back to 3999; the ellipsis is added beyond the limit.
    EXPECT_EQ(text(other[0], "line"), std::string(3999, 'a') + "\xE2\x80\xA6");
}

TEST(DiagnosticStream, BatchesKeepToTheirSizeAndTheLastIsFinal) {
    Receiver receiver;
    Options o = quick(receiver);
    o.batch_bytes = 2000;
    o.period = 3600;  // only a full batch or the end of the session sends
    Stream stream(o);
    stream.start(wall() + 3600, {}, {}, nullptr);
    for (int i = 0; i < 30; ++i) stream.line("t", "line " + std::to_string(i) + " " + std::string(80, 'x'));
    stream.line("t", std::string(3000, 'y'));  // longer than a batch: still sent, alone
    stream.stop();
    ASSERT_TRUE(eventually([&] { return !stream.status().ended.empty(); }));
    std::size_t records = 0;
    for (std::size_t i = 0; i < receiver.count(); ++i) {
        auto lines = receiver.lines(i);
        std::size_t bytes = 0;
        std::istringstream in(receiver.batches[i]);
        std::string header;
        std::getline(in, header);
        // Counts the log lines only; the 1 is the header's line feed.
        bytes = receiver.batches[i].size() - header.size() - 1;
        // More than a header and one line: a batch with a single line may exceed the limit,
        // because a line is never split over two batches.
        if (lines.size() > 2) {
            EXPECT_LE(bytes, 2000u) << i;
        }
        EXPECT_EQ(lines[0].at("seq").as_int64(), static_cast<std::int64_t>(i));
        // The final mark belongs on the last batch and on no earlier one.
        EXPECT_EQ(lines[0].at("final").as_bool(), i + 1 == receiver.count()) << i;
        records += lines.size() - 1;
    }
    // The 30 short texts alone are 2,630 bytes, so they need two batches at least, and the long
    // line travels by itself.
    EXPECT_GE(receiver.count(), 3u);
    EXPECT_EQ(records, 31u);
    EXPECT_EQ(stream.status().ended, "switched off");
}

TEST(DiagnosticStream, AFullQueueLosesItsOldestLinesAndReportsThem) {
    Receiver receiver;
    Options o = quick(receiver);
    // The 20 line texts come to 2,150 bytes, more than twice what the queue may hold.
    o.queue_bytes = 1000;
    // Neither a full batch nor the period can send anything before stop, so the queue has to
    // overflow.
    o.batch_bytes = 100000;
    o.period = 3600;
    Stream stream(o);
    stream.start(wall() + 3600, {}, {}, nullptr);
    for (int i = 0; i < 20; ++i) stream.line("t", "line " + std::to_string(i) + " " + std::string(100, 'x'));
    EXPECT_GT(stream.status().dropped, 0u);
    // Taken before stop: what is still queued then must be delivered, not added to the losses.
    std::uint64_t dropped = stream.status().dropped;
    stream.stop();
    ASSERT_TRUE(eventually([&] { return !stream.status().ended.empty(); }));
    std::uint64_t records = 0, reported = 0;
    std::string last;
    for (std::size_t i = 0; i < receiver.count(); ++i) {
        auto lines = receiver.lines(i);
        // Each header gives the losses not reported before it, so the sum over the batches has to
        // equal the total.
        reported += lines[0].at("dropped").as_int64();
        records += lines.size() - 1;
        if (lines.size() > 1) last = text(lines.back(), "line");
    }
    EXPECT_EQ(reported, dropped);
    // The newest line survives, since room is made at the old end.
    EXPECT_EQ(last.rfind("line 19 ", 0), 0u);
    // Each of the 20 lines is either delivered or counted as lost, never both or neither.
    EXPECT_EQ(records + dropped, 20u);
}

// Lines pushed out of the queue while the batch holding them is being posted were delivered:
// they are not also counted, and reported, as lost.
TEST(DiagnosticStream, LinesDeliveredWhileTheQueueOverflowsAreNotCountedLost) {
    Receiver receiver;
    Options o = quick(receiver);
    o.queue_bytes = 1000;
    o.batch_bytes = 100000;
    // The first promise tells the test that a post has begun; the second lets that post finish.
    std::promise<void> entered, release;
    auto gate = release.get_future().share();
    std::atomic<int> posts{0};
    o.send = [&](const std::string& b) {
        // Only the first post stops here. A second set_value on the same promise would throw.
        if (posts++ == 0) {
            entered.set_value();
            gate.wait();
        }
        return receiver(b);
    };
    Stream stream(o);
    stream.start(wall() + 3600, {}, {}, nullptr);
    // Five texts of 108 bytes are 540 in all, so they fit the queue of 1000 and none is lost
    // before the first post.
    for (int i = 0; i < 5; ++i) stream.line("t", "first " + std::to_string(i) + " " + std::string(100, 'x'));
    // Without this wait the lines below could overflow the queue before anything was in flight,
    // and the case would not arise.
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // The first post is under way: fill the queue well past its bound.
    for (int i = 0; i < 20; ++i) stream.line("t", "later " + std::to_string(i) + " " + std::string(100, 'x'));
    // Released before stop, so that the final batch can follow the first one.
    release.set_value();
    stream.stop();
    ASSERT_TRUE(eventually([&] { return !stream.status().ended.empty(); }));
    std::uint64_t records = 0, reported = 0;
    for (std::size_t i = 0; i < receiver.count(); ++i) {
        auto lines = receiver.lines(i);
        reported += lines[0].at("dropped").as_int64();
        records += lines.size() - 1;
    }
    EXPECT_GT(stream.status().dropped, 0u);
    EXPECT_EQ(reported, stream.status().dropped);
    // 5 + 20 = 25 lines. One that was delivered and also counted as lost would push the sum above
    // that.
    EXPECT_EQ(records + stream.status().dropped, 25u);
}

TEST(DiagnosticStream, ANewInstallationAnswerBringsANewIdentityAfterItsRetryTime) {
    Receiver receiver;
    PostResult fresh;
    fresh.error = "who are you";
    fresh.new_install = true;
    fresh.retry = 1;
    PostResult taken;
    taken.ok = true;
    taken.token = "0123456789abcdef0123456789abcdef";
    // The first batch is turned away and its repeat accepted; later ones would be accepted too.
    receiver.answers = {fresh, taken};
    Options o = quick(receiver);
    o.install_id = "00000000000000000000000000000001";
    o.token = "ffffffffffffffffffffffffffffffff";
    Stream stream(o);
    stream.start(wall() + 3600, {}, {}, nullptr);
    stream.line("t", "hello");
    // One line counts once, though it was posted twice.
    ASSERT_TRUE(eventually([&] { return stream.status().sent == 1; }));
    auto first = receiver.lines(0)[0], second = receiver.lines(1)[0];
    EXPECT_EQ(text(first, "install"), "00000000000000000000000000000001");
    EXPECT_EQ(text(first, "token"), "ffffffffffffffffffffffffffffffff");
    EXPECT_NE(text(second, "install"), text(first, "install"));
    EXPECT_NE(text(second, "session"), text(first, "session"));
    // The old token went with the old identity, and the new one comes only with the answer to this
    // batch.
    EXPECT_EQ(text(second, "token"), "");
    EXPECT_EQ(second.at("seq").as_int64(), 0);
    // The repeat must not come at once: the answer asked for a second, less a little for
    // measuring.
    EXPECT_GE(receiver.at[1] - receiver.at[0], 0.9);
    EXPECT_EQ(stream.install_id(), text(second, "install"));
    // The token from the accepted answer is kept for the batches after it.
    EXPECT_EQ(stream.token(), "0123456789abcdef0123456789abcdef");
}

TEST(DiagnosticStream, ARefusedBatchIsGivenUpAndCounted) {
    Receiver receiver;
    PostResult refused;
    refused.error = "too big";
    // Marks the answer as final for this batch: it is dropped and its line counted, where a
    // retryable failure would send it again.
    refused.retryable = false;
    PostResult taken;
    taken.ok = true;
    receiver.answers = {refused, taken};
    Stream stream(quick(receiver));
    stream.start(wall() + 3600, {}, {}, nullptr);
    stream.line("t", "one");
    // Waiting here keeps "two" out of the refused batch.
    ASSERT_TRUE(eventually([&] { return stream.status().dropped == 1; }));
    EXPECT_EQ(stream.status().error, "too big");
    stream.line("t", "two");
    ASSERT_TRUE(eventually([&] { return stream.status().sent == 1; }));
    auto lines = receiver.lines(1);
    // The refused batch used up number 0, and its number is not given out again.
    EXPECT_EQ(lines[0].at("seq").as_int64(), 1);
    EXPECT_EQ(text(lines[1], "line"), "two");
    // A delivery clears the error of the batch before it.
    EXPECT_EQ(stream.status().error, "");
}

TEST(DiagnosticStream, TheEndTimeEndsTheSession) {
    Receiver receiver;
    Stream stream(quick(receiver));
    // Half a second is all the session gets, and no line is logged, so the one batch is the
    // closing header.
    stream.start(wall() + 0.5, {}, {}, nullptr);
    ASSERT_TRUE(eventually([&] { return stream.status().ended == "time is up"; }));
    EXPECT_FALSE(stream.on());
    EXPECT_EQ(text(receiver.lines(0)[0], "reason"), "time is up");
}

TEST(DiagnosticStream, TailsFilesLikeTail) {
    testing_support::TempDir dir;
    Receiver receiver;
    Stream stream(quick(receiver));
    // An excluded name is turned down when the watch is set up, not only when the file is read.
    EXPECT_FALSE(stream.watch(dir / "ALL.TXT", "all", 1000));
    auto big = dir / "big.log", small = dir / "small.log", later = dir / "usb.log";
    std::string filler;
    for (int i = 0; filler.size() < 5000; ++i) filler += "old line " + std::to_string(i) + "\n";
    append(big, filler);
    // The s suffix gives the literal its full length; as a plain C string it would end at the NUL.
    // The last piece has no line feed yet.
    append(small, "first\r\nwith\0nul\n\nheld back"s);
    EXPECT_TRUE(stream.watch(big, "big", 100));
    EXPECT_TRUE(stream.watch(small, "small", 100000));
    // The file does not exist yet; watching it is accepted and it is picked up once it appears.
    EXPECT_TRUE(stream.watch(later, "usb", 100000));
    auto seen = [&] {
        std::vector<std::string> out;
        for (std::size_t i = 0; i < receiver.count(); ++i)
            for (const auto& l : receiver.lines(i))
                if (l.contains("src")) out.push_back(text(l, "src") + ":" + text(l, "line"));
        return out;
    };
    auto has = [&](const std::string& line) {
        auto s = seen();
        return std::find(s.begin(), s.end(), line) != s.end();
    };
    stream.start(wall() + 3600, {}, {}, nullptr);
    // The NUL is taken out and the blank line after it is not sent. The line before must have
    // arrived by then as well.
    ASSERT_TRUE(eventually([&] { return has("small:withnul"); }));
    auto first = seen();
    // The big file: only whole lines of its last 100 bytes.
    std::size_t from_big = 0;
    for (const auto& l : first)
        if (l.rfind("big:", 0) == 0) {
            ++from_big;
            EXPECT_EQ(l.rfind("big:old line ", 0), 0u) << l;
        }
    EXPECT_GT(from_big, 3u);
    EXPECT_LT(from_big, 10u);
    EXPECT_TRUE(has("small:first"));
    // Part of a line is kept until its line feed comes; sending it now would split one entry into
    // two.
    EXPECT_FALSE(has("small:held back"));
    // Finishes the piece held back above, and both parts must arrive as one line.
    append(small, " no more\n");
    append(later, "usb came\n");
    ASSERT_TRUE(eventually([&] { return has("small:held back no more") && has("usb:usb came"); }));
    // Rotated: a new, shorter file under the same name is read from its start.
    std::filesystem::rename(small, dir / "small.log.1");
    append(small, "new\n");
    ASSERT_TRUE(eventually([&] { return has("small:new"); }));
    // A line without its line feed that grows past 4000 bytes goes as it is.
    append(later, std::string(4500, 'z'));
    // All 4500 bytes are taken as one line and shown as the first 4000 with an ellipsis.
    ASSERT_TRUE(eventually([&] { return has("usb:" + std::string(4000, 'z') + "\xE2\x80\xA6"); }));
    append(later, "tail\n");
    // Arrives alone: nothing of the long run is put in front of it.
    ASSERT_TRUE(eventually([&] { return has("usb:tail"); }));
}

// The real upload: curl posts to a loopback https receiver that trusts only the test's CA.
struct Upload : ::testing::Test {
    // Comes first because the next member needs its certificate file.
    testing_support::LoopbackHttps receiver;
    testing_support::ScopedEnv trust{"CURL_CA_BUNDLE", receiver.ca_file()};
    testing_support::TempDir work;
    Options options(const std::string& endpoint) {
        Options o;
        o.endpoint = endpoint;
        o.version = "vellix-test";
        o.platform = "linux";
        // Not created here; the stream has to make the folder itself.
        o.work_folder = work / "diagnostic-mode";
        o.period = 0.1;
        o.poll_period = 0.1;
        return o;
    }
};

TEST_F(Upload, PostsNdjsonOverHttpsTakesTheTokenAndLeavesNoBatchFile) {
    receiver.answers("/support/api/logs",
                     R"([{"status": 200, "body": {"ok": true, "token": "0123456789abcdef0123456789abcdef"}}])");
    Stream stream(options(receiver.url("/support/api/logs")));
    stream.start(wall() + 3600, {"G4ABC"}, {}, nullptr);
    stream.line("gui", "hello from G4ABC at 192.0.2.44");
    // Allows 20 seconds, as a curl process has to start and complete a TLS handshake.
    ASSERT_TRUE(eventually([&] { return stream.status().sent == 1; }, std::chrono::seconds(20)));
    auto seen = receiver.requests("/support/api/logs");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].at("method").as_string(), "POST");
    EXPECT_EQ(seen[0].at("headers").as_object().at("Content-Type").as_string(), "application/x-ndjson");
    std::string body(seen[0].at("body").as_string());
    // Searches the raw body, so the scrubbing is checked on the very bytes that crossed the
    // connection.
    EXPECT_NE(body.find(R"("line":"hello from [redacted] at [redacted]")"), std::string::npos) << body;
    EXPECT_EQ(stream.token(), "0123456789abcdef0123456789abcdef");
    // Only the batch file goes; its folder stays for the next batch.
    EXPECT_FALSE(std::filesystem::exists(work / "diagnostic-mode" / "batch.ndjson"));
    EXPECT_TRUE(std::filesystem::is_directory(work / "diagnostic-mode"));
}

TEST_F(Upload, RefusalsAndFailuresAreReported) {
    receiver.answers("/logs", R"([{"status": 413, "body": {"error": "too big"}}])");
    {
        Stream stream(options(receiver.url("/logs")));
        // Called directly on a stream that was never started, so the result is that of one upload
        // without queue or retries.
        auto r = stream.post("{}\n");
        EXPECT_FALSE(r.ok);
        EXPECT_FALSE(r.retryable);
        EXPECT_EQ(r.error, "too big");
        EXPECT_FALSE(std::filesystem::exists(work / "diagnostic-mode" / "batch.ndjson"));
    }
    {
        // The port is the real receiver's, so only the scheme is wrong. The batch is refused for
        // its address before any connection is tried.
        Stream stream(options("http://127.0.0.1:" + std::to_string(receiver.port()) + "/logs"));
        auto r = stream.post("{}\n");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, "the log receiver's address does not begin with https://");
    }
    {
        // Nothing listens here.
        const int port = loopback::free_port();
        Stream stream(options("https://127.0.0.1:" + std::to_string(port) + "/logs"));
        auto r = stream.post("{}\n");
        EXPECT_FALSE(r.ok);
        // The receiver may be back later, unlike a batch that is too big.
        EXPECT_TRUE(r.retryable);
        // Curl's exit code 7 means that it could not connect.
        EXPECT_EQ(r.error.rfind("curl: (7)", 0), 0u) << r.error;
        // The message has to stay a single line.
        EXPECT_EQ(r.error.find('\n'), std::string::npos);
    }
    {
        // A receiver whose certificate no trusted authority signed.
        testing_support::ScopedEnv untrusted{"CURL_CA_BUNDLE", "/nonexistent-ca.pem"};
        // The inner setting replaces the fixture's until this block ends. The exact curl code
        // depends on its TLS library, so only the start of the message is compared.
        Stream stream(options(receiver.url("/logs")));
        auto r = stream.post("{}\n");
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error.rfind("curl: (", 0), 0u) << r.error;
    }
}

TEST_F(Upload, ClosingWhileTheReceiverIsSilentEndsCurl) {
    receiver.answers("/logs", R"([{"silent": true}])");
    auto started = std::chrono::steady_clock::now();
    {
        Stream stream(options(receiver.url("/logs")));
        stream.start(wall() + 3600, {}, {}, nullptr);
        stream.line("t", "into the void");
        // Makes sure that curl is already waiting for an answer when the stream is destroyed.
        ASSERT_TRUE(eventually([&] { return receiver.requests("/logs").size() == 1; }, std::chrono::seconds(20)));
        // Taken again as the last step of the block, so the time measured is that of the
        // destructor alone.
        started = std::chrono::steady_clock::now();
    }
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The post under way is given some time to finish before it is ended, so closing takes a few
    // seconds.
    EXPECT_GE(took, 2.5);
    EXPECT_LT(took, 25);  // well before curl's own 30-second limit
}

TEST(DiagnosticStream, StartingAgainKeepsARunningSessionAndReplacesAStoppingOne) {
    std::mutex mutex;
    std::condition_variable cv;
    bool hold = false, held = false;
    std::vector<std::string> batches;
    Options o;
    o.period = 0.1;
    o.poll_period = 0.1;
    o.send = [&](const std::string& batch) {
        std::unique_lock lock(mutex);
        batches.push_back(batch);
        if (hold) {
            held = true;
            cv.notify_all();
            // The wait gives up the mutex, so the test can still read the batches and clear hold
            // while the post is blocked.
            cv.wait(lock, [&] { return !hold; });
        }
        PostResult r;
        r.ok = true;
        return r;
    };
    // Parses only the first line of batch i, under the lock that send takes when it adds one.
    auto header = [&](std::size_t i) {
        std::lock_guard lock(mutex);
        return json::parse(batches.at(i).substr(0, batches.at(i).find('\n'))).as_object();
    };
    auto count = [&] {
        std::lock_guard lock(mutex);
        return batches.size();
    };
    Stream stream(o);
    stream.start(wall() + 3600, {}, {}, nullptr);
    stream.line("t", "one");
    ASSERT_TRUE(eventually([&] { return stream.status().sent == 1; }));
    // Started again while running: the same session with its numbering and the new end time.
    stream.start(wall() + 7200, {}, {}, nullptr);
    stream.line("t", "two");
    ASSERT_TRUE(eventually([&] { return stream.status().sent == 2; }));
    // A new session would have had another id and number 0 again.
    EXPECT_EQ(text(header(1), "session"), text(header(0), "session"));
    EXPECT_EQ(header(1).at("seq").as_int64(), 1);
    // The first end time was 3600 seconds ahead and could not pass this; only the new 7200 can.
    EXPECT_GT(stream.status().until, wall() + 3700);
    // Switched off and on again while the final batch is still out: a new session at once,
    // and the late answer to the old one changes nothing.
    {
        std::lock_guard lock(mutex);
        // Set before stop, so the next post, the final batch, is the one that blocks.
        hold = true;
    }
    stream.stop();
    {
        std::unique_lock lock(mutex);
        // The old session's last batch is now out and unanswered, which is the moment the restart
        // has to cope with.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return held; }));
    }
    stream.start(wall() + 3600, {}, {}, nullptr);
    EXPECT_TRUE(stream.on());
    // Belongs to the new session, although the old post is still blocked.
    stream.line("t", "three");
    {
        std::lock_guard lock(mutex);
        // Let go only after the restart, so the old batch is answered when its session has already
        // been replaced.
        hold = false;
    }
    cv.notify_all();
    // The count began again with the new session: it was 2 before and is 1 for "three" alone.
    ASSERT_TRUE(eventually([&] { return stream.status().sent == 1; }));
    EXPECT_TRUE(stream.on());
    // The old session's end must not be reported as the end of this one.
    EXPECT_EQ(stream.status().ended, "");
    std::size_t last = count() - 1;
    // Batches 0 and 1 carried "one" and "two", so 2 is the old session's closing batch.
    EXPECT_TRUE(header(2).at("final").as_bool());
    EXPECT_NE(text(header(last), "session"), text(header(0), "session"));
    EXPECT_EQ(header(last).at("seq").as_int64(), 0);
}
