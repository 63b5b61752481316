/*
 * Joins libnice, DTLS and usrsctp into a peer connection with data channels. Public calls record
 * their change under a lock and post the rest as tasks to the connection's own GLib loop thread.
 * There a remote description sets up ICE and the DTLS session, ICE success starts the handshake,
 * its end starts SCTP, and the SCTP association opens the waiting channels. Received data climbs
 * from on_receive through DTLS and usrsctp to drain_sctp and message; sent data is queued per
 * channel, and flush passes it down the same layers. Closing runs as a last task that takes the
 * layers down from SCTP to ICE.
 */
#include "rtc/peer_connection.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <nice/agent.h>
#include <nice/interfaces.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <usrsctp.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "platform/thread.hpp"
#include "rtc/channel_message.hpp"
#include "rtc/dtls.hpp"
#include "rtc/log_internal.hpp"

namespace rtc {
namespace detail {

namespace {

constexpr std::uint16_t kSctpPort = 5000;
// Used when the configuration names no limit. The same value is announced in our description and
// enforced in drain_sctp, so the two must change together.
constexpr std::size_t kDefaultMaxMessage = 262144;
// Counts candidates the ICE agent has taken, while the next limit bounds those still waiting to be
// applied. A remote that sends more finds the surplus ignored.
constexpr std::size_t kMostRemoteCandidates = 32;
constexpr std::size_t kMostPendingCandidates = 64;
constexpr int kSctpBuffer = 1024 * 1024;
// SCTP packets must still fit the DTLS link MTU of 1400 after encryption: with AES-GCM a record
// adds 13 bytes of header, 8 of nonce and 16 of tag, so 1200 becomes 1237.
constexpr std::uint32_t kSctpMtu = 1200;
// Requested from SCTP in both directions, and also the upper bound for stream numbers in
// open_pending.
constexpr std::uint16_t kSctpStreams = 1024;

}  // namespace

struct Outgoing {
    std::uint32_t ppid;
    std::vector<std::uint8_t> bytes;
    // Marks messages of the channel protocol itself (open and ack). flush sends them ordered and
    // fully reliable whatever the channel's settings, and they do not count in the buffered
    // amount.
    bool control;
};

// State shared by the public DataChannel handle and the connection. The link back is weak, so a
// handle kept by the application does not keep the connection alive. closed never returns to
// false; close_channel sets it before it clears open, so readers on other threads test both flags.
struct ChannelState {
    std::weak_ptr<Connection> connection;
    ChannelOpen settings;
    int stream = -1;                 // guarded by the connection's send lock
    std::atomic<bool> open{false};
    std::atomic<bool> closed{false};
    // Bytes of application data accepted by send_message and not yet handed to SCTP.
    std::atomic<std::size_t> buffered{0};
    std::deque<Outgoing> queue;      // guarded by the connection's send lock

    std::mutex callbacks_lock;
    std::function<void()> on_open, on_closed;
    std::function<void(binary)> on_binary;
    std::function<void(std::string)> on_string;

    void clear_callbacks() {
        std::lock_guard lock(callbacks_lock);
        on_open = nullptr;
        on_closed = nullptr;
        on_binary = nullptr;
        on_string = nullptr;
    }
    // Copies the handler under the lock and returns it, so the caller runs it with the lock
    // released. A handler may then replace handlers of the same channel without deadlock.
    template <typename F>
    F take(F ChannelState::*member) {
        std::lock_guard lock(callbacks_lock);
        return this->*member;
    }
};

// Each connection is known to usrsctp by a number, never by its address, so that a packet
// or timer of a socket being closed cannot reach a connection that is gone.
namespace {
std::mutex registry_lock;
std::unordered_map<std::uintptr_t, std::weak_ptr<Connection>> registry;
// Starts at 1, so the number, once turned into a pointer for usrsctp, is not null.
std::atomic<std::uintptr_t> next_number{1};

// The shared pointer it returns keeps the connection alive for as long as the usrsctp callback
// uses it. It is null once teardown has erased the number or the connection is gone.
std::shared_ptr<Connection> registered(void* address) {
    std::lock_guard lock(registry_lock);
    auto found = registry.find(reinterpret_cast<std::uintptr_t>(address));
    return found == registry.end() ? nullptr : found->second.lock();
}

// Declared ahead because the library start below needs its address, while its body needs the
// complete Connection.
int sctp_output(void* address, void* buffer, std::size_t length, std::uint8_t, std::uint8_t);

// The SCTP stack runs without threads or sockets of its own (no raw IP sockets): one
// process-wide thread drives its timers.
void start_sctp_library() {
    static std::once_flag once;
    // The library has global state and must be initialised once per process; the first Connection
    // does it and later ones pass through.
    std::call_once(once, [] {
        usrsctp_init_nothreads(0, sctp_output, nullptr);
        std::thread([] {
            platform::name_this_thread("rtc-sctp-timer");
            constexpr auto kTick = std::chrono::milliseconds(10);
            auto last = std::chrono::steady_clock::now();
            for (;;) {
                std::this_thread::sleep_for(kTick);
                // Sleeps run longer than asked, so the real time is measured. After 10.6 ms the
                // timers get 10, last moves on by 10, and the other 0.6 ms joins the next round;
                // counting a fixed 10 would make SCTP's timers run late.
                const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - last);
                usrsctp_handle_timers(static_cast<std::uint32_t>(elapsed.count()));
                last += elapsed;  // the fraction of a millisecond left counts next time
            }
        }).detach();
        // Process-wide defaults that new sockets take over, so they are set before start_sctp can
        // make one. Times are in milliseconds: acknowledgements wait at most 20, heartbeats come
        // every 10000.
        usrsctp_sysctl_set_sctp_ecn_enable(0);
        usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
        usrsctp_sysctl_set_sctp_max_chunks_on_queue(10 * 1024);
        usrsctp_sysctl_set_sctp_init_rtx_max_default(5);
        usrsctp_sysctl_set_sctp_path_rtx_max_default(5);
        usrsctp_sysctl_set_sctp_assoc_rtx_max_default(5);
        usrsctp_sysctl_set_sctp_heartbeat_interval_default(10000);
    });
}
}  // namespace

// The engine behind PeerConnection. The loop thread owns the ICE agent, the DTLS session and the
// receive buffers, which therefore need no lock. Descriptions and candidate lists are under lock_,
// the socket, channels and queues under send_lock_, and the handlers under callbacks_lock_.
// Handlers are called from the loop thread with none of these locks held. It must be owned by a
// shared_ptr, because start and the channels take shared or weak references to it.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    using State = PeerConnection::State;

    explicit Connection(Configuration config);
    ~Connection();
    void start();

    State state() const { return state_.load(); }
    void set_local_description();
    void set_remote_description(Description description);
    void add_remote_candidate(Candidate candidate);
    std::vector<Candidate> remote_candidates() const {
        std::lock_guard lock(lock_);
        return accepted_;
    }
    std::optional<Description> local_description() const {
        std::lock_guard lock(lock_);
        return local_;
    }
    std::optional<Description> remote_description() const {
        std::lock_guard lock(lock_);
        return remote_;
    }
    std::shared_ptr<ChannelState> create_channel(std::string label);
    void close();

    bool send_message(ChannelState& channel, std::uint32_t ppid, const std::uint8_t* data, std::size_t size);
    // The task holds a shared pointer to the channel, so the state outlives a handle that is
    // dropped right after close.
    void close_channel_soon(const std::shared_ptr<ChannelState>& channel) {
        post([this, channel] { close_channel(channel); });
    }
    std::size_t remote_max_message() const { return remote_max_.load(); }

