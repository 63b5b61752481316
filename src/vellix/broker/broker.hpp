#pragma once
// The receiver broker: its link to the service, the receivers it shares (its own engines
// and, when allowed, the desktop spotter's), one Listener per web listener with its audio
// channel and waterfall, and the spots it passes on from the spotter's decode log.
// One Broker holds what the process shares and owns every thread that works for it; each
// part keeps to its own lock and never holds two.
#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/core/audio_channel.hpp"
#include "platform/places.hpp"
#include "platform/supervised.hpp"
#include "vellix/broker/audio.hpp"

namespace vellix::broker {

namespace json = boost::json;

class Broker;

// The broker program: command line, single instance, threads, stop. Returns the exit code.
int run(int argc, char** argv);

// A broker waiting for the service tries its socket this often, so that it is back within
// a moment of the service (a try on a socket nobody serves costs next to nothing).
inline constexpr double link_retry_seconds = 0.25;
// A socket that this account may not open (the station has another owner now) for this long
// ends the broker.
inline constexpr double link_refused_seconds = 5;

// ---- receivers ----
// One request at a time to an engine, whose control socket answers them one by one.
// Channel changes and other requests go before waiting waterfall polls, so that a tune
// does not queue behind the rows of every listener on that engine.
class EngineTurn {
public:
    void lock();
    void lock_poll();
    void unlock();

private:
    std::mutex mutex_;
    std::condition_variable urgent_free_;
    std::condition_variable poll_free_;
    bool busy_ = false;
    int urgent_ = 0;
};

// The channel requests of the listeners to one engine, sent in order under its turn.
// A burst (every listener tuning at once) is pipelined: the engine serves its control
// connections one by one in the order they arrive, so the next requests already wait in
// its backlog when it finishes one. Asked one after another, each request would cost a
// wake-up of the engine, of its asker and of the next asker, which on a busy machine is
// most of an ADD's wait.
class ChannelRequests {
public:
    // Sends the request and returns the engine's answer; throws as platform::os::ask_receiver.
    std::string ask(EngineTurn& turn, const std::string& socket, const std::string& request, double seconds);

private:
    struct Pending;
    void send_all(const std::string& socket, std::deque<std::shared_ptr<Pending>> batch);
    bool quiet();
    std::mutex mutex_;
    std::deque<std::shared_ptr<Pending>> waiting_;
    bool sending_ = false;
    // An engine that let a request's time go by unanswered is asked nothing more for a
    // while: its askers fail at once ("the receiver did not answer") instead of each
    // holding one of the listeners' threads for seconds.
    std::chrono::steady_clock::time_point quiet_until_{};
    static constexpr std::chrono::seconds quiet_time{5};
    static constexpr const char* unanswered = "the receiver did not answer";
    // Connections in flight; below the engine's listen backlog so that a connect never waits.
    static constexpr std::size_t window = 3;
};

struct Receiver {
    Receiver(std::string socket_path, std::string device_name) : socket(std::move(socket_path)), device(std::move(device_name)) {}
    const std::string socket;
    const std::string device;
    std::atomic<double> lo{0};
    std::atomic<double> hi{0};
    std::atomic<std::shared_ptr<const std::vector<double>>> decoders{std::make_shared<const std::vector<double>>()};
    std::atomic<bool> fm{false};
    std::atomic<bool> fm_known{false};
    int probe_wait = 0;
    int misses = 0;
    double missed_at = 0;  // steady seconds of the last counted miss
    // Listener channels of others (the desktop program's, another program's) on the engine,
    // and how many listener channels it takes at most.
    std::atomic<int> others{0};
    std::atomic<int> ours{0};  // this broker's listeners' channels on it
    // Until an engine says otherwise in a refusal, as many as the engine takes today.
    std::atomic<int> channel_limit{24};
    // Listener channels the engine listed at its last STATUS, asked at `listed_at`
    // (steady seconds); discovery's own.
    std::vector<std::string> listed;
    double listed_at = 0;
    EngineTurn lock;  // serialises requests to this engine
    ChannelRequests channels;  // the listeners' channel requests, under `lock`
    // A listener's channel request, in turn with the others.
    std::string ask(const std::string& request, double seconds) { return channels.ask(lock, socket, request, seconds); }
};
using ReceiverPtr = std::shared_ptr<Receiver>;

std::map<std::string, std::string> fields(const std::string& text);
std::map<std::string, std::string> conf_values(const std::string& path);
bool learn_fm(Receiver& receiver, const std::map<std::string, std::string>& status, double capture);

// ---- engines of the broker ----
struct Spawned {
    json::object config;
    std::string socket;
    std::string log;
    std::shared_ptr<platform::os::Process> process;
    std::shared_ptr<platform::os::Process> rtl_tcp;
    double restart_at = 0;
    double backoff = 2;
    double started_at = 0;  // steady seconds of the last start
    int failures = 0;       // stops in a row, each before the engine had run 30 s
};
// An own engine that stopped this many times in a row is not said to be coming back (it is
// still started again now and then).
inline constexpr int engine_restart_limit = 3;
// ---- device questions ----
// Device lines of the engine's listing, merged as the settings API shows them.
json::array device_entries(const std::vector<std::string>& outputs);

// ---- listeners ----
struct ChannelPlan {
    AudioChannel channel;  // from the listening modes' table; id, rate and socket set when asked
    std::string modulation;
    double frequency = 0;
    double bandwidth = 0;
    double low_cut = 0;
    double pass_lo = 0;
    double pass_hi = 0;
    int rate = 12000;
};
ChannelPlan channel_plan(double f, const std::string& mode, double bw, double low);
// The engine's own text of the plan's channel; throws the engine's sentence for one it refuses.
std::string channel_specification(const std::string& id, const ChannelPlan& plan, const std::string& socket);

// One listener's audio channel as the capture threads read it.
struct AudioStream;
using AudioStreamPtr = std::shared_ptr<AudioStream>;

class Listener : public std::enable_shared_from_this<Listener> {
public:
    Listener(Broker& broker, int number);

