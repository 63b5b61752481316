#pragma once
// Who holds the public port's connections: the counts in total and per address group, how
// far each holder has come, and which of them gives way when the pool is full.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace vellix {

class SlotTable;

// How far the holder of a public connection has come, least first. When the pool is full a
// newcomer takes the place of the least advanced holder, whatever kind it is: one that is
// going anyway (refused, saying goodbye), then one whose client takes nothing of what it
// was sent, then one without a whole request head, then one whose first answer is on its
// way (or a WebSocket that has not tuned), then a keep-alive that has been served. A
// listener who has tuned gives way only when it takes nothing. Age counts before the step:
// a holder that has stayed at its step longer than `SlotTable::lingering` is less advanced
// than any that is still on its way, so a connection milliseconds old whose head is
// arriving keeps its place before a WebSocket that has sat untuned for seconds.
enum class Progress : std::uint8_t { leaving, stalled, arriving, asking, served, listening };

// A public connection's place in the connection counts; returned when the last holder lets go.
struct Slot {
    Slot(SlotTable& table_, std::string group_, std::uint64_t id_) : table(table_), group(std::move(group_)), id(id_) {}
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    // The holder has come this far; told again, it counts as the latest of that step.
    void reached(Progress progress);
    // How the present holder is dropped at once to make room (called on the network loop).
    void holder(std::function<void()> drop);
    SlotTable& table;
    const std::string group;
    const std::uint64_t id;
};

inline constexpr int connections_total = 300;
inline constexpr int connections_per_group = 24;
// A browser opens up to six connections to one host at once: more than that from one
// address at the same step is a crowd, and gives way before others of that step.
inline constexpr int browser_connections = 6;

// The public connections counted, in total and by address group, with how far each holder
// has come. The pool holds at most `connections_total`, fewer when the process's
// descriptors would run out first (an accept that fails leaves nothing to make room with),
// and one address group at most its share.
class SlotTable {
public:
    // `clock`: seconds of a steady clock (the system's when empty; tests move their own).
    explicit SlotTable(std::function<double()> clock = nullptr);
    // The slot for a new connection on `socket`, or none when a limit refuses it;
    // `over_total` for a newcomer whose place a dropped holder is giving back.
    std::shared_ptr<Slot> take(const std::string& group, bool over_total = false, int socket = -1);
    // Connections now counted, in total and for one group.
    int in_use(const std::string& group = "") const;
    // No room for a newcomer without dropping a holder (those dropped already not counted).
    bool full() const;
    // Drops the least advanced holder of another group to make room for a newcomer from
    // `group`: a holder lingering at its step first, then by step; of one step, a crowd's first (a group with more than a browser's connections
    // at that step, or whose holders gave way within `room_pause`), then the one longest at
    // that step.
    // False when nobody gives way, or when more of `group`'s holders than a browser's
    // connections gave way within `room_pause` seconds: a crowd that comes straight back
    // gets in only when there is room, and cannot keep the pool turning over.
    bool make_room(const std::string& group = "");
    static constexpr double room_pause = 10;
    // Seconds a browser's connection takes at most to move on from a step below listening:
    // its head arrives, its WebSocket tunes, its keep-alive asks again.
    static constexpr double lingering = 2;
    // Sizes the pool for this many descriptors (what the process may open, less its own).
    void fit(int descriptors);
    int capacity() const;
    int per_group() const;
    // Whether the pool has emptied since it last had: at most a quarter of the most it
    // counted meanwhile, and at least `ebb` fewer. What a crowd's connections held can then
    // go back to the system; the most counted starts again from the present.
    bool emptied();
    static constexpr int ebb = 64;
    // The step a slot's holder last told (for tests).
    Progress progress(const Slot& slot) const;

private:
    friend struct Slot;
    struct Holder {
        std::string group;
        Progress progress = Progress::arriving;
        std::uint64_t since = 0;  // when it reached that step, in steps told
        double at = 0;            // and in seconds
        int socket = -1;
        std::function<void()> drop;
        bool dropped = false;
    };
    using Holders = std::map<std::uint64_t, Holder>;
    void give_back(const Slot& slot);
    void reached(const Slot& slot, Progress progress);
    void holder(const Slot& slot, std::function<void()> drop);
    Holders::iterator least_advanced(double now, const std::string& newcomer);
    void forget_gave_way(double now);
    std::function<double()> clock_;
    mutable std::mutex lock_;
    int total_ = 0;
    int most_ = 0;     // the most counted since `emptied` was asked
    int dropped_ = 0;  // dropped to make room, not yet given back
    int capacity_ = connections_total;
    int per_group_ = connections_per_group;
    std::map<std::string, int> by_group_;
    Holders holders_;  // oldest connection first
    struct GaveWay {
        double since = 0;  // the first of those counted
        int count = 0;
    };
    std::map<std::string, GaveWay> gave_way_;
    std::deque<std::pair<double, std::string>> gave_way_order_;  // oldest first
    std::uint64_t next_id_ = 1, steps_ = 0;
};

// Whether the client of a connected TCP socket takes nothing: it offers no room for more
// while bytes wait for it.
bool takes_nothing(int socket);

}  // namespace vellix
