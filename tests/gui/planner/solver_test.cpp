// The solver and the planning memo: fewest receivers, pins, spans, group order and the
// memo's lifetime, size and stored errors.
#include <atomic>
#include <bit>
#include <thread>

#include <gtest/gtest.h>

#include "planner_fixture.hpp"
#include "support/test_support.hpp"

using namespace planner_test;
using launcher::PlanIssue;
using launcher::Values;

namespace {

// Checks how a session's bands and channels are shared out among its receivers, and how finished
// plans are kept for reuse. Some tests go below the memo: they prepare a planner, take the groups
// from its session values and ask for masks, one per receiver slot, where bit i stands for
// groups[i]. The others plan a whole session and look at the launches or the error. The memo, its
// clock and its counter outlive a single call, so tests compare counter differences, use receiver
// names of their own and put back a replaced clock.
class Solver : public ::testing::Test, public testing_support::PrivateFolders {};

const Values ft8{{"mode", "decoder"}, {"modes", "FT8"}};

Values bands(const char* list) {
    Values v = ft8;
    v["bands"] = list;
    return v;
}

// Width in Hz from the lowest to the highest edge of the groups whose bits are set. An empty mask
// leaves the starting values and gives -1e12, so an idle receiver passes any upper limit check.
double span(const std::vector<launcher::Group>& groups, std::uint64_t mask) {
    double low = 1e12, high = 0;
    for (std::size_t i = 0; i < groups.size(); ++i)
        if ((mask >> i) & 1u) low = std::min(low, groups[i].low), high = std::max(high, groups[i].high);
    return high - low;
}

}  // namespace

// An empty vector and a vector holding 0 mean different things: the first is no plan at all, the
// second is one slot with nothing to do.
TEST_F(Solver, NoSlotsMeansNoPlanAndNoGroupsMeansIdleSlots) {
    auto planner = launcher::prepare(session(bands("20"), {receiver("A")}));
    auto groups = launcher::groups(planner->session.values);
    EXPECT_TRUE(planner->solve({}, groups, {}).empty());
    EXPECT_TRUE(planner->solve({}, {}, {}).empty());
    EXPECT_EQ(planner->solve(planner->all_slots(), {}, {}), std::vector<std::uint64_t>{0});
}

TEST_F(Solver, ABandPinnedToTwoReceiversGoesToBoth) {
    auto planner = launcher::prepare(session(bands("20,40"), {receiver("A"), receiver("B")}));
    auto groups = launcher::groups(planner->session.values);
    // The masks below rely on this order: 40 m is group 0 and so bit value 1, 20 m is group 1 and
    // so bit value 2.
    ASSERT_EQ(launcher::group_label(groups[0]), "40m");  // 40 m has the lower dial
    auto plan = planner->solve(planner->all_slots(), groups, {{"20", "A,B"}});
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_TRUE(plan[0] & 2u);
    EXPECT_TRUE(plan[1] & 2u);
    // 40 m is not pinned, so either receiver may carry it. This line asks that it is covered, the
    // next that it is not covered twice.
    EXPECT_EQ((plan[0] | plan[1]) & 1u, 1u);
    EXPECT_EQ(std::popcount(plan[0] & 1u) + std::popcount(plan[1] & 1u), 1);  // 40 m covered once
}

TEST_F(Solver, AnImpossiblePinIsRefusedBeforeTheSearch) {
    auto planner = launcher::prepare(
        session(bands("20,40"), {receiver("A", "", {{"center-frequency", "50000000"}}), receiver("B")}));
    auto groups = launcher::groups(planner->session.values);
    // A is fixed at 50 MHz and cannot reach 20 m. The plan fails even though B could take the
    // band, because a pin is binding and is not moved to another receiver.
    EXPECT_TRUE(planner->solve(planner->all_slots(), groups, {{"20", "A"}}).empty());
    // A pin naming no ticked receiver is ignored.
    EXPECT_FALSE(planner->solve(planner->all_slots(), groups, {{"20", "Z"}}).empty());
}