    Broker& broker;

    const int l;
    // Its audio channel's id on the engine: "qv", the number, "-", the broker's lifetime
    // mark and this listener's own serial, so that no other listener of any broker, now or
    // before, and no earlier listener of the same number has it. The waterfall view is
    // "qvv" and the same rest.
    const std::string channel_id;
    const std::string view_id;
    std::atomic<bool> gone{false};

    std::mutex state_lock;
    json::object tune;
    json::object view;
    bool listening = false;
    std::string codec = "pcm";

    std::atomic<bool> rows_started{false};
    std::mutex apply_lock;

    // Queues a task; the listeners' pool runs each listener's tasks one at a time, in
    // order. An empty task ends the listener: nothing posted after it runs.
    void post(std::function<void()> task);
    void apply();
    void refuse(const std::string& why, const std::string& text);
    void drop_channel();
    std::string socket_path() const;
    // Posts `apply` unless one is still queued: that one reads the newest wishes when it
    // runs, so a tune and a listen sent together cost the engine one channel change. A
    // `retry` (the broker's own, not the listener's) tells the listener only what is new:
    // its state once it has its channel, and no refusal it was given already.
    void post_apply(bool retry = false);
    // Discovery found the listener's channel missing from the engine it was made on
    // (asked at `asked`, steady seconds): the engine came back without it, or the receiver
    // went. The channel is made again from the listener's wishes.
    void repair(double asked);
    // Discovery's view of the listener's channel, read without the apply lock.
    const Receiver* channel_on() const { return channel_on_.load(); }
    double channel_made() const { return channel_made_.load(); }
    // What the last apply could not give the listener: nothing; a channel no receiver could
    // give then (no receiver covers it, no FM), tried again when the receivers change; or
    // one the engine could not make just now (no answer, no room, not ready), tried again
    // at each discovery pass.
    enum Unserved { served, until_change, soon };
    Unserved unserved() const { return unserved_.load(); }
    // Hands the listener's waterfall to the row scheduler.
    void start_rows();
    // Lets a waterfall that waited for the listener's applies go on.
    void resume_rows();

private:
    friend class ListenerPool;
    friend class Broker;
    std::mutex queue_lock;
    std::deque<std::function<void()>> queue;
    bool scheduled = false;  // in the pool's queue or running there; under queue_lock
    bool ended = false;      // its empty task ran; under queue_lock
    std::atomic<const Receiver*> channel_on_{nullptr};
    std::atomic<double> channel_made_{0};
    std::atomic<Unserved> unserved_{served};
    std::atomic<bool> retry_only_{false};  // the queued apply is a retry
    std::string last_refusal_;             // under apply_lock
    void say_no(bool retry, const std::string& why, const std::string& text);
    void made_channel(const ReceiverPtr& receiver);

