#pragma once
// The planner's working parts: receiver slots, channel groups, verdicts, the solver, the
// diagnosis and capture windows. The desktop program uses plan.hpp; tests and the
// benchmark reach in here.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "engine/core/backend_type.hpp"
#include "engine/core/modes.hpp"
#include "gui/planner/plan.hpp"

namespace launcher {

bool safe_serial(const std::string& text);

// A channel group: what must stay on one receiver.
struct Group {
    std::string name;            // band id, or "@"+consumer id; empty for a custom frequency
    std::string frequency_text;  // the custom frequency item as written
    double low = 0;
    double high = 0;
    std::string consumer_id;  // audio receiver or analysis channel id
    bool analysis = false;
    double ft8_top = -1;
    double other_top = -1;
    std::uint64_t channel_count = 0;
    double frequency = 0;  // a consumer's tuned frequency
    std::vector<DecoderChannel> channels;
};

// The key under which a receiver's verdict on a group selection is remembered.
using Signature = std::tuple<bool, bool, bool, bool, double, double, double, double, double>;

struct Verdict {
    enum class Code { fits, capture_does_not_fit, refused };
    Code code = Code::fits;
    std::string message;
};

// A ticked receiver as the planner works with it.
struct Slot : ReceiverProfile {
    std::optional<BackendType> backend;  // none: a name no built-in backend has
    std::string suffix;  // "|key..." for a variant with those settings back at Automatic
    std::map<Signature, Verdict> verdicts;
};

class Planner {
  public:
    SessionProfile session;  // receivers emptied
    std::vector<std::unique_ptr<Slot>> slots;
    std::map<std::pair<std::string, std::string>, std::unique_ptr<Slot>> variants;
    std::map<std::string, ReceiverCapture> captures;

    std::vector<Slot*> all_slots() const;
    std::string effective(const Slot& slot, const std::string& key) const;
    Slot& variant(const Slot& slot, const std::string& key);

    Verdict direct(const Slot& slot, const std::vector<Group>& groups, std::uint64_t mask) const;
    Verdict verdict(Slot& slot, const std::vector<Group>& groups, std::uint64_t mask);
    std::vector<std::uint64_t> solve(const std::vector<Slot*>& slots,
                                     const std::vector<Group>& groups, const Values& assignments);
    // One search; `spotting_first` keeps decoded groups off receivers that do not spot
    // unless they are pinned there.
    std::vector<std::uint64_t> solve_among(const std::vector<Slot*>& slots,
                                           const std::vector<Group>& groups,
                                           const Values& assignments, bool spotting_first);

    const ReceiverCapture& capture(const Slot& slot);
    std::string narrowed_clause(const Slot& slot, const std::string& key);
    // The diagnosis's stages, each the error it finds, or none: a receiver that can take
    // nothing, settings that narrow a capture, assignments that leave no room.
    std::optional<PlanError> unusable_receiver(const std::vector<Group>& groups,
                                               const std::string& headline_key);
    std::optional<PlanError> narrowed_capture(const std::vector<Group>& groups,
                                              const Values& assignments,
                                              const std::string& headline,
                                              const std::string& headline_key);
    std::optional<PlanError> blocking_assignment(const std::vector<Group>& groups,
                                                 const Values& assignments, std::int32_t failing,
                                                 const std::string& headline);

    PlanError diagnose(
        const std::vector<Group>& groups, const Values& assignments, std::int32_t failing,
        const std::optional<std::map<std::string, std::vector<std::string>>>& placed);

    // Counts make_launch runs, for the memo's tests and the benchmark.
    mutable std::uint64_t launches_built = 0;
};

std::unique_ptr<Planner> prepare(const SessionProfile& session);
// The shared values as they are planned: reporting off without a valid station.
Values reporting_checked(Values values);
bool decoding(const Values& values);
bool known_only(const Values& values);
bool band_table(const Values& values);
void check_modes(const SessionProfile& session, const Planner& planner);

std::vector<Group> groups(const Values& values);
Group digital_group(const Values& values, const std::string& item, bool is_band);
std::vector<Group> consumer_groups(const Values& values);
std::string nothing_selected(const Values& values);
void sort_groups(std::vector<Group>& groups);
std::string group_label(const Group& group);
Signature signature(const std::vector<Group>& groups, std::uint64_t mask);
std::vector<std::string> list(const std::string& text, bool as_bands);
std::string join(const std::vector<std::string>& items, const std::string& last,
                 const std::string& separator);
std::string short_number(double value, int decimals);
// The non-empty pieces of `text` between separators, in order.
std::vector<std::string> pieces(const std::string& text, char separator);
std::string setting_label(const std::string& key);

ReceiverLaunch make_launch(const SessionProfile& session, const ReceiverProfile& receiver,
                           const std::vector<Group>& groups, std::uint64_t mask);

// Band helpers of the planning entry.
std::vector<std::string> band_modes(const Values& values, const std::string& band);
bool has_preset(const Values& values, const std::string& band);
std::string no_preset_text(const Values& values, const std::string& band);
// A ticked band of the Modes table that decodes nothing because the modes ticked for it have
// no frequency there: the values whose "modes" are those, for no_preset_text; else nothing.
std::optional<Values> unmet_band(const Values& values, const std::string& band);

std::string plan_key(const SessionProfile& session);
std::vector<ReceiverLaunch> plan_uncached(const SessionProfile& session);
BandChoices choices_uncached(const SessionProfile& session);

// The memo's clock and its count of computed plans, steerable by tests.
namespace memo {
using Clock = std::function<std::int64_t()>;  // monotonic nanoseconds
void set_clock(Clock clock);                  // empty: the steady clock
std::uint64_t plans_computed();
}  // namespace memo

}  // namespace launcher