TEST_F(Solver, ThreeSdrplayReceiversOverTwentyMegahertzUseTheFewest) {
    auto planner = launcher::prepare(
        session(bands("40,30,20,17,15,12,10"), {receiver("A"), receiver("B"), receiver("C")}));
    auto groups = launcher::groups(planner->session.values);
    auto plan = planner->solve(planner->all_slots(), groups, {});
    ASSERT_EQ(plan.size(), 3u);
    int used = 0;
    std::uint64_t covered = 0;
    for (auto mask : plan) {
        used += mask != 0;
        // No group may be in two masks when nothing is pinned, so each mask is compared with the
        // union of those before it.
        EXPECT_EQ(covered & mask, 0u);
        covered |= mask;
        EXPECT_LE(span(groups, mask), 7200000.0);
    }
    // All group bits must be set: seven groups, for example, give (1 << 7) - 1 = 127.
    EXPECT_EQ(covered, (1u << groups.size()) - 1);
    EXPECT_EQ(used, 3);  // 7.074 .. 28.074 MHz needs three 7.2 MHz windows
    // Two receivers cannot: the plan fails and says so.
    auto e = plan_error(session(bands("40,30,20,17,15,12,10"), {receiver("A"), receiver("B")}));
    // A window starting at 40 m ends near 14.27 MHz, and the next one, starting at 17 m, ends near
    // 25.3 MHz. That leaves 10 m for a third receiver.
    EXPECT_EQ(e.issue, PlanIssue::too_few_receivers);
}

TEST_F(Solver, EqualSignaturesShareOneVerdict) {
    auto planner = launcher::prepare(session(bands("20,40"), {receiver("A")}));
    auto groups = launcher::groups(planner->session.values);
    auto* slot = planner->all_slots()[0];
    planner->verdict(*slot, groups, 1);
    // Read after the first verdict, so the check does not depend on how many launches that one
    // needed.
    auto built = planner->launches_built;
    // The same signature again, from the memo.
    planner->verdict(*slot, groups, 1);
    EXPECT_EQ(planner->launches_built, built);
    EXPECT_TRUE(launcher::plan_memo_matches(session(bands("20,40,10"), {receiver("A"), receiver("B")})));
}

TEST_F(Solver, PlansAreMemoisedForSixtySecondsErrorsToo) {
    std::int64_t now = 1'000'000'000'000;
    // The lambda reads now by reference, so the test moves time by changing the variable, in
    // nanoseconds, without sleeping.
    launcher::memo::set_clock([&] { return now; });
    auto s = session(bands("20"), {receiver("M1")});
    auto before = launcher::memo::plans_computed();
    launcher::plan_receivers(s);
    launcher::plan_receivers(s);
    EXPECT_EQ(launcher::memo::plans_computed(), before + 1);
    now += 60'000'000'000;  // exactly 60 s: still a hit
    launcher::plan_receivers(s);
    EXPECT_EQ(launcher::memo::plans_computed(), before + 1);
    // One nanosecond past the limit the plan is computed again. The hit at exactly 60 s did not
    // renew the entry: its age counts from when it was computed.
    now += 1;
    launcher::plan_receivers(s);
    EXPECT_EQ(launcher::memo::plans_computed(), before + 2);

    // A failing session is planned once; the same error comes back.
    auto bad = session(bands("20"), {receiver("M2", "", {}, false)});
    auto first = plan_error(bad);
    auto again = plan_error(bad);
    EXPECT_EQ(launcher::memo::plans_computed(), before + 3);
    EXPECT_EQ(first.issue, PlanIssue::no_receiver);
    // The stored error comes back with its text as well as its issue.
    EXPECT_EQ(std::string(again.what()), first.what());
    // Availability is part of the key.
    bad.receivers[0].enabled = true;
    bad.receivers[0].available = false;
    EXPECT_EQ(plan_error(bad).issue, PlanIssue::receiver_absent);
    // The changed receiver flags make a new key, so the earlier no_receiver error is not returned
    // and one more plan is computed.
    EXPECT_EQ(launcher::memo::plans_computed(), before + 4);
    // The clock must not outlive this test, since it refers to the local variable now.
    launcher::memo::set_clock({});
}