    // Atomic because sctp_output reads it from the timer thread and from senders' threads. The
    // session object is shut down in teardown but destroyed only with the connection, so the
    // pointer stays valid while the caller holds the connection.
    Dtls* dtls() const { return dtls_.load(); }
    void sctp_event() {
        // Many upcalls collapse into one task: until drain_sctp clears the flag, further events
        // post nothing.
        if (!sctp_pending_.exchange(true)) post([this] { drain_sctp(); });
    }

    std::mutex callbacks_lock_;
    std::function<void(Description)> on_local_description_;
    std::function<void(Candidate)> on_local_candidate_;
    std::function<void(State)> on_state_;
    std::function<void(std::shared_ptr<DataChannel>)> on_channel_;

private:
    template <typename F>
    F take(F Connection::*member) {
        std::lock_guard lock(callbacks_lock_);
        return this->*member;
    }
    void post(std::function<void()> task);
    static gboolean run_tasks(gpointer self);
    void run();

    // Everything below runs on the loop thread.
    void set_state(State state);
    void apply_remote();
    void announce(const Description& description);
    void gather();
    void add_now(const Candidate& candidate);
    void ice_state(guint state);
    void received(const std::uint8_t* data, std::size_t size);
    void dtls_status(Dtls::Status status);
    void start_sctp();
    void drain_sctp();
    void notification(const std::vector<std::uint8_t>& bytes);
    void message(std::uint16_t stream, std::uint32_t ppid, std::vector<std::uint8_t> bytes);
    void open_pending();
    void reset_stream(std::uint16_t stream);
    void close_channel(const std::shared_ptr<ChannelState>& channel);
    void flush();
    void lost(State state);
    void teardown();

    static void on_candidate(NiceAgent*, NiceCandidate* candidate, gpointer self);
    static void on_component(NiceAgent*, guint, guint, guint state, gpointer self);
    static void on_receive(NiceAgent*, guint, guint, guint size, gchar* data, gpointer self);
    static gboolean on_tick(gpointer self);

    const Configuration config_;
    const std::uintptr_t number_;
    void* address() const { return reinterpret_cast<void*>(number_); }

    mutable std::mutex lock_;  // the descriptions and candidate lists
    std::optional<Description> local_, remote_;
    // Set on the caller's thread at once, while local_ is filled in later on the loop thread. In
    // between, this flag is what tells that an offer of ours is open.
    bool offering_ = false;
    std::vector<Candidate> accepted_;
    std::vector<Candidate> pending_candidates_;
    bool remote_applied_ = false;

    std::atomic<State> state_{State::New};
    std::atomic<bool> closing_{false};
    // A plain bool, since it is read and written on the loop thread alone.
    bool torn_down_ = false;

    GMainContext* context_ = nullptr;
    GMainLoop* loop_ = nullptr;
    NiceAgent* agent_ = nullptr;
    guint stream_ = 0;
    std::string ufrag_, pwd_;
    std::thread thread_;
    std::mutex thread_lock_;
    std::atomic<std::thread::id> loop_id_{};

    std::mutex queue_lock_;
    std::deque<std::function<void()>> tasks_;
    // True while a source for run_tasks is attached and has not yet taken its batch.
    bool scheduled_ = false;
    // Set when the loop has ended; from then on post drops its tasks.
    bool finished_ = false;

    bool ice_up_ = false;
    bool gathering_ = false;
    std::atomic<Dtls*> dtls_{nullptr};
    std::unique_ptr<Dtls> dtls_owner_;
    bool dtls_client_ = false;
    GSource* tick_ = nullptr;

    std::recursive_mutex send_lock_;  // the socket, the channels and their queues
    struct socket* socket_ = nullptr;
    std::atomic<bool> sctp_pending_{false};
    std::atomic<bool> sctp_up_{false};
    std::atomic<std::size_t> remote_max_{65536};
    std::map<std::uint16_t, std::shared_ptr<ChannelState>> channels_;
    std::vector<std::shared_ptr<ChannelState>> pending_channels_;
    // 0 means that no stream has been given out yet; open_pending then picks the first from the
    // DTLS role.
    std::uint16_t next_stream_ = 0;
    // Messages still being put together, by stream: the payload protocol identifier and the bytes
    // so far.
    std::map<std::uint16_t, std::pair<std::uint32_t, std::vector<std::uint8_t>>> incoming_;
    std::map<std::uint16_t, bool> oversized_;
    std::vector<std::uint8_t> notification_;
};

namespace {

// Called by usrsctp with the number that stands for the connection, from the loop thread, the
// timer thread or a sender's thread. Without a connected DTLS session the packet is refused with
// -1.
int sctp_output(void* address, void* buffer, std::size_t length, std::uint8_t, std::uint8_t) {
    auto connection = registered(address);
    Dtls* dtls = connection ? connection->dtls() : nullptr;
    if (!dtls || !dtls->send(static_cast<const std::uint8_t*>(buffer), length)) return -1;
    return 0;
}

// Runs inside usrsctp, so it reads nothing itself and leaves that to a task on the loop thread.
void sctp_upcall(struct socket*, void* address, int) {
    if (auto connection = registered(address)) connection->sctp_event();
}

// The 16 bytes of an address, IPv4 as IPv4-mapped IPv6; false for anything else.
bool address_bytes(const std::string& text, unsigned char (&out)[16]) {
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
        // The mapped form is ten zero bytes, two of 0xFF and the four IPv4 bytes, so the dotted
        // and the mapped spelling of one address compare equal.
        std::memset(out, 0, 10);
        out[10] = out[11] = 0xFF;
        std::memcpy(out + 12, &v4, 4);
        return true;
    }
    return inet_pton(AF_INET6, text.c_str(), out) == 1;
}

// Compares the binary form, so two spellings of one IPv6 address match. List entries that are not
// numeric addresses are skipped, and an address that is not numeric matches nothing.
bool among(const std::string& address, const std::vector<std::string>& list) {
    unsigned char a[16], b[16];
    if (!address_bytes(address, a)) return false;
    for (const auto& entry : list)
        if (address_bytes(entry, b) && std::memcmp(a, b, 16) == 0) return true;
    return false;
}

// Gives the first IPv4 address found, or an empty string when the name does not resolve.
std::string resolve_ipv4(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return {};
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr, text, sizeof text);
    freeaddrinfo(found);
    return text;
}

}  // namespace