    ReceiverPtr channel_receiver;
    AudioStreamPtr capture_stream;
    std::string capture_codec;
    int capture_rate = 12000;
    // An apply is queued and has not yet read the listener's wishes.
    std::atomic<bool> apply_queued{false};
    // Applies posted and not yet done. While there are and the listener has no channel, the
    // waterfall waits, so that a channel being made never waits behind its listener's rows;
    // a retune of a channel keeps the rows going.
    std::atomic<int> applies_ahead{0};
    std::atomic<bool> has_channel{false};
    int audio_fd = -1;

    // The waterfall's pacing, kept by the row scheduler, which polls a listener on one
    // thread at a time.
    friend class RowScheduler;
    std::chrono::steady_clock::time_point rows_next;
    bool rows_refused = false;
    double last_row = -1, last_low = 0, last_high = 0;
    bool rows_parked = false;  // waits for its applies; under the scheduler's lock
};
using ListenerPtr = std::shared_ptr<Listener>;

// ---- decode sharing ----
struct DecodeTail {
    std::uint64_t position = 0;
    std::string pending;
};

// The service's questions (devices, radio settings), each answered on a thread of its own;
// a question that comes while `limit` are being answered is refused. Every thread is
// joined: done ones when the next question comes, the rest when this ends.
class Questions {
public:
    static constexpr std::size_t limit = 8;
    // False when `limit` questions are at work already.
    bool ask(std::function<void()> work);
    // Waits for the questions at work.
    void finish();
    ~Questions() { finish(); }

private:
    struct Running {
        std::atomic<bool> done{false};
        std::jthread thread;
    };
    std::mutex lock_;
    std::list<Running> running_;
};

class ListenerPool;
class RowScheduler;
class CaptureThreads;

class Broker {
public:
    // Starts the listeners', waterfalls' and audio threads; `start` the rest.
    Broker();
    // Stops and joins every thread.
    ~Broker();
    Broker(const Broker&) = delete;
    Broker& operator=(const Broker&) = delete;

    // ---- program and link ----
    platform::os::BrokerPlaces paths;
    std::string link_path;
    std::atomic<bool> resend_decodes{true};
    // This broker's mark in the names of the channels it makes on engines, new at every
    // start, so that what an earlier broker left on an engine is told from its own.
    const std::string lifetime;
    // The waits of the link thread; tests replace it to see them. Empty: the link thread
    // waits until its time is up or the broker stops.
    std::function<void(double seconds)> link_sleep;
    // Ends the program once the service's socket refuses this account (the program sets it);
    // the link thread ends either way.
    std::function<void()> end_program;
    // The Opus encoder, bound as the broker starts; tests may bind another library before
    // the first listener asks for Opus.
    Opus opus;

    // The link, discovery, engine supervision and decode sharing threads.
    void start();
    // Listeners leave, the engines stop, and every thread is joined; once only.
    void stop();

    // Frames to the service; dropped while there is no link, never throwing.
    void send_text(const json::object& message);
    void send_binary(std::uint8_t kind, int listener, std::string_view data);
    // Whole frames made by `data_frame`, several at once: one write for a batch.
    void send_frames(std::string_view frames);
    // Whether a link is up (for tests and the stop path).
    bool linked();
    // Uses an already connected socket as the link (tests drive the broker parts in-process).
    void set_link(int socket);
    // The link thread: connect with back-off, introduce the broker, read and dispatch.
    void stay_linked(std::stop_token stop);

    // ---- service messages ----
    std::mutex config_lock;
    json::array configured;
    bool attach = false;
    std::atomic<bool> rediscover{false};
    // Configurations taken from the service; a discovery pass after the last one is needed
    // before the receivers count as found.
    std::atomic<unsigned> configs{0};
    // Set when an engine may have gone (its audio connection to a listener ended): discovery
    // looks at once and then often until the engines answer again.
    std::atomic<bool> recheck{false};

    void handle(const json::object& message);
    void leave(int l);
    void leave_all();
    // The legacy per-user settings file offered to the service once.
    std::string legacy_settings_file();

    // ---- station report ----
    json::object station_report();
    // A report has said that the receivers are not all found yet.
    std::atomic<bool> unsettled_reported{false};
    void notify_station();

