/*
 * Drives a CallsignCheck gate through getting its reference files and seeding its database, with
 * servers on loopback in place of the public ones. In the usual path a Served places files in its
 * web folder, config() points the gate's URLs at them, refresh_files() runs with stderr captured,
 * and the sentences and the files left in the state folder are compared. Waiting times pass by
 * advancing the fake clock, while the age of a file is set on the file itself. Where
 * config.threads is on, the gate works in the background, so those tests poll for a sign of
 * progress and call finish() before the final checks.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <thread>

#include "engine/callsign/callsign_db.hpp"
#include "engine/callsign/callsign_online.hpp"
#include "engine/callsign/cty.hpp"
#include "gate_fixture.hpp"
#include "platform/product_folders.hpp"
#include "platform/program.hpp"
#include "support/capture.hpp"

using namespace testing_support;
using namespace callsign_test;
using callsign::CallsignCheck;

namespace {

// The server is started in the constructor's body, when the web folder exists, and is destroyed
// before it because it is declared after it. config() can be called again for a second engine,
// which then shares the state folder and the clock with the first.
struct Served {
    TempDir state, web;
    FakeClock clock;
    std::unique_ptr<WebServer> server;
    callsign::CheckConfig config() {
        auto c = config_in(state.path(), clock);
        c.cty_url = server->url("cty.dat");
        c.scp_url = server->url("MASTER.SCP");
        return c;
    }
    Served() { server = std::make_unique<WebServer>(web.path()); }
};

// One ALL.TXT line of a decode at `when` (UTC seconds).
std::string all_txt_line(std::time_t when, const char* mode, const char* mhz, const char* message) {
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%y%m%d_%H%M%S", std::gmtime(&when));
    char line[256];
    // The frequency is padded on the left to nine places, so 14.074 and 7.0475 both end in the
    // same column and the fields after them stay aligned.
    std::snprintf(line, sizeof line, "%s %9s Rx %s    -12  0.2 1500 %s\n", stamp, mhz, mode, message);
    return line;
}

// tests/support/hostile_http.py on a loopback port.
WebServer hostile_server() {
    // This WebServer is built from a command to run instead of a folder to serve; -u stops Python
    // from buffering its output.
    return WebServer({"python3", "-u", std::string(MORLITH_SOURCE_DIR) + "/tests/support/hostile_http.py"});
}

}  // namespace

// 300 countries and 10000 calls are the smallest files the gate accepts; the next test offers one
// less of both. The file arrives under the name with .download and is gone from there once it is
// in use.
TEST(ReferenceFiles, AMissingCopyIsDownloadedAndPutInUse) {
    Served s;
    write(s.web / "cty.dat", cty_of(300));
    write(s.web / "MASTER.SCP", scp_of(10000));
    CallsignCheck gate(s.config());
    std::string said = stderr_of([&] { gate.refresh_files(); });
    EXPECT_EQ(said, "Callsign check: updated cty.dat from " + s.server->url("cty.dat") +
                        "\nCallsign check: updated MASTER.SCP from " + s.server->url("MASTER.SCP") + "\n");
    EXPECT_EQ(read_file(s.state / "cty.dat"), cty_of(300));
    EXPECT_FALSE(fs::exists(s.state / "cty.dat.download"));
    // The same gate answers from the new files at once, without a restart or a maintain() call.
    EXPECT_EQ(gate.check("W1AW").country, "United States");
    EXPECT_EQ(gate.check("K0AAA").evidence, "SCP");
    EXPECT_NE(gate.summary().find("cty.dat 300 countries (" + (s.state / "cty.dat").string() + ")"), std::string::npos);
    EXPECT_NE(gate.summary().find("MASTER.SCP 10000 calls"), std::string::npos);

    // Fresh copies (younger than 30 days) are not fetched again, even by a new engine.
    CallsignCheck later(s.config());
    // later shares just the state folder, the clock and the URLs with the first gate, so its
    // silence shows that freshness is read from the files on disk and not from a gate's memory.
    EXPECT_EQ(stderr_of([&] { later.refresh_files(); }), "");
}

TEST(ReferenceFiles, UnusableDownloadsKeepTheCopyInUse) {
    Served s;
    write(s.web / "cty.dat", cty_of(299));
    write(s.web / "MASTER.SCP", scp_of(9999));
    write(s.state / "cty.dat", small_cty);
    // At 40 days the copy is past the 30-day limit, so a download is due. The server's file, one
    // day old, is newer than it and is therefore sent in full and not answered as unchanged.
    set_age(s.state / "cty.dat", 40);
    set_age(s.web / "cty.dat", 1);
    CallsignCheck gate(s.config());
    std::string said = stderr_of([&] { gate.refresh_files(); });
    EXPECT_EQ(said,
              "Callsign check: the downloaded cty.dat was not usable (only 299 entities (expected at least 300)); "
              "keeping the copy in use\n"
              "Callsign check: the downloaded MASTER.SCP was not usable (9999 calls); keeping the copy in use\n");
    // The download is checked under its temporary name first, so a refused one leaves the old copy
    // as it was.
    EXPECT_EQ(read_file(s.state / "cty.dat"), small_cty);
    EXPECT_FALSE(fs::exists(s.state / "MASTER.SCP"));
    EXPECT_FALSE(fs::exists(s.state / "MASTER.SCP.download"));
    // Not tried again within the day.
    write(s.web / "MASTER.SCP", scp_of(10000));
    // The server now has a usable MASTER.SCP, so silence here means that it was not asked.
    EXPECT_EQ(stderr_of([&] { gate.refresh_files(); }), "");
    s.clock.advance(86400);
    // 86400 seconds later the retry is due. The text is searched and not compared whole, because
    // the server's cty.dat still has 299 entities and may be mentioned as well.
    EXPECT_NE(stderr_of([&] { gate.refresh_files(); }).find("updated MASTER.SCP"), std::string::npos);
}

TEST(ReferenceFiles, AFifoAtTheFilesLockIsRefusedWithASentence) {
    Served s;
    write(s.web / "cty.dat", cty_of(300));
    // Opening a FIFO can block until another process opens its other end, so the gate has to
    // notice the file type or refresh_files() could hang here.
    ASSERT_EQ(::mkfifo((s.state / "callsign-files.lock").c_str(), 0600), 0);
    CallsignCheck gate(s.config());
    EXPECT_EQ(stderr_of([&] { gate.refresh_files(); }),
              "Callsign check: cannot use the lock file " + (s.state / "callsign-files.lock").string() +
                  ": it is not a regular file; cty.dat and MASTER.SCP are not downloaded\n");
    EXPECT_EQ(stderr_of([&] { gate.refresh_files(); }), "");  // said once
    // The server does offer a usable cty.dat, so its absence shows that no download is made
    // without the lock.
    EXPECT_FALSE(fs::exists(s.state / "cty.dat"));
}

// A stop (SIGTERM) while the downloaded MASTER.SCP is being checked cuts the check short;
// the file was then called "not usable (0 calls)". The stop lands at a range of moments
// after the download is in, most of them inside the check.
TEST(ReferenceFiles, AStopDuringTheCheckOfADownloadSaysNothingAboutTheFile) {
    Served s;
    write(s.web / "cty.dat", cty_of(300));
    const std::string scp = scp_of(380000);  // about 3.5 MB: its check takes a while
    write(s.web / "MASTER.SCP", scp);
    // Thirteen rounds, from 0 to 60 ms in steps of 5, move the stop along the check, whose speed
    // depends on the machine.
    for (int delay_ms = 0; delay_ms <= 60; delay_ms += 5) {
        std::error_code error;
        // Both files are removed before a round, since a fresh copy left by the round before would
        // make a new download unnecessary.
        for (const char* name : {"cty.dat", "MASTER.SCP"}) fs::remove(s.state / name, error);
        auto config = s.config();
        // With threads and network on and no first wait, the gate begins the download by itself in
        // the background, so finish() can come from this thread while the check is running.
        config.threads = config.network = true;
        config.first_download_wait = 0;
        testing::internal::CaptureStderr();
        {
            // The inner block destroys the gate before the captured text is read, so nothing it
            // says on the way out is missed.
            CallsignCheck gate(std::move(config));
            const auto download = s.state / "MASTER.SCP.download";
            // The whole download is in (or already checked and kept): without it the checks
            // below would hold for a download never made.
            ASSERT_TRUE(eventually([&] {
                // On a missing file file_size returns the largest value and sets error, so the
                // comparison fails and the poll goes on. The exists() part covers a check that
                // ended between two polls, when the .download name is already gone.
                return (fs::file_size(download, error) == scp.size() && !error) || fs::exists(s.state / "MASTER.SCP");
            }, std::chrono::seconds(20))) << delay_ms << " ms: no download";
            std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
            gate.finish();
        }
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(said.find("MASTER.SCP was not usable"), std::string::npos) << delay_ms << " ms: " << said;
        // A check cut short must still remove its temporary file.
        EXPECT_FALSE(fs::exists(s.state / "MASTER.SCP.download")) << delay_ms << " ms";
    }
}

TEST(ReferenceFiles, NotModifiedBumpsTheTimeStampSilently) {
    Served s;
    write(s.web / "cty.dat", cty_of(300));
    write(s.state / "cty.dat", small_cty);
    write(s.web / "MASTER.SCP", scp_of(10000));
    write(s.state / "MASTER.SCP", scp_of(10000));
    // The server's files are 50 days old and the local ones 31: the local copies are due for a
    // check, but the server has nothing newer to send.
    set_age(s.web / "cty.dat", 50);
    set_age(s.web / "MASTER.SCP", 50);
    set_age(s.state / "cty.dat", 31);
    set_age(s.state / "MASTER.SCP", 31);
    CallsignCheck gate(s.config());
    EXPECT_EQ(stderr_of([&] { gate.refresh_files(); }), "");
    // small_cty differs from the file on the server, so finding it unchanged proves that no
    // content was taken over.
    EXPECT_EQ(read_file(s.state / "cty.dat"), small_cty);
    auto age = fs::file_time_type::clock::now() - fs::last_write_time(s.state / "cty.dat");
    // The stamp moved from 31 days ago to now, which makes the copy count as fresh again; without
    // that the server would be asked again at each retry.
    EXPECT_LT(age, std::chrono::minutes(5));
    EXPECT_FALSE(fs::exists(s.state / "cty.dat.download"));
}

TEST(ReferenceFiles, AnEmptyAnswerIsNotNotModified) {
    Served s;
    write(s.web / "cty.dat", "");
    write(s.web / "MASTER.SCP", "");
    write(s.state / "cty.dat", small_cty);
    // The empty files on the server were written just now and are newer than this copy, so the
    // server answers 200 with no content. Judged by size alone, that could pass for an answer of
    // not modified.
    set_age(s.state / "cty.dat", 31);
    CallsignCheck gate(s.config());
    std::string said = stderr_of([&] { gate.refresh_files(); });
    EXPECT_NE(said.find("Callsign check: the downloaded cty.dat was not usable (HTTP 200 with an empty file); keeping "
                        "the copy in use\n"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("the downloaded MASTER.SCP was not usable"), std::string::npos) << said;
    // The time stamp must stay old: bumping it, as for a real not modified, would hold back the
    // next download for 30 days.
    EXPECT_GT(fs::file_time_type::clock::now() - fs::last_write_time(s.state / "cty.dat"), std::chrono::hours(24 * 30));
}

TEST(ReferenceFiles, AFailedDownloadSaysWhyAndRetriesTomorrow) {
    Served s;  // serves nothing: 404
    CallsignCheck gate(s.config());
    std::string said = stderr_of([&] { gate.refresh_files(); });
    EXPECT_NE(said.find("Callsign check: could not download cty.dat (curl: (22) The requested URL returned error: 404"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("); keeping the copy in use, will try again tomorrow\n"), std::string::npos) << said;
    EXPECT_EQ(said.find("morlith-http-status"), std::string::npos) << said;
    // The clock has not moved since the failure, so the second call makes no attempt and says
    // nothing.
    EXPECT_EQ(stderr_of([&] { gate.refresh_files(); }), "");
}

TEST(ReferenceFiles, ASecondEngineNeverDownloadsAndReloadsReplacedFiles) {
    Served s;
    write(s.web / "cty.dat", cty_of(300));
    write(s.web / "MASTER.SCP", scp_of(10000));
    write(s.state / "share" / "cty.dat", small_cty);  // the installed copy, 40 days old
    set_age(s.state / "share" / "cty.dat", 40);
    CallsignCheck second(s.config());
    stderr_of([&] { second.maintain(); });
    ASSERT_TRUE(second.table());
    // The 3 entities of small_cty stand for the installed copy; the downloaded file has 300, so
    // the size of the table tells which one is in use.
    EXPECT_EQ(second.table()->size(), 3u);

    // While the first engine holds the files lock, the second downloads nothing.
    auto first_engine = std::make_unique<callsign::FileLock>((s.state / "callsign-files.lock").string());
    // The lock is taken here directly, in the place of a running first engine. The second gate
    // must give up silently, as another engine holding the lock is no error.
    ASSERT_TRUE(first_engine->try_lock());
    EXPECT_EQ(stderr_of([&] { second.refresh_files(); }), "");
    EXPECT_FALSE(fs::exists(s.state / "cty.dat"));

    // The first engine downloads; the second picks the files up at its next file check.
    first_engine.reset();
    std::string said;
    {
        // The first gate lives in its own block, so it is gone before the second one looks at the
        // files it left behind.
        CallsignCheck first(s.config());
        said = stderr_of([&] { first.refresh_files(); });
    }
    EXPECT_NE(said.find("updated cty.dat"), std::string::npos) << said;
    // The gate looks for replaced files every 600 seconds: 599 seconds after the first maintain()
    // it still has the 3 countries, and one second later it has the 300.
    s.clock.advance(599);
    stderr_of([&] { second.maintain(); });
    EXPECT_EQ(second.table()->size(), 3u);
    s.clock.advance(1);
    stderr_of([&] { second.maintain(); });
    EXPECT_EQ(second.table()->size(), 300u);
    // K0AAB is found as SCP evidence, so the same file check picked up MASTER.SCP too.
    EXPECT_EQ(second.check("K0AAB").evidence, "SCP");
}

TEST(Seeding, AddsTheLastSixtyDaysOfTheLogAndItsRotatedCopiesOnce) {
    TempDir dir;
    FakeClock clock;
    // The log lines are stamped relative to this one reading and the fake clock is set to it, so
    // the limits of 60 days back and of the future do not shift while the test runs.
    const auto now = static_cast<std::time_t>(std::time(nullptr));
    *clock.now = static_cast<double>(now);
    write(dir / "cty.dat", small_cty);
    const fs::path log = dir / "logs" / "ALL.TXT";
    // Of these lines just the two of K1ABC count. Together with DL1ABC in the rotated copy they
    // make the 3 receptions reported below, and two receptions are what makes K1ABC a known call.
    write(log, all_txt_line(now - 86400, "FT8", "14.074", "CQ K1ABC FN42") +
                   all_txt_line(now - 86400 + 15, "FT8", "14.074", "CQ K1ABC FN42") +
                   all_txt_line(now - 61 * 86400, "FT8", "14.074", "CQ W2OLD FN42") +     // too old
                   all_txt_line(now + 120, "FT8", "14.074", "CQ W3NEW FN42") +            // in the future
                   all_txt_line(now - 3600, "FT8", "14.074", "CQ ZZ9ZZ FN42") +           // no country
                   all_txt_line(now - 3600, "FT8", "14.074", "TNX 73 GL") +               // no sender
                   "short line\n");
    // The carriage return goes in before the final newline, so the line ends in CR LF and has to
    // be read like the others.
    std::string crlf = all_txt_line(now - 7200, "FT4", "7.0475", "CQ DL1ABC JO31");
    crlf.insert(crlf.size() - 1, "\r");
    write(dir / "logs" / "ALL.TXT.1", crlf);
    // Neither this name nor ALL.TXTX is read as a rotated copy. Both hold a valid line, so reading
    // either would raise the count of receptions above 3.
    write(dir / "logs" / "ALL.TXT.2.gz", all_txt_line(now - 7200, "FT8", "14.074", "CQ VE3GZ FN03"));
    write(dir / "logs" / "ALL.TXTX", all_txt_line(now - 7200, "FT8", "14.074", "CQ VE3XX FN03"));

    auto config = config_in(dir.path(), clock);
    config.decode_log = log.string();
    config.threads = true;
    std::string said;
    {
        CallsignCheck gate(std::move(config));
        testing::internal::CaptureStderr();
        // Seeding runs on the gate's own thread; this waits up to 200 * 50 ms = 10 seconds for
        // K1ABC to become known.
        for (int i = 0; i < 200 && gate.known_calls() == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        gate.finish();
        said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(gate.known_calls(), 1u) << said;  // K1ABC, heard twice
        EXPECT_EQ(gate.check("K1ABC").evidence, "KNOWN");
    }
    EXPECT_NE(said.find("Callsign check: added 3 receptions of the last 60 days from " + log.string() + " to " +
                        (dir / "callsigns.sqlite").string() + "\n"),
              std::string::npos)
        << said;
    long long stamped = 0;
    {
        callsign::HeardDatabase db((dir / "callsigns.sqlite").string(), nullptr);
        // The database holds both K1ABC and DL1ABC, although known_calls() is 1: a call heard once
        // is stored but not yet known.
        EXPECT_EQ(db.size(), 2);
        EXPECT_EQ(db.row("DL1ABC")->last_band, "40m");
        EXPECT_EQ(db.row("DL1ABC")->modes, "FT4");
        EXPECT_TRUE(db.seeded());
        // This time is kept to compare with the row after the next engine; a second seeding would
        // change it.
        stamped = db.row("DL1ABC")->updated;
    }
    // The next engine finds the database seeded. It has decided once it says what it loaded;
    // a seeding started then would stamp the rows with this later time as it is joined.
    clock.advance(3600);
    auto again = config_in(dir.path(), clock);
    again.decode_log = log.string();
    again.threads = true;
    {
        // This capture can be read while the gate is still running, which the wait for its
        // sentence needs.
        testing_support::StderrCapture err;
        CallsignCheck next(std::move(again));
        EXPECT_TRUE(testing_support::eventually([&] { return err.has(" known calls ("); }, std::chrono::seconds(60)))
            << err.text();
        next.finish();
        said = err.text();
    }
    EXPECT_EQ(said.find("added"), std::string::npos) << said;
    callsign::HeardDatabase db((dir / "callsigns.sqlite").string(), nullptr);
    EXPECT_EQ(db.row("DL1ABC")->updated, stamped);
}

namespace {

// An https server on loopback with a certificate made for the test: /file is served from
// `body`, every other path is redirected to the location given per request path.
const char* const redirecting_server = R"(
import http.server, ssl, sys
body = open(sys.argv[3], 'rb').read()
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path == '/file':
            self.send_response(200)
            self.send_header('Content-Length', str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        else:
            self.send_response(302)
            self.send_header('Location', sys.argv[4] if self.path == '/down' else '/file')
            self.end_headers()
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(('127.0.0.1', 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
server.socket = context.wrap_socket(server.socket, server_side=True)
print('port', server.server_address[1], flush=True)
server.serve_forever()
)";

}  // namespace

TEST(ReferenceFiles, AnHttpsDownloadIsNeverRedirectedToPlainHttp) {
    Served s;
    TempDir tls;
    write(s.web / "cty.dat", cty_of(300));
    write(tls / "cty.dat", cty_of(300));
    write(tls / "server.py", redirecting_server);
    auto made = platform::run_captured({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                        (tls / "key.pem").string(), "-out", (tls / "cert.pem").string(), "-days", "2",
                                        "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                                       {}, 60, nullptr, 1 << 16);
    ASSERT_EQ(made.exit_code, 0) << made.output;
    // curl trusts the test's certificate through this variable. Without it the https requests
    // would fail before any redirect, and the refusal checked below would prove nothing.
    ScopedEnv trust("CURL_CA_BUNDLE", (tls / "cert.pem").string());
    platform::Child::Options o;
    // Error output is merged in, so a Python traceback at startup shows up in the message of the
    // port check below.
    o.merge_errors = true;
    auto server = platform::Child::start({"python3", "-u", (tls / "server.py").string(), (tls / "cert.pem").string(),
                                          (tls / "key.pem").string(), (tls / "cty.dat").string(),
                                          s.server->url("cty.dat")},
                                         o);
    std::string said;
    char buffer[256];
    // The server binds port 0 and prints the port it was given. The line may arrive in pieces, so
    // reading goes on until the newline, the end of the output or 100 tries.
    for (int i = 0; i < 100 && said.find('\n') == std::string::npos; ++i) {
        int n = server->read_some(buffer, sizeof buffer, 200);
        if (n > 0) said.append(buffer, static_cast<std::size_t>(n));
        if (n == 0) break;
    }
    ASSERT_EQ(said.rfind("port ", 0), 0u) << said;
    // The five characters of "port " are skipped and stoi stops at the line end.
    const std::string origin = "https://127.0.0.1:" + std::to_string(std::stoi(said.substr(5)));

    auto config = s.config();
    // The plain-http server does have a usable cty.dat at the target, so the download fails
    // because of the redirect and not for want of a file.
    config.cty_url = origin + "/down";  // redirected to the plain-http server
    config.scp_url = origin + "/missing";
    {
        CallsignCheck gate(config);
        std::string text = stderr_of([&] { gate.refresh_files(); });
        EXPECT_NE(text.find("Callsign check: could not download cty.dat ("), std::string::npos) << text;
        EXPECT_FALSE(fs::exists(s.state / "cty.dat"));
    }
    // The counterpart: a redirect that stays on https is followed, which also shows that the
    // certificate and the server work. A new gate is used because the old one would not try again
    // on the same day.
    config.cty_url = origin + "/same";  // redirected within https
    CallsignCheck gate(config);
    std::string text = stderr_of([&] { gate.refresh_files(); });
    EXPECT_NE(text.find("Callsign check: updated cty.dat from " + origin + "/same\n"), std::string::npos) << text;
    // serve_forever() does not return by itself, so the server is killed first and then waited
    // for.
    server->kill();
    server->wait();
}

// A server that announces 2 GiB, or sends without end: the download stops at a few times a
// real file's size, nothing is put in use, and the disk is not filled.
TEST(ReferenceFiles, DownloadsAreBoundedInSize) {
    TempDir state;
    FakeClock clock;
    WebServer server = hostile_server();
    auto config = config_in(state.path(), clock);
    config.cty_url = server.url("huge");
    config.scp_url = server.url("endless");
    CallsignCheck gate(config);
    std::atomic<bool> done{false};
    // A plain variable is enough: the watching thread alone writes it, and it is read after
    // join().
    std::uintmax_t largest = 0;
    std::thread watch([&] {
        while (!done.load()) {
            for (const char* name : {"cty.dat.download", "MASTER.SCP.download"}) {
                std::error_code error;
                // The overload with an error code is needed because the file may not exist yet, or
                // may vanish between two polls.
                auto size = fs::file_size(state / name, error);
                if (!error) largest = std::max(largest, size);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::string said = stderr_of([&] { gate.refresh_files(); });
    done = true;
    watch.join();
    // 4 << 20 is 4194304 bytes, the limit named in the sentence for MASTER.SCP below. The
    // announced length lets curl itself refuse the first file; the endless one has to be stopped
    // as its bytes arrive.
    EXPECT_LE(largest, std::uintmax_t{4} << 20);
    EXPECT_NE(said.find("Callsign check: could not download cty.dat (curl: (63) Maximum file size exceeded"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("Callsign check: could not download MASTER.SCP (larger than 4194304 bytes); keeping the copy "
                        "in use, will try again tomorrow"),
              std::string::npos)
        << said;
    for (const char* name : {"cty.dat", "MASTER.SCP", "cty.dat.download", "MASTER.SCP.download"})
        EXPECT_FALSE(fs::exists(state / name)) << name;
}

// A download that trickles for ever ends with the gate: finishing never waits out curl's limit.
TEST(ReferenceFiles, FinishingEndsADownloadAtOnce) {
    TempDir state;
    FakeClock clock;
    WebServer server = hostile_server();
    auto config = config_in(state.path(), clock);
    config.cty_url = server.url("trickle");
    CallsignCheck gate(config);
    // The flag allows a wait with a time limit; a bare join() would hang the test if finish() did
    // not end the download.
    std::atomic<bool> returned{false};
    std::thread refresh([&] {
        gate.refresh_files();
        returned = true;
    });
    // The temporary file shows that the transfer has begun, so finish() meets a running download.
    // This is an EXPECT because leaving the test here would destroy a joinable thread and end the
    // process.
    EXPECT_TRUE(eventually([&] { return fs::exists(state / "cty.dat.download"); }, std::chrono::seconds(20)));
    auto asked = std::chrono::steady_clock::now();
    gate.finish();
    EXPECT_TRUE(eventually([&] { return returned.load(); }, std::chrono::seconds(60)));
    refresh.join();
    // Far below curl's own five minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(60));
    EXPECT_FALSE(fs::exists(state / "cty.dat"));
}

// An offline station's first run: no downloaded copy yet, so the engine's gate and the
// statistics' countries read the cty.dat of Debian's hamradio-files package.
TEST(ReferenceFiles, AFirstRunWithoutADownloadReadsHamradioFilesCountries) {
    const std::string system_copy = platform::system_country_file().string();
    ASSERT_TRUE(fs::exists(system_copy)) << "scripts/install-deps.sh run installs hamradio-files";
    TempDir state;
    // The state folder is moved to an empty one, so a copy downloaded earlier on this machine is
    // not found before the system's.
    ScopedEnv local("LOCALAPPDATA", state.path().string());
    ScopedEnv offline("MORLITH_CALLSIGN_OFFLINE", std::string("1"));
    auto config = callsign::default_config("", "K1ABC", false, "off");
    // Without threads nothing is loaded in the background, and maintain() below does it at a known
    // moment.
    config.threads = false;
    CallsignCheck gate(config);
    stderr_of([&] { gate.maintain(); });
    // The countries as that file names them.
    EXPECT_EQ(gate.check("W1AW").country, "United States of America");
    EXPECT_EQ(gate.check("DL1ABC").country, "Fed. Rep. of Germany");
    EXPECT_NE(gate.summary().find(" countries (" + system_copy + ")"), std::string::npos) << gate.summary();
    EXPECT_FALSE(fs::exists(cty::downloaded_file()));
    gate.finish();
}
