#pragma once
// The decoder pool: worker threads that write each complete channel period as a WAV,
// run jt9, wsprd or tovrek on it, and deliver the decodes to the spot gate, ALL.TXT,
// the history and the per-period summary line.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/modes.hpp"
#include "engine/decode/slots.hpp"

struct Options;
class PskReporter;
class HeardCalls;

class DecoderPool {
public:
    // `stop` is the engine's stop flag (non-zero: stopping); may be null. Either shared
    // pointer may be empty; `heard` is told of every live decode with a sender (the
    // callsign check). Starts the workers; throws after tearing everything down.
    DecoderPool(const Options& options, const std::atomic<int>* stop, std::shared_ptr<PskReporter> psk,
                std::shared_ptr<HeardCalls> heard);
    ~DecoderPool();
    DecoderPool(const DecoderPool&) = delete;
    DecoderPool& operator=(const DecoderPool&) = delete;

    // Queues one period. Live input drops the oldest queued period when the backlog is
    // full; IQ replay waits for room instead.
    void submit(DecodeJob job);
    // Throws the first fatal worker failure, if any.
    void check();
    // Ends the pool: with `wait` the queued periods are decoded first (unless `stop`
    // rises); then as check, and "One or more decoder jobs failed; see diagnostics" when a
    // run failed other than by its time limit (a busy computer costs periods, not the run).
    void finish(bool wait, const std::atomic<int>* stop);
    // Before a changed channel list starts: raises the backlog limit, resolves programs.
    void prepare_channels(const std::vector<DecoderChannel>& channels);

    bool can_wsprnet() const;
    void set_wsprnet(bool on);
    // 1..3, else "Decode depth must be 1..3"; runs already started keep theirs.
    void set_decode_depth(int depth);

    std::string work_folder() const;
    // "Decoder jobs: submitted=..., ..." without a line end.
    std::string statistics();
    // The pool's Performance: fields of the window since the last call; `warn` is set
    // when that window dropped or was late.
    std::string performance(bool* warn);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

// The station's PSK Reporter client as the engine runs it: UDP to the collector, batches
// every five minutes, each sent batch logged in "psk-reports.sqlite3" in the state folder.
std::shared_ptr<PskReporter> station_psk_reporter(const std::string& call, const std::string& grid);
