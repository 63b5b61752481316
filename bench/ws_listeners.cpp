// WebSocket listeners for the listener benchmark, many on one event loop, so that the
// times they take are the station's and not a slow client's. Each connects from its own
// 127.x.y.2 address, a network (/24) of its own as a real audience's listeners each have, and on "hello" tunes to its frequency and mode, asks for a 512-bin
// waterfall at 10 rows/s around it and listens in Opus.
//
// Arguments: PORT, then INDEX:FREQUENCY[:MODE] per listener (USB when no mode is given). Commands
// on stdin, one per line, each answered with one JSON line on stdout: "status" {"audio", "done"};
// "reset" (counts start again) {"at"}; "report" {"counts", "waits", "applied", "refused",
// "lag_max", "ramp_lag_max", "cpu"}; "stop" closes every connection and ends with "stopped". Times
// are seconds of the monotonic clock, as Python's time.monotonic gives them.
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json.hpp>

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace json = boost::json;
using tcp = asio::ip::tcp;

namespace {

// Seconds since the steady clock's own start. The Listener time fields use 0 for "not yet", which
// this value does not take in practice.
double monotonic() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// User plus system time of the whole process, both threads included, since it started. "reset"
// does not zero it, so the cost of a stretch is the difference between two reports.
double cpu_seconds() {
    rusage use{};
    ::getrusage(RUSAGE_SELF, &use);
    return static_cast<double>(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
           static_cast<double>(use.ru_utime.tv_usec + use.ru_stime.tv_usec) / 1e6;
}

// One simulated listener and its connection. It must be owned by a shared_ptr before start() runs,
// because each pending handler holds a copy of that pointer to keep the object alive. Once the
// loop thread runs, the members are touched only there, so they need no lock.
struct Listener : std::enable_shared_from_this<Listener> {
    Listener(asio::io_context& io, int index_, double dial_, std::string mode_)
        : ws(io), index(index_), dial(dial_), mode(std::move(mode_)) {}

    websocket::stream<tcp::socket> ws;
    // Holds one message at a time: read() empties it before asking for the next.
    beast::flat_buffer buffer;
    // Messages waiting to go; the front one is being written while writing is true. A deque's
    // push_back leaves references to its elements valid, so queuing more does not disturb the
    // write in progress.
    std::deque<std::string> out;
    bool writing = false;
    // Set on the first connect, handshake, read or write error and never cleared.
    bool closed = false;
    const int index;
    const double dial;
    const std::string mode;
    std::uint64_t bytes = 0, chunks = 0, rows = 0, gaps = 0;
    // -1 until the first audio chunk, which therefore cannot count as a gap.
    long long last_chunk = -1;
    // Times of the hello, the first state that shows listening, and the first audio chunk; 0 means
    // it has not happened, and the report gives null.
    double asked = 0, applied = 0, first_audio = 0;
    std::vector<std::string> refused;

    void start(std::uint16_t port) {
        auto& socket = ws.next_layer();
        socket.open(tcp::v4());
        auto address = asio::ip::make_address_v4("127." + std::to_string(1 + index / 250) + "." +
                                                 std::to_string(1 + index % 250) + ".2");
        // Binding before the connect fixes the source address the station sees; port 0 lets the
        // kernel pick a port.
        socket.bind(tcp::endpoint(address, 0));
        auto self = shared_from_this();
        socket.async_connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), port),
                             [self](beast::error_code ec) {
                                 if (ec) return self->end();
                                 // Without this, small messages could be held back by Nagle's
                                 // algorithm and lengthen the measured waits.
                                 self->ws.next_layer().set_option(tcp::no_delay(true));
                                 // 0 lifts the size limit on incoming messages.
                                 self->ws.read_message_max(0);
                                 self->ws.async_handshake("127.0.0.1", "/ws", [self](beast::error_code ec) {
                                     if (ec) return self->end();
                                     self->read();
                                 });
                             });
    }

    // Only marks the listener. The handler that calls it returns without starting another
    // operation, and the socket stays open until shutdown.
    void end() { closed = true; }

    // Keeps one read outstanding: the next starts only after the message has been handled and
    // consumed, so the data pointer given to frame() stays valid throughout the call.
    void read() {
        auto self = shared_from_this();
        ws.async_read(buffer, [self](beast::error_code ec, std::size_t size) {
            if (ec) return self->end();
            self->bytes += size;
            if (self->ws.got_text()) self->text(beast::buffers_to_string(self->buffer.data()));
            else self->frame(static_cast<const unsigned char*>(self->buffer.data().data()), self->buffer.size());
            self->buffer.consume(self->buffer.size());
            self->read();
        });
    }

    // The first byte tells the kind: 2 is a waterfall row, and 1, 3 and 4 count as audio. Empty
    // and other frames add to bytes only.
    void frame(const unsigned char* data, std::size_t size) {
        if (size == 0) return;
        if (data[0] == 2) {
            ++rows;
            return;
        }
        if (data[0] < 1 || data[0] > 4) return;
        if (first_audio == 0) first_audio = monotonic();
        long long number = 0;
        // The chunk number is little-endian in bytes 1 to 4, so 2C 01 00 00 is 300. The top byte
        // is widened before its shift because 128 or more would overflow a 32-bit int.
        if (size >= 5) number = data[1] | data[2] << 8 | data[3] << 16 | static_cast<long long>(data[4]) << 24;
        // Counts the numbers skipped: 14 after 10 adds 3. A repeated or lower number adds nothing,
        // and counting goes on from it.
        if (last_chunk >= 0 && number > last_chunk + 1) gaps += static_cast<std::uint64_t>(number - last_chunk - 1);
        last_chunk = number;
        ++chunks;
    }

    void text(const std::string& message) {
        // Station reports and spots: nothing here reads them.
        if (message.rfind(R"({"t":"station")", 0) == 0 || message.rfind(R"({"t":"spots")", 0) == 0) return;
        json::error_code ec;
        json::value parsed = json::parse(message, ec);
        if (ec || !parsed.is_object()) return;
        const json::object& m = parsed.as_object();
        const json::value* t = m.if_contains("t");
        if (!t || !t->is_string()) return;
        if (*t == "hello") {
            // Taken before the requests are queued, so the waits include the time to send them.
            asked = monotonic();
            const double bw = mode == "CW" ? 500 : mode == "AM" ? 6000 : 2700;
            send(json::serialize(json::object{{"t", "tune"}, {"f", dial}, {"mode", mode}, {"bw", bw}}));
            send(json::serialize(
                json::object{{"t", "view"}, {"lo", dial - 5000}, {"hi", dial + 5000}, {"bins", 512}, {"rate", 10}}));
            send(R"({"t":"listen","on":true,"codec":"opus"})");
        } else if (*t == "state") {
            const json::value* on = m.if_contains("listening");
            // Keeps the first confirmation only; later state messages do not move the time.
            if (on && *on == true && applied == 0) applied = monotonic();
        } else if (*t == "refused") {
            const json::value* why = m.if_contains("why");
            refused.push_back(why && why->is_string() ? std::string(why->as_string()) : "?");
        } else if (*t == "ask") {
            send(R"({"t":"here"})");
        }
    }

    // Starts a write only when none is running, since a WebSocket stream allows one at a time. Of
    // the three messages sent on hello, the first goes out at once and the others follow from the
    // write handler.
    void send(std::string message) {
        out.push_back(std::move(message));
        if (!writing) write();
    }

    void write() {
        writing = true;
        ws.text(true);
        auto self = shared_from_this();
        ws.async_write(asio::buffer(out.front()), [self](beast::error_code ec, std::size_t) {
            // The message can be dropped only now, because the write was reading from it.
            self->out.pop_front();
            self->writing = false;
            if (ec) return self->end();
            if (!self->out.empty()) self->write();
        });
    }

    // Leaves last_chunk alone, so chunks lost across the reset still count as gaps afterwards. The
    // times and refusals also stay.
    void reset() { bytes = chunks = rows = gaps = 0; }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: vellix-ws-listeners PORT INDEX:FREQUENCY[:MODE]...\n";
        return 2;
    }
    const auto port = static_cast<std::uint16_t>(std::stoi(argv[1]));
    asio::io_context io;
    std::vector<std::shared_ptr<Listener>> listeners;
    for (int i = 2; i < argc; ++i) {
        std::string spec = argv[i];
        // "3:7074000:LSB" gives index 3, 7074000 and LSB. Without a second colon the length passed
        // to substr is huge, and it takes the rest of the text.
        const auto colon = spec.find(':'), second = spec.find(':', colon + 1);
        const std::string mode = second == std::string::npos ? "USB" : spec.substr(second + 1);
        listeners.push_back(std::make_shared<Listener>(io, std::stoi(spec.substr(0, colon)),
                                                       std::stod(spec.substr(colon + 1, second - colon - 1)), mode));
    }
    // This only queues the connects; they complete once the loop thread calls run().
    for (auto& l : listeners) l->start(port);

    // The loop's own lag: how late a 50 ms timer fires.
    double lag_max = 0, ramp_lag_max = 0;
    asio::steady_timer ticker(io);
    // Re-arms itself from its own handler. Each due time is counted from the present, so one late
    // firing is not added to the next: firing 3 ms late records 0.003.
    std::function<void(double)> tick = [&](double due) {
        ticker.expires_after(std::chrono::milliseconds(50));
        ticker.async_wait([&, due](beast::error_code ec) {
            // Cancelling the timer at "stop" arrives here as an error and ends the chain.
            if (ec) return;
            lag_max = std::max(lag_max, monotonic() - due);
            tick(monotonic() + 0.05);
        });
    };
    tick(monotonic() + 0.05);

    // Keeps run() from returning when nothing is pending; on_loop would wait forever for an answer
    // from a loop that had ended.
    auto guard = asio::make_work_guard(io);
    std::thread loop([&] { io.run(); });
    // Runs work on the loop thread and waits for its string, which is how commands read listener
    // state without locks. The captured references hold because the caller blocks until the answer
    // is set. Calling it from the loop thread itself would deadlock.
    auto on_loop = [&](auto work) {
        std::promise<std::string> answer;
        asio::post(io, [&] { answer.set_value(work()); });
        return answer.get_future().get();
    };

    std::string command;
    while (std::getline(std::cin, command)) {
        std::string answer;
        if (command == "status") {
            answer = on_loop([&] {
                std::size_t audio = 0;
                bool done = false;
                for (auto& l : listeners) {
                    audio += l->first_audio > 0;
                    // True as soon as one listener has ended, not when all have.
                    done = done || l->closed;
                }
                return json::serialize(json::object{{"audio", audio}, {"done", done}});
            });
        } else if (command == "reset") {
            answer = on_loop([&] {
                for (auto& l : listeners) l->reset();
                // Keeps the worst lag up to this reset, such as that of the connecting phase,
                // apart from the stretch that starts now.
                ramp_lag_max = lag_max;
                lag_max = 0;
                return json::serialize(json::object{{"at", monotonic()}});
            });
        } else if (command == "report") {
            answer = on_loop([&] {
                json::array counts, waits, applied, refused;
                for (auto& l : listeners) {
                    counts.push_back(json::array{l->bytes, l->chunks, l->rows, l->gaps});
                    auto time = [](double t) { return t > 0 ? json::value(t) : json::value(nullptr); };
                    waits.push_back(json::array{time(l->asked), time(l->first_audio)});
                    applied.push_back(json::array{time(l->asked), time(l->applied)});
                    // One flat list for all listeners, unlike the other arrays, which have an
                    // entry per listener in argument order.
                    for (const auto& w : l->refused) refused.emplace_back(w);
                }
                return json::serialize(json::object{{"counts", counts},
                                                    {"waits", waits},
                                                    {"applied", applied},
                                                    {"refused", refused},
                                                    {"lag_max", lag_max},
                                                    {"ramp_lag_max", ramp_lag_max},
                                                    {"cpu", cpu_seconds()}});
            });
        } else if (command == "stop") {
            on_loop([&] {
                ticker.cancel();
                for (auto& l : listeners) {
                    beast::error_code ignored;
                    // Closes the TCP socket directly, with no WebSocket closing handshake to wait
                    // for.
                    l->ws.next_layer().close(ignored);
                }
                return std::string();
            });
            guard.reset();
            io.stop();
            // The loop's handlers refer to main's locals, so the thread must have finished before
            // main returns.
            loop.join();
            std::puts("stopped");
            std::fflush(stdout);
            return 0;
        } else {
            continue;
        }
        std::puts(answer.c_str());
        // Into a pipe stdout is block-buffered, and the caller would wait for an answer still held
        // here.
        std::fflush(stdout);
    }
    // End of input without "stop" shuts the loop down the same way but prints no "stopped".
    guard.reset();
    io.stop();
    loop.join();
    return 0;
}