TEST_F(Solver, TheLeastRecentlyUsedPlanIsEvicted) {
    // Time stands still here, so entries can leave the memo only for lack of room, not through
    // age.
    std::int64_t now = 2'000'000'000'000;
    launcher::memo::set_clock([&] { return now; });
    // Cheap distinct sessions: no receiver ticked, told apart by a shared value.
    auto nth = [](int i) { return session({{"callsign", "K" + std::to_string(i)}}, {receiver("E", "", {}, false)}); };
    // Sessions 0 to 127 fill the memo and push out whatever earlier tests left there.
    for (int i = 0; i < 128; ++i) plan_error(nth(i));
    auto base = launcher::memo::plans_computed();
    plan_error(nth(0));  // recently used again
    EXPECT_EQ(launcher::memo::plans_computed(), base);
    plan_error(nth(128));  // the 129th evicts nth(1), the least recently used
    EXPECT_EQ(launcher::memo::plans_computed(), base + 1);
    // Still a hit. Eviction by order of insertion would have dropped session 0, the oldest,
    // instead of session 1.
    plan_error(nth(0));
    EXPECT_EQ(launcher::memo::plans_computed(), base + 1);
    plan_error(nth(1));
    EXPECT_EQ(launcher::memo::plans_computed(), base + 2);
    launcher::memo::set_clock({});
}

TEST_F(Solver, OtherExceptionsBecomeIssueSixteen) {
    auto bad = session({{"backend", "rx888"}, {"bands", "20"}}, {receiver("A")});
    auto error = plan_error(bad);
    EXPECT_EQ(error.issue, PlanIssue::other);
    EXPECT_EQ(std::string(error.what()), "The launcher supports live SDRplay profiles only");
    // The joined string is empty only if all four parts are, so the error blames no band, receiver
    // or setting.
    EXPECT_EQ(error.band + error.receiver + error.setting + error.value, "");
}

TEST_F(Solver, AudioModeMakesOneLaunchAndACentredIdleReceiverStillStarts) {
    auto launches = launcher::plan_receivers(
        session({{"mode", "audio"}, {"frequency", "7074000"}}, {receiver("B"), receiver("A", "", {}, false)}));
    ASSERT_EQ(launches.size(), 1u);
    // A is not ticked, so only B is launched.
    EXPECT_EQ(launches[0].serial, "B");
    EXPECT_TRUE(launches[0].bands.empty());
    launches = launcher::plan_receivers(
        session(bands("20"), {receiver("A"), receiver("B", "", {{"center-frequency", "7100000"}})}));
    ASSERT_EQ(launches.size(), 2u);
    EXPECT_EQ(launches[0].bands, std::vector<std::string>{"20"});
    EXPECT_EQ(launches[1].serial, "B");
    // B has no band to decode, but its own centre frequency gives it a launch, in receivers mode.
    // An idle receiver without one gets no launch.
    EXPECT_EQ(launches[1].values.at("mode"), "receivers");
}

TEST_F(Solver, GroupsOfASession) {
    struct Case {
        Values values;
        std::string error;
    } refusals[] = {
        {bands("20,20m"), "A band may be selected only once"},
        {{{"mode", "decoder"}, {"frequencies", "14074k,14074k"}}, "Duplicate decoder frequency/mode"},
        {{{"mode", "hybrid"}, {"audio.a1", "id=a1,frequency=7074000"}}, "Select at least one band or custom channel"},
        {{{"mode", "hybrid"}, {"bands", "20"}, {"audio.a1", "id=a2,frequency=7074000,enabled=false"}},
         "Audio profile key and ID differ"},
    };
    // The texts are compared exactly. The first case shows that 20 and 20m count as the same band,
    // the last that a disabled audio profile is still checked for a matching ID.
    for (const auto& c : refusals) EXPECT_EQ(testing_support::error_of([&] { launcher::groups(c.values); }), c.error);

    // A known-only band takes its whole span.
    auto known = launcher::groups({{"mode", "decoder"}, {"modes", ""}, {"known-channels", "true"}, {"bands", "20"}});
    ASSERT_EQ(known.size(), 1u);
    EXPECT_EQ(known[0].channel_count, 0u);
    EXPECT_EQ(known[0].other_top, known[0].high - 3000);
    // Decoder sessions get no consumer groups, hybrid ones do; labels name each kind.
    Values hybrid{{"mode", "hybrid"}, {"modes", "FT8"}, {"frequencies", "14074k"},
                  {"audio.a1", "id=a1,frequency=7074000"}, {"analysis.fax", "id=fax,frequency=8000000"}};
    auto mixed = launcher::groups(hybrid);
    // The groups come back in order of frequency, whatever their kind: 7.074, 8.0 and 14.074 MHz.
    ASSERT_EQ(mixed.size(), 3u);
    EXPECT_EQ(launcher::group_label(mixed[0]), "audio receiver a1");
    EXPECT_EQ(launcher::group_label(mixed[1]), "analysis channel fax");
    EXPECT_EQ(launcher::group_label(mixed[2]), "14074k");
    hybrid["mode"] = "decoder";
    // The audio and analysis entries are still in the values, but decoder mode leaves them out and
    // only 14074k remains.
    EXPECT_EQ(launcher::groups(hybrid).size(), 1u);
    auto audio_only = launcher::consumer_groups({{"mode", "receivers"}, {"audio.a1", "id=a1,frequency=7074000"}});
    EXPECT_EQ(launcher::signature(audio_only, 0),
              (launcher::Signature{true, true, false, false, 0, -1, -1, 0, 0}));
    // The second argument limits the decimals, and trailing zeros are dropped: 57.6 does not
    // become 57.60.
    EXPECT_EQ(launcher::short_number(57.6, 2), "57.6");
    EXPECT_EQ(launcher::short_number(2.0, 3), "2");
    // The second argument goes before the last item, the third between the earlier ones.
    EXPECT_EQ(launcher::join({"a", "b", "c"}, " and ", ", "), "a, b and c");
    // The empty item between the two commas is skipped, and the m is removed in either case.
    EXPECT_EQ(launcher::list("20m,,40M", true), (std::vector<std::string>{"20", "40"}));
}

