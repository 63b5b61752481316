#pragma once
// Where the decodes of one channel period go once the decoder pool has read them: a list
// of sinks, each owning what it writes to and releasing it in its destructor. A new
// consumer of decodes is one more sink, not an edit of the pool.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/decode_record.hpp"
#include "engine/decode/slots.hpp"

class PskReporter;
class WsprReporter;
class SpotGate;
class HistoryWriter;
class HeardCalls;

class DecodeSink {
public:
    virtual ~DecodeSink() = default;
    // The kind a failure of this sink is reported and counted under ("all.txt",
    // "reporters", "history"); null for a sink that tells its own failures.
    virtual const char* kind() const = 0;
    // Takes one period's decodes; a sink may drop those the sinks after it must not see.
    // Throws the user's sentence on failure.
    virtual void take(const DecodeJob& job, std::vector<Decode>& decodes) = 0;
    // After the last period: sends or writes what it still holds.
    virtual void finish() {}
    // "; <its figures>" for the pool's statistics line, or nothing.
    virtual std::string statistics() const { return {}; }
};

using DecodeLog = std::function<void(const std::string& line)>;

// A sink whose claims stay pending until what it let through is written.
class ClaimingSink : public DecodeSink {
public:
    // The calling worker's decodes reached ALL.TXT: its claims hold whatever becomes of us.
    virtual void confirm_written() = 0;
};

// The cross-receiver spot gate: keeps only decodes no other receiver has claimed.
// Unavailable, it says so once and lets every decode through.
std::unique_ptr<ClaimingSink> spot_gate_sink(std::unique_ptr<SpotGate> gate, std::string receiver, DecodeLog log);
// ALL.TXT: owns the descriptor `fd` (open_all_txt of `path`) and closes it; before each
// write it opens `path` again when that no longer names the open file (deleted, moved
// away); after each write it confirms the gate's claims, when there is a gate.
std::unique_ptr<DecodeSink> all_txt_sink(int fd, std::string path, ClaimingSink* claims = nullptr);

// PSK Reporter and WSPRnet: each reception of a decode goes to both (WSPRnet: WSPR only).
class SpotReportSink : public DecodeSink {
public:
    // `heard` (may be empty) hears every sender first; a call of no country goes to no
    // outside network.
    SpotReportSink(std::shared_ptr<PskReporter> psk, std::unique_ptr<WsprReporter> wsprnet,
                   std::shared_ptr<HeardCalls> heard = nullptr);
    ~SpotReportSink() override;
    const char* kind() const override { return "reporters"; }
    void take(const DecodeJob& job, std::vector<Decode>& decodes) override;
    void finish() override;
    std::string statistics() const override;
    WsprReporter* wsprnet() const { return wsprnet_.get(); }

private:
    std::shared_ptr<PskReporter> psk_;
    std::unique_ptr<WsprReporter> wsprnet_;
    std::shared_ptr<HeardCalls> heard_;
};

// The history store: one observation per period with its spot count.
std::unique_ptr<DecodeSink> history_sink(std::unique_ptr<HistoryWriter> history, std::string receiver);

// The pool's work folder: removed, with everything in it, by its owner.
class WorkFolder {
public:
    WorkFolder() = default;
    explicit WorkFolder(std::filesystem::path path) : path_(std::move(path)) {}
    ~WorkFolder();
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    WorkFolder& operator=(WorkFolder&& other) noexcept;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};
