// The solver: which ticked receiver captures which channel groups, on the fewest receivers,
// each set judged by building that receiver's engine settings.
#include <algorithm>
#include <bit>
#include <set>
#include <unordered_set>

#include "engine/core/backend_type.hpp"
#include "engine/core/capture_fit_error.hpp"
#include "gui/planner/planner.hpp"

namespace launcher {

namespace {

// The widest set of groups one SDRplay capture holds.
const double sdrplay_span = traits(BackendType::sdrplay).largest_span;

// Measures from the lowest edge to the highest, gaps included: groups at 7.0 to 7.1 and 10.1 to
// 10.2 span 3.2. An empty mask gives a negative span, which passes any upper limit.
double span_of(const std::vector<Group>& groups, std::uint64_t mask) {
    double low = 2000000000.0, high = 0;
    for (std::size_t i = 0; i < groups.size(); ++i)
        if ((mask >> i) & 1u) {
            low = std::min(low, groups[i].low);
            high = std::max(high, groups[i].high);
        }
    return high - low;
}

// Branch and bound over an exact cover: every target group goes to one receiver, and each receiver
// is used at most once with one of its candidate sets. It holds references, so groups and
// candidates must outlive it.
struct Search {
    const std::vector<Group>& groups;
    const std::vector<std::vector<std::uint64_t>>& candidates;
    std::uint64_t target;
    bool all_sdrplay;
    std::size_t k;
    std::vector<std::uint64_t> tentative, best;
    std::size_t best_count;
    struct PairHash {
        std::size_t operator()(const std::pair<std::uint64_t, std::uint32_t>& p) const {
            return std::hash<std::uint64_t>()(p.first * 0x9E3779B97F4A7C15ull ^ p.second);
        }
    };
    // States already explored. The count equals the number of bits in the used mask, so meeting
    // the same pair again cannot lead to a smaller answer.
    std::unordered_set<std::pair<std::uint64_t, std::uint32_t>, PairHash> visited;

