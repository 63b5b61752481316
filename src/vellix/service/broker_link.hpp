#pragma once
// The service's end of the broker link: the broker socket's thread, the reader of one
// broker connection, the writes every other part makes, the broker's station report,
// the recent spots and the numbered questions the settings API asks the broker.
#include <boost/json.hpp>

#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

namespace vellix {

class Service;
class Session;

class BrokerLink {
public:
    explicit BrokerLink(Service& service);
    ~BrokerLink();
    BrokerLink(const BrokerLink&) = delete;
    BrokerLink& operator=(const BrokerLink&) = delete;

    // Thread body: accepts the broker on its socket until `stop`, then lets the broker go and
    // joins its link's threads.
    void serve(const std::string& socket_path, std::stop_token stop);
    // Queues one text frame for the current broker; false when there is none or the link
    // was given up. Never waits for the broker.
    bool send(const boost::json::object& message);
    void send_config();
    // The broker's last "station" report (empty while none).
    boost::json::object station() const;
    // Since when the broker's report has named receivers to listen on (seconds of the
    // service's clock); 0 while it names none.
    double on_air_since() const;
    bool connected() const;
    // Asks the broker (q put in last) and waits for its answer's list; throws
    // "the receiver broker is not running" or "the receiver broker did not answer".
    boost::json::array ask(boost::json::object message, int seconds);
    // Kept spots in key order.
    boost::json::array spots() const;
    // The handling of one frame from the broker (also for tests without a socket).
    void frame(std::uint8_t type, const std::string& payload, bool from_owner);

    // Bytes a broker that stopped reading may leave waiting before the link is given up.
    static constexpr std::size_t queue_bytes = 8 << 20;
    // What one write to the broker takes at most of what waits.
    static constexpr std::size_t write_batch_bytes = 64 << 10;
    // Spots kept: at most this many, none older than `spot_seconds`; a report of more is ignored.
    static constexpr std::size_t spots_kept_most = 1500;
    static constexpr double spot_seconds = 900;
    static constexpr std::size_t spots_per_report = 400;

    struct Link;

private:
    struct LinkThreads;
    // A listener data message on its way to a WebSocket or relay connection.
    struct Delivery {
        std::shared_ptr<Session> session;
        std::string message;
        bool droppable;
    };
    // `frame`, with listener data kept in `batch` when one is given.
    void take(std::uint8_t type, const std::string& payload, bool from_owner, std::vector<Delivery>* batch);
    // Hands the batch to the network loop in one task.
    void deliver(std::vector<Delivery>& batch);
    void write_loop(std::shared_ptr<Link> l);
    void read_loop(std::shared_ptr<Link> l);
    void restore(const std::shared_ptr<Link>& l);
    void restore_current();
    void end_current();
    void take_spots(const boost::json::object& m);
    void take_import(const boost::json::object& m);

    Service& service_;

    mutable std::mutex lock_;
    std::shared_ptr<Link> link_;  // the current broker, none while there is none
    boost::json::object station_;
    double on_air_since_ = 0;

    mutable std::mutex spots_lock_;
    std::map<std::string, boost::json::array> spots_;

    std::mutex queries_lock_;
    std::condition_variable query_ready_;
    std::int32_t next_query_ = 1;
    std::map<std::int64_t, boost::json::array> answers_;
    std::set<std::int64_t> waiting_;  // answers are kept only for a waiting asker

    std::mutex threads_lock_;
    std::list<LinkThreads> threads_;
};

}  // namespace vellix
