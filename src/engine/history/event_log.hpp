#pragma once
// The event log: signal events as SIG lines on standard error, as survey lines, and as
// JSON lines appended to the signal journal that every engine of the station shares.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/signal.hpp"

namespace sig {

// Longest SIG or survey line, line feed not counted.
inline constexpr std::size_t max_sig_line = 500;

// One SIG line without its line feed, at most max_sig_line bytes; a long text is
// shortened on a whole UTF-8 character.
std::string format_sig_line(const ChannelInfo& info, const SignalEvent& event);

// One survey line ("SIG HAM ..." or "SIG OTHER ...") without its line feed, at most
// max_sig_line bytes. `id` is the survey's emitter id; `run` is printed when not empty.
std::string format_survey_line(const SignalEvent& event, std::uint64_t id, bool ham, std::string_view run);

// One journal line (a JSON object) without its line feed.
std::string format_json(const ChannelInfo& info, const SignalEvent& event);

// yymmdd_hhmmss in UTC; a time that is not finite is stamped as 0.
std::string utc_stamp(double t);

// One-line escaping of decoded text: control bytes as \xNN, quote and backslash escaped.
std::string escape_text(std::string_view s);
// The inverse of escape_text; also reads \n, \r and \t.
std::string unescape_text(std::string_view s);

struct ParsedSigLine {
    std::string survey;   // "HAM" or "OTHER" for a survey line, else empty
    std::string mode;     // the mode label word
    std::string stamp;    // yymmdd_hhmmss
    double mhz = 0;
    std::string kind;
    std::map<std::string, std::string> fields;
};

// Reads a SIG or survey line back; no value when the line is not one.
std::optional<ParsedSigLine> parse_sig_line(std::string_view line);

// Prints every event as one SIG line on standard error, whole and flushed at once.
class StderrSink : public EventSink {
public:
    void emit(const ChannelInfo& info, const SignalEvent& event) override;

private:
    std::mutex mutex_;
};

// Appends every event as one JSON line to a journal file that other sinks and other
// processes append to as well. Each append opens the file, takes an exclusive lock on
// its open file description, writes the whole line and closes it again, so a moved or
// deleted journal is recreated. Failures are reported on standard error once per path
// until an append to that path succeeds, and never reach the caller.
class JournalSink : public EventSink {
public:
    explicit JournalSink(std::string path);
    void emit(const ChannelInfo& info, const SignalEvent& event) override;
    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::mutex mutex_;
};

// The engine's event sinks: SIG lines always, then the journal at `journal_path` unless
// it is empty (off). A missing parent folder of the journal is created, owner-only.
std::vector<std::shared_ptr<EventSink>> engine_event_sinks(const std::string& journal_path);

}  // namespace sig