    void visit(std::uint64_t covered, std::uint32_t used, std::size_t count) {
        if (covered == target) {
            // Strictly fewer, so among answers of equal size the first one found stays.
            if (count < best_count) {
                best = tentative;
                best_count = count;
            }
            return;
        }
        if (count >= best_count) return;
        // A lower bound on the receivers still needed. Each counted group starts more than one
        // span above the last counted one, so no two of them share a capture. If the span were 10,
        // open groups starting at 3, 8 and 15 would need two windows: 3 reaches to 13 and 15 lies
        // beyond. With one receiver used and a best of three, the branch ends.
        if (all_sdrplay && !groups.empty()) {
            double reach = -1;
            std::size_t windows = 0;
            for (std::size_t i = 0; i < groups.size(); ++i) {
                if (!((target >> i) & 1u) || ((covered >> i) & 1u)) continue;
                if (groups[i].low > reach) {
                    ++windows;
                    reach = groups[i].low + sdrplay_span;
                }
            }
            if (count + windows >= best_count) return;
        } else if (count + 1 >= best_count) {
            return;
        }
        if (!visited.insert({covered, used}).second) return;
        std::uint64_t open = target & ~covered;
        // Isolates the lowest open bit: 1100 gives 0100. Some receiver has to take that group, so
        // trying only sets that hold it loses no answer and avoids the same choice in another
        // order.
        std::uint64_t lowest = open & (~open + 1);
        for (std::size_t s = 0; s < k; ++s) {
            if ((used >> s) & 1u) continue;
            for (std::uint64_t m : candidates[s]) {
                // Groups pinned to several receivers are outside the target, so they may overlap
                // here; any other overlap rejects the set.
                std::uint64_t v = m & target;
                if (!(v & lowest) || (v & covered)) continue;
                tentative[s] = m;
                visit(covered | v, used | (1u << s), count + 1);
                // Cleared so that a later answer not using this receiver does not inherit its set.
                tentative[s] = 0;
            }
        }
    }
};

}  // namespace

// Judges by building the real launch and throwing it away. The fit error is caught first so that
// it keeps its own code instead of ending as a general refusal. Nothing is remembered here;
// verdict() does that.
Verdict Planner::direct(const Slot& slot, const std::vector<Group>& groups,
                        std::uint64_t mask) const {
    try {
        ++launches_built;
        (void)make_launch(session, slot, groups, mask);
        return {Verdict::Code::fits, {}};
    } catch (const CaptureFitError& e) {
        return {Verdict::Code::capture_does_not_fit, e.what()};
    } catch (const std::exception& e) {
        return {Verdict::Code::refused, e.what()};
    }
}

// Refusals are remembered as well as fits. The slot is no part of the key, so settings changed on
// a slot after its first verdict would still get the old answers; variant() makes a separate slot
// instead.
Verdict Planner::verdict(Slot& slot, const std::vector<Group>& groups, std::uint64_t mask) {
    Signature key = signature(groups, mask);
    auto it = slot.verdicts.find(key);
    if (it != slot.verdicts.end()) return it->second;
    Verdict v = direct(slot, groups, mask);
    slot.verdicts.emplace(key, v);
    return v;
}

std::vector<std::uint64_t> Planner::solve(const std::vector<Slot*>& slots,
                                          const std::vector<Group>& groups,
                                          const Values& assignments) {
    // Bands decoded for spotting go to receivers that spot, where those can take them; a
    // listening-only receiver takes them only when nothing else fits.
    const bool mixed =
        std::any_of(slots.begin(), slots.end(), [](const Slot* s) { return s->spot; }) &&
        std::any_of(slots.begin(), slots.end(), [](const Slot* s) { return !s->spot; });
    // With receivers all of one kind the preference would change nothing or leave decoded bands
    // without a taker, so the first pass is skipped.
    if (mixed) {
        auto best = solve_among(slots, groups, assignments, true);
        if (!best.empty()) return best;
    }
    return solve_among(slots, groups, assignments, false);
}

// Returns one mask per slot, in slot order, or an empty vector when no plan exists. Bit i stands
// for groups[i], so the masks hold at most 64 groups.
std::vector<std::uint64_t> Planner::solve_among(const std::vector<Slot*>& slots,
                                                const std::vector<Group>& groups,
                                                const Values& assignments, bool spotting_first) {
    const std::size_t n = groups.size(), k = slots.size();
    if (k == 0) return {};
    std::vector<std::uint64_t> pinned(k, 0), excluded(k, 0);
    for (std::size_t i = 0; i < n; ++i) {
        auto it = assignments.find(groups[i].name);
        if (it == assignments.end() || it->second.empty()) continue;
        // A serial that matches no slot pins nothing; if none matches, the group is free for any
        // receiver.
        for (const auto& serial : assigned_serials(it->second))
            for (std::size_t s = 0; s < k; ++s)
                if (slots[s]->serial == serial) pinned[s] |= 1ull << i;
    }
    // A pin also keeps the others away: a group pinned to A and B is excluded for C but for
    // neither of those two.
    for (std::size_t s = 0; s < k; ++s)
        for (std::size_t t = 0; t < k; ++t)
            if (t != s) excluded[s] |= pinned[t] & ~pinned[s];
    if (spotting_first) {
        std::uint64_t decoded = 0;
        for (std::size_t i = 0; i < n; ++i)
            if (groups[i].consumer_id.empty()) decoded |= 1ull << i;
        // A pin outranks the spotting preference, so a listening-only receiver keeps decoded
        // groups assigned to it.
        for (std::size_t s = 0; s < k; ++s)
            if (!slots[s]->spot) excluded[s] |= decoded & ~pinned[s];
    }
    // Shifting a 64-bit value by 64 is undefined, hence the separate case.
    std::uint64_t all = n == 64 ? ~0ull : (1ull << n) - 1;
    std::uint64_t multi = 0;
    for (std::size_t i = 0; i < n; ++i) {
        int holders = 0;
        for (std::size_t s = 0; s < k; ++s) holders += (pinned[s] >> i) & 1u;
        // A group with two or more holders leaves the target, because an exact cover would reject
        // its second holder. Its holders get it back from their pins at the end.
        if (holders >= 2) multi |= 1ull << i;
    }
    const std::uint64_t target = all & ~multi;
    bool all_sdrplay = true;
    for (auto* s : slots) all_sdrplay = all_sdrplay && s->backend == BackendType::sdrplay;

    std::vector<std::vector<std::uint64_t>> candidates(k);
    for (std::size_t s = 0; s < k; ++s) {
        Slot& slot = *slots[s];
        const bool sdrplay = slot.backend == BackendType::sdrplay;
        auto& list = candidates[s];
        auto allowed = [&](std::uint64_t m) {
            // The cheap mask and span tests come first, as a verdict may have to build engine
            // settings.
            return (m & pinned[s]) == pinned[s] && !(m & excluded[s]) &&
                   !(sdrplay && span_of(groups, m) > sdrplay_span);
        };
        if (n <= 12 && slot.backend == BackendType::rx888) {
            // Only groups that fit alone enter the base, so one refused group rules out every set
            // containing it.
            std::uint64_t base = 0;
            for (std::size_t i = 0; i < n; ++i) {
                std::uint64_t one = 1ull << i;
                if (!(one & excluded[s]) && verdict(slot, groups, one).code == Verdict::Code::fits)
                    base |= one;
            }
            std::vector<std::uint64_t> subsets;
            // Walks all non-empty subsets of the base: 101 gives 101, 100, 001.
            for (std::uint64_t m = base; m; m = (m - 1) & base) subsets.push_back(m);
            std::sort(subsets.begin(), subsets.end(), [](std::uint64_t a, std::uint64_t b) {
                int ca = std::popcount(a), cb = std::popcount(b);
                return ca != cb ? ca > cb : a < b;
            });
            std::vector<char> fits(std::size_t(1) << n, 0);
            for (std::uint64_t m : subsets) {
                if (!fits[m]) {
                    if (verdict(slot, groups, m).code != Verdict::Code::fits) continue;
                    // A set that fits vouches for all its subsets, and larger sets come first, so
                    // one verdict can settle many masks.
                    for (std::uint64_t sub = m; sub; sub = (sub - 1) & m) fits[sub] = 1;
                }
                if ((m & pinned[s]) == pinned[s]) list.push_back(m);
            }
        } else if (n <= 12) {
            for (std::uint64_t m = 1; m <= all; ++m)
                if (allowed(m) && verdict(slot, groups, m).code == Verdict::Code::fits)
                    list.push_back(m);
        } else {
            if (pinned[s] && !(pinned[s] & excluded[s]) &&
                !(sdrplay && span_of(groups, pinned[s]) > sdrplay_span) &&
                verdict(slot, groups, pinned[s]).code == Verdict::Code::fits)
                list.push_back(pinned[s]);
            // Beyond 12 groups only runs of neighbours are tried, joined with the pins: 20 groups
            // give 210 runs instead of about a million subsets. A run skips a group inside it only
            // when that group is excluded.
            for (std::size_t j = 0; j < n; ++j) {
                std::uint64_t u = pinned[s];
                for (std::size_t i = j; i < n; ++i) {
                    if (!((excluded[s] >> i) & 1u)) u |= 1ull << i;
                    if (!u || !allowed(u)) continue;
                    if (verdict(slot, groups, u).code == Verdict::Code::fits) list.push_back(u);
                }
            }
        }
        // Largest sets first, so the search soon finds an answer with few receivers and can prune
        // by it. The tie-break puts equal masks side by side, as unique needs.
        std::sort(list.begin(), list.end(), [](std::uint64_t a, std::uint64_t b) {
            int ca = std::popcount(a), cb = std::popcount(b);
            return ca != cb ? ca > cb : a < b;
        });
        list.erase(std::unique(list.begin(), list.end()), list.end());
    }
    // The search would not notice an unmet pin on a group with several holders, since that group
    // is not in its target.
    for (std::size_t s = 0; s < k; ++s)
        if (pinned[s] && candidates[s].empty()) return {};

    // The best count starts at one more than the receivers, so an answer using all of them still
    // counts.
    Search search{groups, candidates, target, all_sdrplay, k, std::vector<std::uint64_t>(k, 0),
                  {},     k + 1,      {}};
    search.visit(0, 0, 0);
    // Any answer found has one entry per slot, even if all are zero; an empty vector means none
    // was found.
    if (search.best.empty()) return {};
    // Gives an otherwise unused receiver the groups it shares by pin with others.
    for (std::size_t s = 0; s < k; ++s) search.best[s] |= pinned[s];
    return search.best;
}

}  // namespace launcher