TEST_F(Solver, BeyondTwelveGroupsRunsOfConsecutiveGroupsAreTried) {
    std::string frequencies;
    // Builds 5000k, 6000k and so on up to 17000k, thirteen channels spread over 12 MHz.
    for (int i = 0; i < 13; ++i) frequencies += (i ? "," : "") + std::to_string(5000 + 1000 * i) + "k";
    auto s = session({{"mode", "decoder"}, {"modes", "FT8"}, {"frequencies", frequencies}},
                     {receiver("R", "", {{"backend", "rx888"}})});
    auto launches = launcher::plan_receivers(s);
    ASSERT_EQ(launches.size(), 1u);
    // One receiver takes all thirteen channels, so no run was cut short and no channel was lost.
    EXPECT_EQ(launches[0].options.decoder_channels.size(), 13u);
    EXPECT_TRUE(launcher::plan_memo_matches(s));
}

TEST_F(Solver, ThreadsShareTheMemoSafely) {
    auto a = session(bands("20,40"), {receiver("T1"), receiver("T2")});
    auto b = session(bands("20,10"), {receiver("T1")});  // an error, memoised as well
    // Planned before the threads start, so a is already in the memo, while b's error is first
    // computed and stored by the threads themselves.
    auto expected = launcher::plan_receivers(a);
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                auto got = launcher::plan_receivers(a);
                // The sizes are compared first, so got[0] is not read when the result is shorter
                // than expected.
                if (got.size() != expected.size() || got[0].values != expected[0].values) ++wrong;
                // 20 m and 10 m lie 14 MHz apart, too far for the one receiver, so each call must
                // end in this same error.
                if (plan_error(b).issue != PlanIssue::too_few_receivers) ++wrong;
            }
        });
    // The threads use a, b, expected and wrong by reference, so they must finish before the count
    // is read and the locals go away.
    for (auto& t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST_F(Solver, ABandToSpotGoesToAReceiverThatSpotsWhenOneCanTakeIt) {
    // The listening-only receiver comes first in the list, where the fewest-receivers search
    // would otherwise put 20 m.
    auto listening = receiver("LST1", "RSPdx");
    // Spotting is a preference and not a condition: it outweighs the order of the list, but gives
    // way to a pin or to having no other receiver.
    listening.spot = false;
    auto plan = launcher::plan_receivers(session(bands("20"), {listening, receiver("DX1", "RSPdx")}));
    // One launch only: the receiver left without a band is not started.
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].serial, "DX1");
    // Alone, the listening-only receiver still takes the band: it is what the station has.
    plan = launcher::plan_receivers(session(bands("20"), {listening}));
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].serial, "LST1");
    // Pinned there by hand, it keeps the band.
    plan = launcher::plan_receivers(session(bands("20"), {listening, receiver("DX1", "RSPdx")}, {{"20", "LST1"}}));
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].serial, "LST1");
}