// Prepares the agent without running anything: sources attached to the context wait until start
// runs the loop. When a constructor throws its destructor does not run, so the failure paths below
// release the loop, context and agent by hand.
Connection::Connection(Configuration config) : config_(std::move(config)), number_(next_number++) {
    start_sctp_library();
    local_fingerprint();  // makes the certificate now, not on the loop thread
    // GLib ends the whole process when its context finds no descriptor for its wakeup:
    // find out first, and refuse this connection instead.
    if (int probe = eventfd(0, EFD_CLOEXEC); probe >= 0) ::close(probe);
    else throw std::runtime_error("no descriptor is left for a peer connection");
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
    agent_ = nice_agent_new_full(context_, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_ICE_TRICKLE);
    if (!agent_) {
        g_main_loop_unref(loop_);
        g_main_context_unref(context_);
        throw std::runtime_error("cannot make an ICE agent");
    }
    // With keepalive-conncheck libnice uses connectivity checks as keepalives and expects replies,
    // so a remote that vanishes shows up as a failed component.
    g_object_set(agent_, "ice-tcp", FALSE, "ice-udp", TRUE, "keepalive-conncheck", TRUE, nullptr);
    // The property exists only in libnice builds with UPnP support, and setting an unknown
    // property makes GObject print a warning.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent_), "upnp")) g_object_set(agent_, "upnp", FALSE, nullptr);
    if (config_.bindAddress) {
        NiceAddress address;
        if (!nice_address_set_from_string(&address, config_.bindAddress->c_str())) {
            g_object_unref(agent_);
            g_main_loop_unref(loop_);
            g_main_context_unref(context_);
            throw std::invalid_argument("bad bind address \"" + *config_.bindAddress + "\"");
        }
        // Once an address is added by hand, libnice gathers on the added addresses and no longer
        // on all interfaces.
        nice_agent_add_local_address(agent_, &address);
    } else if (config_.allowLoopback) {
        // TRUE includes the loopback addresses, which libnice leaves out by itself. The other
        // interfaces must be added as well, because a list made by hand replaces the automatic
        // one.
        GList* ips = nice_interfaces_get_local_ips(TRUE);
        for (GList* i = ips; i; i = i->next) {
            NiceAddress address;
            if (nice_address_set_from_string(&address, static_cast<const char*>(i->data)))
                nice_agent_add_local_address(agent_, &address);
        }
        g_list_free_full(ips, g_free);
    }
    stream_ = nice_agent_add_stream(agent_, 1);
    gchar *ufrag = nullptr, *pwd = nullptr;
    // Copied here so that later descriptions can be written from ufrag_ and pwd_ without asking
    // the agent; the strings returned by libnice are ours to free.
    nice_agent_get_local_credentials(agent_, stream_, &ufrag, &pwd);
    ufrag_ = ufrag ? ufrag : "";
    pwd_ = pwd ? pwd : "";
    g_free(ufrag);
    g_free(pwd);
    g_signal_connect(agent_, "new-candidate-full", G_CALLBACK(on_candidate), this);
    g_signal_connect(agent_, "component-state-changed", G_CALLBACK(on_component), this);
    // Binds reception to our context, so on_receive runs on the loop thread like the signal
    // handlers do.
    nice_agent_attach_recv(agent_, stream_, 1, context_, on_receive, this);
    remote_max_ = 65536;
}

// After a normal close teardown has already released the agent and set it to null. The agent is
// released here when the loop never ran, for example when start could not make a thread.
Connection::~Connection() {
    if (agent_) g_object_unref(agent_);
    if (loop_) g_main_loop_unref(loop_);
    if (context_) g_main_context_unref(context_);
}

void Connection::start() {
    {
        // Registered before the thread exists, so that usrsctp callbacks can find the connection
        // as soon as the loop starts SCTP.
        std::lock_guard lock(registry_lock);
        registry[number_] = weak_from_this();
    }
    auto self = shared_from_this();
    std::lock_guard lock(thread_lock_);
    try {
        // The thread holds a shared pointer to the connection, so raw this pointers in tasks,
        // sources and signal handlers stay valid until run returns.
        thread_ = std::thread([self] { self->run(); });
    } catch (const std::system_error&) {
        {
            std::lock_guard hold(registry_lock);
            registry.erase(number_);
        }
        throw std::runtime_error("no thread can be started for a peer connection");
    }
}

void Connection::run() {
    platform::name_this_thread("rtc-peer");
    loop_id_ = std::this_thread::get_id();
    g_main_context_push_thread_default(context_);
    // Blocks until teardown quits the loop.
    g_main_loop_run(loop_);
    {
        std::lock_guard lock(queue_lock_);
        finished_ = true;
        // Tasks that were never run are dropped together with the channels they hold.
        tasks_.clear();
    }
    // Dispatches sources that are still ready, without waiting, so that late clean-up in the
    // context is done before the thread ends.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_context_pop_thread_default(context_);
}

// Queues work for the loop thread and may be called from any thread, the loop thread included. One
// source serves all tasks queued before it runs, so a burst of posts attaches a single source.
void Connection::post(std::function<void()> task) {
    std::lock_guard lock(queue_lock_);
    if (finished_) return;
    tasks_.push_back(std::move(task));
    if (scheduled_) return;
    scheduled_ = true;
    GSource* source = g_idle_source_new();
    // An idle source has low priority by default; at the default priority tasks take turns with
    // network and timer sources and cannot be starved by them.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_tasks, this, nullptr);
    g_source_attach(source, context_);
    g_source_unref(source);
}

gboolean Connection::run_tasks(gpointer data) {
    auto* self = static_cast<Connection*>(data);
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(self->queue_lock_);
        // Takes the whole batch and releases the lock before running it, so tasks can post new
        // ones; those run in a later batch, because scheduled_ is already cleared.
        batch.swap(self->tasks_);
        self->scheduled_ = false;
    }
    for (auto& task : batch) {
        // After teardown the agent is gone, so the tasks behind it in the batch must not run.
        if (self->torn_down_) break;
        task();
    }
    return G_SOURCE_REMOVE;
}

// Closed is final and Failed can only become Closed. For example, Failed followed by Connected
// changes nothing, while Failed followed by Closed is reported. A repeated state does not call the
// handler again.
void Connection::set_state(State state) {
    State now = state_.load();
    if (now == state || now == State::Closed) return;
    if (now == State::Failed && state != State::Closed) return;
    state_ = state;
    if (auto callback = take(&Connection::on_state_)) callback(state);
}

// ---- descriptions and candidates

void Connection::set_local_description() {
    {
        std::lock_guard lock(lock_);
        if (closing_) throw std::logic_error("the peer connection is closed");
        // Does nothing when an offer is already under way or when a remote offer has come, since
        // apply_remote then writes the answer by itself.
        if (local_ || remote_ || offering_) return;
        offering_ = true;
    }
    post([this] {
        // The offering side takes the controlling role in ICE, and apply_remote sets the opposite
        // when answering.
        g_object_set(agent_, "controlling-mode", TRUE, nullptr);
        Description offer(Description::Type::Offer, "0", ufrag_, pwd_, local_fingerprint(), Description::Role::ActPass,
                          kSctpPort, config_.maxMessageSize.value_or(kDefaultMaxMessage));
        {
            std::lock_guard lock(lock_);
            // Stored before announce and gather, because the handler may ask for the local
            // description and on_candidate takes the mid from it.
            local_ = offer;
        }
        announce(offer);
        gather();
    });
}

// Checks the order of offer and answer on the caller's thread, so mistakes are thrown to the
// caller, and leaves the work to apply_remote. The remote description can be read back as soon as
// this returns, though the loop may not have applied it yet.
void Connection::set_remote_description(Description description) {
    {
        std::lock_guard lock(lock_);
        if (closing_) throw std::logic_error("the peer connection is closed");
        if (description.type() == Description::Type::Offer) {
            if (offering_) throw std::logic_error("an offer while our own offer is open");
            if (remote_) {
                // A repeated offer with the same ICE credentials changes nothing for data
                // channels; anything else would be an ICE restart, which is not supported.
                if (remote_->iceUfrag() != description.iceUfrag() || remote_->icePwd() != description.icePwd())
                    throw std::logic_error("ICE restart is not supported");
                for (const auto& candidate : description.candidates())
                    if (pending_candidates_.size() < kMostPendingCandidates) pending_candidates_.push_back(candidate);
                post([this] {
                    apply_remote();
                    // The page renegotiates: it waits for an answer again.
                    std::optional<Description> answer;
                    {
                        std::lock_guard lock(lock_);
                        answer = local_;
                    }
                    if (answer) announce(*answer);
                });
                return;
            }
        } else if (!offering_ || remote_) {
            throw std::logic_error("an answer without an offer of ours");
        }
        remote_ = description;
        // Candidates inside the description join the same waiting list as trickled ones, so both
        // meet the same limits and filter.
        for (const auto& candidate : description.candidates())
            if (pending_candidates_.size() < kMostPendingCandidates) pending_candidates_.push_back(candidate);
    }
    post([this] { apply_remote(); });
}