    // ---- receivers ----
    std::mutex receivers_lock;
    std::vector<ReceiverPtr> receivers;
    std::vector<ReceiverPtr> all_receivers();
    ReceiverPtr receiver_for(double lo, double hi);
    std::string spotter();
    std::string own_socket();
    // The position n of one of the broker's own engines from its socket "rx<n>.sock"; -1 for
    // a socket of another engine.
    long own_index(const std::string& socket);
    std::string device_name(const std::string& socket);
    // Whether a channel id on an engine is a web listener's channel made by a broker other than
    // this one (an earlier one, gone): "qv", the listener number, and no mark or another mark.
    bool leftover_channel(const std::string& id);
    // One discovery pass.
    void discovery_pass();
    // While an engine is away, a failed pass counts as a miss at most this often (seconds),
    // however often discovery looks: four misses drop a receiver at any pace.
    double miss_seconds = 4.5;
    void discover(std::stop_token stop);
    // A pass has been made since the service's last configuration, and every engine of the
    // broker that runs has been found or had time to open its control socket: the receivers the
    // report lists are all there are.
    bool receivers_settled();

    // ---- engines of the broker ----
    std::mutex spawned_lock;
    std::vector<Spawned> spawned;
    // The engine's command line for entry n (and the rtl_tcp port it needs, 0 for none).
    std::vector<std::string> engine_command(const json::object& config, int n, int& rtl_port);
    void apply_receivers();
    void start_receiver(Spawned& entry, int n);
    void supervise_pass();
    void supervise(std::stop_token stop);
    // The engine at `socket` is one of the broker's own that has stopped more often in a row
    // than it is restarted for.
    bool engine_gone(const std::string& socket);
    void stop_spawned();

    // ---- device and radio questions ----
    void list_devices(double q);
    void radio_report(double q);
    void set_radio(double q, json::object question);

    // ---- listeners ----
    std::mutex listeners_lock;
    std::map<int, ListenerPtr> listeners;
    std::vector<ListenerPtr> all_listeners();
    // After a discovery pass: channels the engines lost are made again, and listeners whose
    // wishes were not met are tried again when the receivers changed.
    void look_after_listeners(const std::vector<ReceiverPtr>& now, bool changed);
    // From now on the engine's connections to `audio` (a listening socket) are read, one at a
    // time, cut into 40 ms chunks and sent encoded as `codec` for listener l; nothing more is
    // read once `gone` is set.
    AudioStreamPtr start_capture(int l, int audio, const std::string& codec, int rate,
                                 std::shared_ptr<const std::atomic<bool>> gone);
    // Once it returns no capture thread touches `audio` again, and the engine's connection is
    // closed: the socket may be closed and made again at once.
    void stop_capture(const AudioStreamPtr& stream);

    // ---- decode sharing ----
    // One pass over the spotter's ALL.TXT at `now` (seconds since 1970).
    void decode_pass(DecodeTail& tail, const std::string& file, double now);
    void share_decodes(std::stop_token stop);

private:
    friend class Listener;
    friend class RowScheduler;

    // Waits `seconds` or until `stop`; false when stopped.
    static bool nap(const std::stop_token& stop, double seconds);
    void introduce();
    void read_link(int socket);
    void give_up_receivers();
    void join(int l);
    ListenerPtr find_listener(int l);

    std::mutex link_lock_;
    int link_fd_ = -1;
    // The service's configurations taken, and the one the last published pass went by.
    std::atomic<unsigned> passed_config_{0};
    std::atomic<std::uint64_t> next_serial_{1};
    bool stopped_ = false;

    // Each made and ended in its own file; `stop` ends them waterfalls first, then the
    // listeners' tasks, then the audio they stop.
    static std::shared_ptr<ListenerPool> new_listener_pool();
    static std::shared_ptr<RowScheduler> new_row_scheduler(Broker& broker);
    static std::shared_ptr<CaptureThreads> new_capture_threads(Broker& broker);
    void stop_rows();
    void stop_listener_pool();
    void stop_capture_threads();
    std::shared_ptr<ListenerPool> listener_pool_;
    std::shared_ptr<RowScheduler> rows_;
    std::shared_ptr<CaptureThreads> capture_;
    Questions questions_;
    std::vector<std::jthread> threads_;
};

}  // namespace vellix::broker