// Candidates may come before the remote description; they wait in the list until apply_remote
// finds one. After close, or with the list full, a candidate is ignored without an error.
void Connection::add_remote_candidate(Candidate candidate) {
    {
        std::lock_guard lock(lock_);
        if (closing_) return;
        if (pending_candidates_.size() >= kMostPendingCandidates) return;
        pending_candidates_.push_back(std::move(candidate));
    }
    post([this] { apply_remote(); });
}

// Applies the remote description once, then any candidates waiting for it.
void Connection::apply_remote() {
    std::optional<Description> remote;
    std::vector<Candidate> candidates;
    bool first = false;
    {
        std::lock_guard lock(lock_);
        if (!remote_) return;  // candidates wait for the description
        remote = remote_;
        // Takes the waiting candidates and marks the description as applied under one lock, so
        // tasks posted for several candidates neither add one twice nor set up the session twice.
        candidates.swap(pending_candidates_);
        first = !remote_applied_;
        remote_applied_ = true;
    }
    if (first) {
        const bool answering = remote->type() == Description::Type::Offer;
        // The answerer takes the client role unless the offer insists on it itself.
        if (answering) dtls_client_ = remote->role() != Description::Role::Active;
        else dtls_client_ = remote->role() == Description::Role::Passive;
        // A maximum of 0 in the description means no limit, so it becomes the largest size_t and
        // the check in send_message lets any size pass.
        remote_max_ = remote->maxMessageSize() == 0 ? SIZE_MAX : remote->maxMessageSize();
        if (answering) g_object_set(agent_, "controlling-mode", FALSE, nullptr);
        nice_agent_set_remote_credentials(agent_, stream_, remote->iceUfrag().c_str(), remote->icePwd().c_str());
        // Made before candidates reach the agent, since ice_state starts the handshake only when
        // this object exists. The writer sends each DTLS datagram over the ICE component.
        dtls_owner_ = std::make_unique<Dtls>(dtls_client_, remote->fingerprint(), [this](const std::uint8_t* data, std::size_t size) {
            nice_agent_send(agent_, stream_, 1, static_cast<guint>(size), reinterpret_cast<const gchar*>(data));
        });
        dtls_ = dtls_owner_.get();
        if (answering) {
            Description answer(Description::Type::Answer, remote->mid(), ufrag_, pwd_, local_fingerprint(),
                               dtls_client_ ? Description::Role::Active : Description::Role::Passive, kSctpPort,
                               config_.maxMessageSize.value_or(kDefaultMaxMessage));
            {
                std::lock_guard lock(lock_);
                local_ = answer;
            }
            // The answer is announced before gathering starts, so its handler runs before the
            // handler for the first local candidate.
            announce(answer);
            gather();
        }
        set_state(State::Connecting);
    }
    for (const auto& candidate : candidates) add_now(candidate);
    if (remote->endOfCandidates()) nice_agent_peer_candidate_gathering_done(agent_, stream_);
}

void Connection::announce(const Description& description) {
    if (auto callback = take(&Connection::on_local_description_)) callback(description);
}

// Runs once per connection, and of the configured servers it uses the first. An unresolved STUN
// server is logged and gathering goes on without it, which still yields host candidates.
void Connection::gather() {
    if (gathering_) return;
    gathering_ = true;
    if (!config_.iceServers.empty()) {
        const auto& server = config_.iceServers.front();
        // The agent's stun-server property takes an IP address, so the host name is resolved
        // first.
        const std::string address = resolve_ipv4(server.hostname);
        if (address.empty()) log(LogLevel::Warning, "cannot resolve STUN server " + server.hostname);
        else g_object_set(agent_, "stun-server", address.c_str(), "stun-server-port", guint(server.port), nullptr);
    }
    if (!nice_agent_gather_candidates(agent_, stream_)) {
        log(LogLevel::Warning, "cannot gather ICE candidates");
        set_state(State::Failed);
    }
}

void Connection::add_now(const Candidate& candidate) {
    {
        std::lock_guard lock(lock_);
        // The limit counts accepted candidates, so the ones dropped by the filter below do not use
        // it up.
        if (accepted_.size() >= kMostRemoteCandidates) return;
    }
    // A candidate must be usable and, when the configuration lists remote addresses, its address
    // must be in that list; an empty list sets no restriction.
    if (!candidate.usable(config_.allowLoopback) ||
        (!config_.remoteAddresses.empty() && !among(candidate.address(), config_.remoteAddresses))) {
        log(LogLevel::Info, "remote candidate dropped: " + candidate.candidate());
        return;
    }
    // Indexed by Candidate::Type, so the order must follow that enum.
    static const NiceCandidateType types[] = {NICE_CANDIDATE_TYPE_HOST, NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE,
                                              NICE_CANDIDATE_TYPE_PEER_REFLEXIVE, NICE_CANDIDATE_TYPE_RELAYED};
    NiceCandidate* made = nice_candidate_new(types[static_cast<int>(candidate.type())]);
    made->stream_id = stream_;
    made->component_id = 1;
    made->transport = NICE_CANDIDATE_TRANSPORT_UDP;
    made->priority = candidate.priority();
    g_strlcpy(made->foundation, candidate.foundation().c_str(), NICE_CANDIDATE_MAX_FOUNDATION);
    bool ok = nice_address_set_from_string(&made->addr, candidate.address().c_str());
    if (ok) {
        nice_address_set_port(&made->addr, candidate.port());
        GSList* list = g_slist_append(nullptr, made);
        // Gives the number of candidates added. The list and the candidate remain ours, so both
        // are freed afterwards.
        ok = nice_agent_set_remote_candidates(agent_, stream_, 1, list) > 0;
        g_slist_free(list);
    }
    nice_candidate_free(made);
    // Recorded only once the agent has taken it, so remote_candidates lists what ICE may really
    // use.
    if (ok) {
        std::lock_guard lock(lock_);
        accepted_.push_back(candidate);
    }
}

void Connection::on_candidate(NiceAgent* agent, NiceCandidate* candidate, gpointer data) {
    auto* self = static_cast<Connection*>(data);
    // The agent may report other transports; this connection offers UDP alone.
    if (self->torn_down_ || candidate->transport != NICE_CANDIDATE_TRANSPORT_UDP) return;
    gchar* text = nice_agent_generate_local_candidate_sdp(agent, candidate);
    if (!text) return;
    std::string mid;
    {
        std::lock_guard lock(self->lock_);
        if (self->local_) mid = self->local_->mid();
    }
    // Called from C code in libnice, which an exception must not cross. The text is freed after
    // the handler has run.
    try {
        Candidate local(text, mid);
        if (auto callback = self->take(&Connection::on_local_candidate_)) callback(local);
    } catch (const std::invalid_argument&) {
        log(LogLevel::Warning, std::string("unreadable local candidate ") + text);
    }
    g_free(text);
}

// ---- ICE, DTLS

void Connection::on_component(NiceAgent*, guint, guint, guint state, gpointer data) {
    static_cast<Connection*>(data)->ice_state(state);
}

void Connection::ice_state(guint state) {
    if (torn_down_) return;
    if (state == NICE_COMPONENT_STATE_FAILED) {
        log(LogLevel::Info, "ICE failed");
        lost(State::Failed);
        return;
    }
    // Connected and Ready may both be reported, and more than once, so ice_up_ makes the handshake
    // start a single time.
    if ((state == NICE_COMPONENT_STATE_CONNECTED || state == NICE_COMPONENT_STATE_READY) && !ice_up_ && dtls_owner_) {
        ice_up_ = true;
        // Every 50 ms the timer gives DTLS a chance to resend a lost flight, since OpenSSL has no
        // timer of its own. Our own reference to the source lets teardown destroy it early.
        tick_ = g_timeout_source_new(50);
        g_source_set_callback(tick_, on_tick, this, nullptr);
        g_source_attach(tick_, context_);
        dtls_status(dtls_owner_->start());
    }
}

gboolean Connection::on_tick(gpointer data) {
    auto* self = static_cast<Connection*>(data);
    if (self->torn_down_ || !self->dtls_owner_) return G_SOURCE_REMOVE;
    self->dtls_status(self->dtls_owner_->tick());
    // The timer is needed for the handshake only. Returning G_SOURCE_REMOVE detaches the source,
    // and the unref gives up the reference kept in tick_.
    if (self->dtls_owner_->status() != Dtls::Status::Handshaking) {
        g_source_unref(self->tick_);
        self->tick_ = nullptr;
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

void Connection::on_receive(NiceAgent*, guint, guint, guint size, gchar* data, gpointer self) {
    static_cast<Connection*>(self)->received(reinterpret_cast<const std::uint8_t*>(data), size);
}

void Connection::received(const std::uint8_t* data, std::size_t size) {
    if (torn_down_ || !dtls_owner_) return;
    std::vector<std::vector<std::uint8_t>> records;
    // The status is handled before the records: when this datagram completes the handshake,
    // dtls_status makes the SCTP socket that the records in the same datagram need.
    dtls_status(dtls_owner_->feed(data, size, records));
    for (const auto& record : records) {
        if (!socket_) break;
        // Feeds one SCTP packet to the stack. The number from address() selects the association,
        // as it was registered in start_sctp.
        usrsctp_conninput(address(), record.data(), record.size(), 0);
    }
}

void Connection::dtls_status(Dtls::Status status) {
    switch (status) {
    case Dtls::Status::Handshaking: break;
    case Dtls::Status::Connected:
        // The status is reported again with each datagram, so the checks keep a second socket from
        // being made.
        if (!socket_ && !sctp_up_) start_sctp();
        break;
    case Dtls::Status::Failed: lost(State::Failed); break;
    case Dtls::Status::Closed: lost(State::Closed); break;
    }
}

// ---- SCTP

void Connection::start_sctp() {
    if (state_ == State::Failed || state_ == State::Closed) return;
    usrsctp_register_address(address());
    struct socket* made = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
    if (!made) {
        log(LogLevel::Error, "cannot make an SCTP socket");
        lost(State::Failed);
        return;
    }
    // Reads and sends must not block, because drain_sctp and flush work until SCTP reports that it
    // has no data or no room.
    usrsctp_set_non_blocking(made, 1);
    usrsctp_set_upcall(made, sctp_upcall, address());
    linger no_linger{1, 0};  // closing aborts the association at once
    usrsctp_setsockopt(made, SOL_SOCKET, SO_LINGER, &no_linger, sizeof no_linger);
    int on = 1;
    usrsctp_setsockopt(made, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on);
    // Turns off the delay that bundles small messages, so a short message goes out at once.
    usrsctp_setsockopt(made, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on);
    sctp_assoc_value reset{};
    reset.assoc_id = SCTP_ALL_ASSOC;
    // Allows streams to be reset, which is how a data channel is closed; without it reset_stream
    // would be refused.
    reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
    usrsctp_setsockopt(made, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &reset, sizeof reset);
    // notification ignores the dry event itself, but its arrival runs drain_sctp, whose final
    // flush sends messages that found no room before.
    for (std::uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SENDER_DRY_EVENT}) {
        struct sctp_event event{};
        event.se_assoc_id = SCTP_ALL_ASSOC;
        event.se_type = type;
        event.se_on = 1;
        usrsctp_setsockopt(made, IPPROTO_SCTP, SCTP_EVENT, &event, sizeof event);
    }
    sctp_initmsg init{};
    init.sinit_num_ostreams = kSctpStreams;
    init.sinit_max_instreams = kSctpStreams;
    usrsctp_setsockopt(made, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init);
    sctp_paddrparams path{};
    path.spp_assoc_id = SCTP_FUTURE_ASSOC;
    // Path MTU discovery is off, as the stack sees no real network path; the fixed size is used in
    // its place.
    path.spp_flags = SPP_PMTUD_DISABLE;
    path.spp_pathmtu = kSctpMtu;
    usrsctp_setsockopt(made, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &path, sizeof path);
    int buffer = kSctpBuffer;
    usrsctp_setsockopt(made, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
    usrsctp_setsockopt(made, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);

    sockaddr_conn local{};
    local.sconn_family = AF_CONN;
    local.sconn_port = htons(kSctpPort);
    local.sconn_addr = address();
    std::uint16_t remote_port = kSctpPort;
    {
        std::lock_guard lock(lock_);
        if (remote_) remote_port = remote_->sctpPort();
    }
    // Both ends carry our own number, because here it names the connection and not a place on the
    // network. The ports alone can differ.
    sockaddr_conn remote = local;
    remote.sconn_port = htons(remote_port);
    {
        std::lock_guard lock(send_lock_);
        // Set before connect, because connecting can already send packets and cause events that
        // look for the socket.
        socket_ = made;
    }
    // Both peers connect and neither listens; SCTP merges the two attempts into one association.
    // On a non-blocking socket EINPROGRESS is the normal result, and SCTP_COMM_UP reports success
    // later.
    if (usrsctp_bind(made, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0 ||
        (usrsctp_connect(made, reinterpret_cast<sockaddr*>(&remote), sizeof remote) < 0 && errno != EINPROGRESS)) {
        log(LogLevel::Error, std::string("cannot start SCTP: ") + std::strerror(errno));
        lost(State::Failed);
    }
}

void Connection::drain_sctp() {
    // Cleared before reading: an event that comes during the loop then posts another run, and its
    // data is not left waiting.
    sctp_pending_ = false;
    if (torn_down_ || !socket_) return;
    std::vector<std::uint8_t> buffer(65536);
    for (;;) {
        sctp_rcvinfo info{};
        socklen_t info_size = sizeof info;
        unsigned info_type = 0;
        int flags = 0;
        sockaddr_conn from{};
        socklen_t from_size = sizeof from;
        const ssize_t got = usrsctp_recvv(socket_, buffer.data(), buffer.size(), reinterpret_cast<sockaddr*>(&from),
                                          &from_size, &info, &info_size, &info_type, &flags);
        // Usually means that nothing is left to read.
        if (got < 0) break;
        if (got == 0) {
            // End of stream counts as a normal close only if the association had been up.
            lost(sctp_up_ ? State::Closed : State::Failed);
            break;
        }
        if (flags & MSG_NOTIFICATION) {
            // A notification may come in pieces; it is joined until MSG_EOR, and one that grows
            // past 65536 bytes without an end is discarded.
            notification_.insert(notification_.end(), buffer.begin(), buffer.begin() + got);
            if (flags & MSG_EOR) {
                std::vector<std::uint8_t> bytes;
                bytes.swap(notification_);
                notification(bytes);
            } else if (notification_.size() > 65536) {
                notification_.clear();
            }
        } else if (info_type == SCTP_RECVV_RCVINFO) {
            const std::uint16_t stream = info.rcv_sid;
            auto& [ppid, bytes] = incoming_[stream];
            ppid = ntohl(info.rcv_ppid);
            // With the default limit of 262144, four full reads of 65536 bytes just fit and one
            // more byte makes the message oversized. The flag stays set until the end of the
            // message, so its later pieces are not taken for a new one.
            bool& oversized = oversized_[stream];
            // A message beyond what we announced is dropped whole.
            if (!oversized && bytes.size() + got > config_.maxMessageSize.value_or(kDefaultMaxMessage)) {
                oversized = true;
                bytes.clear();
            }
            if (!oversized) bytes.insert(bytes.end(), buffer.begin(), buffer.begin() + got);
            if (flags & MSG_EOR) {
                std::vector<std::uint8_t> whole;
                whole.swap(bytes);
                // Copied out because the erase calls below destroy the entries that these
                // references point to.
                const bool drop = oversized;
                const std::uint32_t kind = ppid;
                incoming_.erase(stream);
                oversized_.erase(stream);
                if (!drop) message(stream, kind, std::move(whole));
            }
        }
        if (torn_down_ || !socket_) return;
    }
    // Reading may have processed acknowledgements that freed send space, so queued messages get
    // another try.
    flush();
}

void Connection::notification(const std::vector<std::uint8_t>& bytes) {
    using Header = decltype(sctp_notification::sn_header);
    if (bytes.size() < sizeof(Header)) return;
    Header header;
    // Copied into a real structure, since the byte buffer need not be aligned for one.
    std::memcpy(&header, bytes.data(), sizeof header);
    if (header.sn_type == SCTP_ASSOC_CHANGE && bytes.size() >= sizeof(sctp_assoc_change)) {
        sctp_assoc_change change;
        std::memcpy(&change, bytes.data(), sizeof change);
        switch (change.sac_state) {
        case SCTP_COMM_UP:
            // Guards against a repeated event. Channels created before this moment get their
            // streams now.
            if (!sctp_up_) {
                sctp_up_ = true;
                set_state(State::Connected);
                open_pending();
            }
            break;
        case SCTP_COMM_LOST:
        case SCTP_SHUTDOWN_COMP: lost(sctp_up_ ? State::Closed : State::Failed); break;
        case SCTP_CANT_STR_ASSOC: lost(State::Failed); break;
        default: break;
        }
    } else if (header.sn_type == SCTP_STREAM_RESET_EVENT && bytes.size() >= sizeof(sctp_stream_reset_event)) {
        sctp_stream_reset_event event;
        std::memcpy(&event, bytes.data(), sizeof event);
        if (event.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) return;
        // An outgoing reset is the echo of our own request; only an incoming one means that the
        // remote closed a channel.
        if (!(event.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN)) return;
        const std::size_t count = (std::min<std::size_t>(bytes.size(), event.strreset_length) - sizeof event) / 2;
        for (std::size_t i = 0; i < count; ++i) {
            std::uint16_t stream;
            std::memcpy(&stream, bytes.data() + sizeof event + 2 * i, 2);
            // The remote closed its side of the channel: close ours too.
            std::shared_ptr<ChannelState> channel;
            {
                std::lock_guard lock(send_lock_);
                auto found = channels_.find(stream);
                if (found != channels_.end()) channel = found->second;
            }
            if (channel) close_channel(channel);
        }
    }
}

// Handles one complete message from a stream: channel protocol messages open channels, others go
// to the channel's handlers. The lock is held only for lookups and queueing, so handlers run
// without it.
void Connection::message(std::uint16_t stream, std::uint32_t ppid, std::vector<std::uint8_t> bytes) {
    std::shared_ptr<ChannelState> channel;
    {
        std::lock_guard lock(send_lock_);
        auto found = channels_.find(stream);
        if (found != channels_.end()) channel = found->second;
    }
    if (ppid == PpidControl) {
        const auto read = read_channel_message(bytes.data(), bytes.size());
        if (!read) return;
        if (read->kind == ChannelMessage::Kind::Ack) {
            // The exchange makes on_open run once, even if the remote repeats its ack.
            if (channel && !channel->closed && !channel->open.exchange(true))
                if (auto callback = channel->take(&ChannelState::on_open)) callback();
            return;
        }
        if (channel) return;  // the stream is in use
        auto made = std::make_shared<ChannelState>();
        made->connection = weak_from_this();
        made->settings = read->open;
        made->stream = stream;
        made->open = true;
        {
            std::lock_guard lock(send_lock_);
            // The ack is queued before the application sees the channel, so it goes ahead of any
            // message sent from a handler.
            made->queue.push_back({PpidControl, write_channel_ack(), true});
            channels_[stream] = made;
        }
        flush();
        auto handle = std::make_shared<DataChannel>(made);
        if (auto callback = take(&Connection::on_channel_)) callback(handle);
        // on_open follows the channel handler, so a function set there with onOpen is called too.
        // The flags are read again because the channel may have been closed meanwhile.
        if (made->open && !made->closed)
            if (auto callback = made->take(&ChannelState::on_open)) callback();
        return;
    }
    // Data for an unknown stream, or for a channel that is not open, is dropped.
    if (!channel || !channel->open || channel->closed) return;
    switch (ppid) {
    case PpidString:
    case PpidStringEmpty:
        // The "empty" kinds carry a filler byte, because SCTP cannot send a message without data;
        // the handler gets an empty value and not that byte.
        if (auto callback = channel->take(&ChannelState::on_string))
            callback(ppid == PpidString ? std::string(bytes.begin(), bytes.end()) : std::string());
        break;
    case PpidBinary:
    case PpidBinaryEmpty:
        if (auto callback = channel->take(&ChannelState::on_binary)) {
            binary data;
            if (ppid == PpidBinary) {
                data.resize(bytes.size());
                if (!bytes.empty()) std::memcpy(data.data(), bytes.data(), bytes.size());
            }
            callback(std::move(data));
        }
        break;
    default: break;  // the deprecated partial kinds and unknown ones
    }
}

// Gives streams to waiting channels once the association is up and queues the open message for
// each. It cannot run earlier, because the DTLS role decides which half of the stream numbers is
// ours.
void Connection::open_pending() {
    std::vector<std::shared_ptr<ChannelState>> opened;
    {
        std::lock_guard lock(send_lock_);
        for (auto& channel : pending_channels_) {
            if (channel->closed) continue;
            // The DTLS client takes the even streams, the server the odd ones.
            std::uint16_t stream = next_stream_ ? next_stream_ : (dtls_client_ ? 0 : 1);
            while (channels_.count(stream) && stream < kSctpStreams) stream += 2;
            if (stream >= kSctpStreams) break;
            // Steps of two keep the parity: the client gives out 0, 2, 4 and the server 1, 3, 5,
            // so both sides can open channels at the same time without picking the same stream.
            next_stream_ = static_cast<std::uint16_t>(stream + 2);
            channel->stream = stream;
            channel->queue.push_front({PpidControl, write_channel_open(channel->settings), true});
            channels_[stream] = channel;
        }
        pending_channels_.clear();
    }
    flush();
}

// The channel can be created at any time before close. It waits in pending_channels_, and if SCTP
// is not up yet the posted task does nothing and SCTP_COMM_UP opens it later.
std::shared_ptr<ChannelState> Connection::create_channel(std::string label) {
    if (closing_) throw std::logic_error("the peer connection is closed");
    auto channel = std::make_shared<ChannelState>();
    channel->connection = weak_from_this();
    channel->settings.label = std::move(label);
    {
        std::lock_guard lock(send_lock_);
        pending_channels_.push_back(channel);
    }
    post([this] {
        if (sctp_up_) open_pending();
    });
    return channel;
}

// Runs on the caller's thread. True means that the message was queued, not that it arrived. A
// message above the remote's limit throws, while a channel that is not open returns false.
bool Connection::send_message(ChannelState& channel, std::uint32_t ppid, const std::uint8_t* data, std::size_t size) {
    if (size > remote_max_.load()) throw std::invalid_argument("message larger than the remote peer accepts");
    if (!channel.open || channel.closed) return false;
    {
        std::lock_guard lock(send_lock_);
        if (!socket_ || channel.stream < 0) return false;
        Outgoing item{ppid, {}, false};
        if (size == 0) {
            item.ppid = ppid == PpidString ? PpidStringEmpty : PpidBinaryEmpty;
            // One filler byte stands for the empty message. size is 0, so the buffered amount does
            // not grow.
            item.bytes.assign(1, 0);
        } else {
            item.bytes.assign(data, data + size);
        }
        channel.queue.push_back(std::move(item));
        channel.buffered += size;
    }
    flush();
    return true;
}

// Hands queued messages to SCTP, one per channel in turn, until SCTP has no room.
void Connection::flush() {
    std::lock_guard lock(send_lock_);
    if (!socket_ || !sctp_up_) return;
    bool progress = true;
    while (progress) {
        progress = false;
        // One message per channel and round, so a channel with a long queue cannot hold back the
        // others. The rounds end when none of the queues had anything to send.
        for (auto& [stream, channel] : channels_) {
            if (channel->queue.empty()) continue;
            Outgoing& item = channel->queue.front();
            sctp_sendv_spa spa{};
            spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
            spa.sendv_sndinfo.snd_sid = stream;
            spa.sendv_sndinfo.snd_ppid = htonl(item.ppid);
            if (!item.control) {
                if (channel->settings.unordered()) spa.sendv_sndinfo.snd_flags |= SCTP_UNORDERED;
                // The top bit of the channel type concerns ordering and is masked off: 0x81 & 0x7F
                // is 0x01, a limit on retransmissions, and 0x02 is a limit on lifetime in
                // milliseconds. Other values send reliably.
                const int policy = channel->settings.channel_type & 0x7F;
                if (policy == 0x01 || policy == 0x02) {
                    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
                    spa.sendv_prinfo.pr_policy = policy == 0x01 ? SCTP_PR_SCTP_RTX : SCTP_PR_SCTP_TTL;
                    spa.sendv_prinfo.pr_value = channel->settings.reliability;
                }
            }
            const ssize_t sent = usrsctp_sendv(socket_, item.bytes.data(), item.bytes.size(), nullptr, 0, &spa,
                                               sizeof spa, SCTP_SENDV_SPA, 0);
            // No room: the message stays at the front of its queue, and flush is called again
            // after the next SCTP event or send. After any other error the message is logged and
            // dropped.
            if (sent < 0 && (errno == EWOULDBLOCK || errno == EAGAIN)) return;
            if (sent < 0) log(LogLevel::Warning, std::string("SCTP send failed: ") + std::strerror(errno));
            // Takes off just what send_message added. A 5-byte text counts 5; an empty one added
            // 0, so its filler byte must not be subtracted.
            const std::size_t counted =
                item.control || item.ppid == PpidStringEmpty || item.ppid == PpidBinaryEmpty ? 0 : item.bytes.size();
            channel->buffered -= counted;
            channel->queue.pop_front();
            progress = true;
            if (!socket_) return;
        }
    }
}

void Connection::reset_stream(std::uint16_t stream) {
    std::lock_guard lock(send_lock_);
    if (!socket_ || !sctp_up_) return;
    // The request is a fixed header followed by a list of 16-bit stream numbers, here a single
    // one.
    std::vector<std::uint8_t> request(sizeof(sctp_reset_streams) + sizeof(std::uint16_t));
    auto* reset = reinterpret_cast<sctp_reset_streams*>(request.data());
    reset->srs_assoc_id = SCTP_ALL_ASSOC;
    // Resets our sending direction; the remote resets its own when it sees this.
    reset->srs_flags = SCTP_STREAM_RESET_OUTGOING;
    reset->srs_number_streams = 1;
    std::memcpy(request.data() + sizeof(sctp_reset_streams), &stream, sizeof stream);
    if (usrsctp_setsockopt(socket_, IPPROTO_SCTP, SCTP_RESET_STREAMS, request.data(),
                           static_cast<socklen_t>(request.size())) < 0)
        log(LogLevel::Info, std::string("stream reset failed: ") + std::strerror(errno));
}

void Connection::close_channel(const std::shared_ptr<ChannelState>& channel) {
    // Both sides' closing may lead here, so the exchange lets just the first call do the work and
    // run on_closed.
    if (channel->closed.exchange(true)) return;
    channel->open = false;
    int stream = -1;
    {
        std::lock_guard lock(send_lock_);
        // Messages that were still queued are discarded.
        channel->queue.clear();
        channel->buffered = 0;
        stream = channel->stream;
        if (stream >= 0) channels_.erase(static_cast<std::uint16_t>(stream));
    }
    if (stream >= 0) reset_stream(static_cast<std::uint16_t>(stream));
    if (auto callback = channel->take(&ChannelState::on_closed)) callback();
}

// The connection ended or failed: every channel closes, the state says how.
void Connection::lost(State state) {
    if (state_ == State::Closed || state_ == State::Failed) return;
    std::vector<std::shared_ptr<ChannelState>> all;
    {
        // Moves the channels out under the lock and closes them after it is released, because
        // their handlers may call back into the connection.
        std::lock_guard lock(send_lock_);
        for (auto& [stream, channel] : channels_) all.push_back(channel);
        for (auto& channel : pending_channels_) all.push_back(channel);
        channels_.clear();
        pending_channels_.clear();
    }
    for (auto& channel : all) {
        if (channel->closed.exchange(true)) continue;
        const bool was_open = channel->open.exchange(false);
        channel->buffered = 0;
        // on_closed runs here only for channels that had been open; the connection's own state
        // handler comes last.
        if (was_open)
            if (auto callback = channel->take(&ChannelState::on_closed)) callback();
    }
    set_state(state);
}

// ---- closing

void Connection::close() {
    if (!closing_.exchange(true)) post([this] { teardown(); });
    std::lock_guard lock(thread_lock_);
    if (!thread_.joinable()) return;
    // A thread cannot join itself. The detached thread still holds its shared pointer, so the
    // connection lives until run has returned.
    if (std::this_thread::get_id() == thread_.get_id()) thread_.detach();  // closed from a callback
    else thread_.join();
}

void Connection::teardown() {
    if (torn_down_) return;
    // Must come before the handlers are cleared below, so that the application still hears of
    // closed channels and of the final state.
    lost(State::Closed);
    set_state(State::Closed);  // after a failure too
    torn_down_ = true;
    {
        // Under the send lock: a sender on another thread must not meet a closed socket.
        // Closing sends the remote an ABORT, so the registration goes only after it.
        std::lock_guard lock(send_lock_);
        if (socket_) {
            usrsctp_set_upcall(socket_, nullptr, nullptr);
            usrsctp_close(socket_);
            usrsctp_deregister_address(address());
            socket_ = nullptr;
        }
    }
    {
        std::lock_guard lock(registry_lock);
        registry.erase(number_);
    }
    // Follows the socket, whose ABORT still needed the DTLS session, and precedes the agent, which
    // carries the close_notify.
    if (dtls_owner_) dtls_owner_->shutdown();
    if (tick_) {
        g_source_destroy(tick_);
        g_source_unref(tick_);
        tick_ = nullptr;
    }
    {
        // Dropping the handlers here also releases what they captured, even if the connection
        // object lives on for a while.
        std::lock_guard lock(callbacks_lock_);
        on_local_description_ = nullptr;
        on_local_candidate_ = nullptr;
        on_state_ = nullptr;
        on_channel_ = nullptr;
    }
    nice_agent_attach_recv(agent_, stream_, 1, context_, nullptr, nullptr);
    // The handlers were connected with a raw this pointer, so they are removed while the object
    // surely exists.
    g_signal_handlers_disconnect_by_data(agent_, this);
    nice_agent_remove_stream(agent_, stream_);
    g_object_unref(agent_);
    agent_ = nullptr;
    g_main_loop_quit(loop_);
}

}  // namespace detail

// ---- public faces

DataChannel::DataChannel(std::shared_ptr<detail::ChannelState> state) : state_(std::move(state)) {}
// Dropping the handle does not close the channel: the connection keeps the state and still calls
// its handlers.
DataChannel::~DataChannel() = default;

std::string DataChannel::label() const { return state_->settings.label; }
std::string DataChannel::protocol() const { return state_->settings.protocol; }
bool DataChannel::isOpen() const { return state_->open && !state_->closed; }
bool DataChannel::isClosed() const { return state_->closed; }

bool DataChannel::send(const std::byte* data, std::size_t size) {
    // The weak link fails once the connection is gone, and sending then returns false.
    auto connection = state_->connection.lock();
    return connection && connection->send_message(*state_, detail::PpidBinary, reinterpret_cast<const std::uint8_t*>(data), size);
}
bool DataChannel::send(const binary& data) { return send(data.data(), data.size()); }
bool DataChannel::send(const std::string& text) {
    auto connection = state_->connection.lock();
    return connection &&
           connection->send_message(*state_, detail::PpidString, reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}
bool DataChannel::send(message_variant message) {
    if (auto* text = std::get_if<std::string>(&message)) return send(*text);
    return send(std::get<binary>(message));
}

std::size_t DataChannel::bufferedAmount() const { return state_->buffered; }
std::size_t DataChannel::maxMessageSize() const {
    auto connection = state_->connection.lock();
    // 0 when the connection is gone; otherwise the remote's limit, which is 65536 until a
    // description has been applied.
    return connection ? connection->remote_max_message() : 0;
}

void DataChannel::close() {
    // With a live connection the channel closes a little later on the loop thread, so isClosed may
    // still be false when this returns.
    if (auto connection = state_->connection.lock()) connection->close_channel_soon(state_);
    else state_->closed = true;
}

// Only stores the function. If the channel is already open it is not called afterwards, so set it
// early, for an incoming channel inside the onDataChannel handler.
void DataChannel::onOpen(std::function<void()> callback) {
    std::lock_guard lock(state_->callbacks_lock);
    state_->on_open = std::move(callback);
}
void DataChannel::onClosed(std::function<void()> callback) {
    std::lock_guard lock(state_->callbacks_lock);
    state_->on_closed = std::move(callback);
}
// Replaces both handlers under one lock, so a message never meets a mixed pair.
void DataChannel::onMessage(std::function<void(binary)> binary_callback, std::function<void(std::string)> string_callback) {
    std::lock_guard lock(state_->callbacks_lock);
    state_->on_binary = std::move(binary_callback);
    state_->on_string = std::move(string_callback);
}
void DataChannel::onMessage(std::function<void(message_variant)> callback) {
    onMessage([callback](binary data) { callback(std::move(data)); },
              [callback](std::string text) { callback(std::move(text)); });
}

PeerConnection::PeerConnection(Configuration config)
    : connection_(std::make_shared<detail::Connection>(std::move(config))) {
    // Separate from the constructor, because weak_from_this and shared_from_this work only after
    // the shared pointer exists.
    connection_->start();
}
// Waits for the loop thread, except when destroyed from one of its own callbacks.
PeerConnection::~PeerConnection() { close(); }

PeerConnection::State PeerConnection::state() const { return connection_->state(); }
void PeerConnection::setLocalDescription() { connection_->set_local_description(); }
void PeerConnection::setRemoteDescription(Description description) {
    connection_->set_remote_description(std::move(description));
}
void PeerConnection::addRemoteCandidate(Candidate candidate) { connection_->add_remote_candidate(std::move(candidate)); }
std::vector<Candidate> PeerConnection::remoteCandidates() const { return connection_->remote_candidates(); }
std::optional<Description> PeerConnection::localDescription() const { return connection_->local_description(); }
std::optional<Description> PeerConnection::remoteDescription() const { return connection_->remote_description(); }
std::shared_ptr<DataChannel> PeerConnection::createDataChannel(std::string label) {
    return std::make_shared<DataChannel>(connection_->create_channel(std::move(label)));
}
void PeerConnection::close() { connection_->close(); }

// Descriptions announced before the handler is set are not repeated, so set it before
// setLocalDescription or setRemoteDescription. The same holds for the other handlers below and
// their events.
void PeerConnection::onLocalDescription(std::function<void(Description)> callback) {
    std::lock_guard lock(connection_->callbacks_lock_);
    connection_->on_local_description_ = std::move(callback);
}
void PeerConnection::onLocalCandidate(std::function<void(Candidate)> callback) {
    std::lock_guard lock(connection_->callbacks_lock_);
    connection_->on_local_candidate_ = std::move(callback);
}
void PeerConnection::onStateChange(std::function<void(State)> callback) {
    std::lock_guard lock(connection_->callbacks_lock_);
    connection_->on_state_ = std::move(callback);
}
void PeerConnection::onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> callback) {
    std::lock_guard lock(connection_->callbacks_lock_);
    connection_->on_channel_ = std::move(callback);
}

const char* to_string(PeerConnection::State state) {
    switch (state) {
    case PeerConnection::State::New: return "new";
    case PeerConnection::State::Connecting: return "connecting";
    case PeerConnection::State::Connected: return "connected";
    case PeerConnection::State::Disconnected: return "disconnected";
    case PeerConnection::State::Failed: return "failed";
    case PeerConnection::State::Closed: return "closed";
    }
    // Reached only by a value outside the enum.
    return "?";
}

}  // namespace rtc
