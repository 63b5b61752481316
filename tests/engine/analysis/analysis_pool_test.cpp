// The analysis pool: worker count, names and priority, FIFO order, one queue entry per
// task, re-queue through ready, forget in every state, a worker that cannot start, and a
// stress run for ThreadSanitizer.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "engine/analysis/analysis_pool.hpp"

namespace {

using sig::AnalysisPool;
using namespace std::chrono_literals;

// A task whose runs are counted and can be held inside run until released.
struct Probe {
    AnalysisPool::Task task;
    std::atomic<int> runs{0};
    std::atomic<bool> hold{false};
    std::atomic<bool> inside{false};
    std::atomic<int> more{0};     // runs that still answer true
    std::atomic<bool> pending{false};  // what ready answers
    std::function<void()> on_run;
    Probe() {
        task.context = this;
        task.run = [](void* c) {
            auto* p = static_cast<Probe*>(c);
            p->inside = true;
            if (p->on_run) p->on_run();
            for (int i = 0; p->hold && i < 5000; ++i) std::this_thread::sleep_for(1ms);
            p->runs++;
            p->inside = false;
            if (p->more > 0) {
                p->more--;
                return true;
            }
            return false;
        };
        task.ready = [](void* c) { return static_cast<Probe*>(c)->pending.exchange(false); };
    }
};

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(AnalysisPool, WorkerCountFollowsTheHardware) {
    const std::pair<unsigned, unsigned> table[] = {{0, 1}, {3, 1}, {4, 2}, {7, 2}, {8, 2}, {12, 3}, {16, 4}, {31, 7}, {32, 8}, {64, 8}};
    for (auto [h, w] : table) EXPECT_EQ(AnalysisPool::workers_for(h), w) << h;
    AnalysisPool pool(0, false);
    EXPECT_EQ(pool.worker_count(), 1u);
}

TEST(AnalysisPool, BackgroundWorkersAreNamedAndAtTheLowestPriority) {
    AnalysisPool pool(2, true);
    std::mutex lock;
    std::set<std::string> names;
    std::set<int> nices;
    Probe a, b;
    auto record = [&] {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        std::lock_guard g(lock);
        names.insert(name);
        nices.insert(getpriority(PRIO_PROCESS, 0));
    };
    a.on_run = b.on_run = record;
    a.hold = b.hold = true;
    pool.submit(a.task);
    pool.submit(b.task);
    ASSERT_TRUE(wait_until([&] { return a.inside && b.inside; }));
    a.hold = b.hold = false;
    ASSERT_TRUE(wait_until([&] { return a.runs == 1 && b.runs == 1; }));
    EXPECT_EQ(names, (std::set<std::string>{"an-1", "an-2"}));
    // Ten steps below the caller, as the decoder programs run.
    EXPECT_EQ(nices, (std::set<int>{std::min(getpriority(PRIO_PROCESS, 0) + 10, 19)}));

    AnalysisPool plain(1, false);
    Probe c;
    int nice = -100;
    c.on_run = [&] { nice = getpriority(PRIO_PROCESS, 0); };
    plain.submit(c.task);
    ASSERT_TRUE(wait_until([&] { return c.runs == 1; }));
    EXPECT_EQ(nice, getpriority(PRIO_PROCESS, 0));
}

TEST(AnalysisPool, TasksRunInSubmissionOrderAndOncePerQueueing) {
    AnalysisPool pool(1, false);
    Probe blocker;
    blocker.hold = true;
    pool.submit(blocker.task);
    ASSERT_TRUE(wait_until([&] { return bool(blocker.inside); }));
    std::mutex lock;
    std::vector<int> order;
    Probe t[3];
    for (int i = 0; i < 3; ++i) t[i].on_run = [&, i] {
        std::lock_guard g(lock);
        order.push_back(i);
    };
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 10; ++k) pool.submit(t[i].task);  // ten submissions: one entry
    blocker.hold = false;
    ASSERT_TRUE(wait_until([&] { return t[0].runs + t[1].runs + t[2].runs == 3 && !t[2].task.queued; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
    for (auto& p : t) EXPECT_EQ(p.runs, 1);
}

TEST(AnalysisPool, WorkArrivingDuringARunIsPickedUpThroughReady) {
    AnalysisPool pool(1, false);
    Probe p;
    // A producer submits while the task runs; its submit does nothing (still queued), so
    // the worker must find the work through ready.
    p.on_run = [&] {
        if (p.runs == 0) {
            pool.submit(p.task);
            p.pending = true;
        }
    };
    pool.submit(p.task);
    ASSERT_TRUE(wait_until([&] { return p.runs == 2 && !p.task.queued; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(p.runs, 2);
    // A run answering true goes to the back of the queue and runs again.
    p.more = 3;
    pool.submit(p.task);
    ASSERT_TRUE(wait_until([&] { return p.runs == 6; }));
}

TEST(AnalysisPool, ForgetWaitsForARunAndWithdrawsQueuedTasks) {
    AnalysisPool pool(1, false);
    Probe running, waiting, idle;
    running.hold = true;
    pool.submit(running.task);
    ASSERT_TRUE(wait_until([&] { return bool(running.inside); }));
    pool.submit(waiting.task);  // on the stack behind the busy worker
    pool.forget(waiting.task);
    pool.forget(idle.task);     // idle: returns at once
    std::thread release([&] {
        std::this_thread::sleep_for(50ms);
        running.hold = false;
    });
    pool.forget(running.task);
    EXPECT_EQ(running.runs, 1);  // returned only after the run ended
    release.join();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(waiting.runs, 0);
    EXPECT_EQ(idle.runs, 0);
}

TEST(AnalysisPool, WorkerThatCannotStartFailsTheConstructor) {
    int started = 0;
    auto spawn = [&](std::function<void()> body) {
        if (++started == 2) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        return std::thread(std::move(body));
    };
    try {
        AnalysisPool pool(3, false, spawn);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Analysis: cannot start worker thread 2: "), std::string::npos) << e.what();
    }
}

TEST(AnalysisPool, StressManyProducersAndForgets) {
    AnalysisPool pool(3, false);
    constexpr int tasks = 16;
    std::vector<std::unique_ptr<Probe>> probes;
    for (int i = 0; i < tasks; ++i) {
        probes.push_back(std::make_unique<Probe>());
        probes.back()->more = 2;
    }
    std::atomic<bool> stop{false};
    std::vector<std::thread> producers;
    for (int p = 0; p < 3; ++p)
        producers.emplace_back([&, p] {
            for (int round = 0; round < 2000 && !stop; ++round) {
                auto& probe = *probes[(round * 7 + p) % tasks];
                probe.pending = true;
                pool.submit(probe.task);
            }
        });
    for (auto& t : producers) t.join();
    // Withdraw half of them while the workers may still run them; the rest drain.
    for (int i = 0; i < tasks; i += 2) pool.forget(probes[i]->task);
    for (int i = 0; i < tasks; i += 2) probes[i].reset();  // freed after forget: nothing may touch them
    for (int i = 1; i < tasks; i += 2) ASSERT_TRUE(wait_until([&] { return !probes[i]->task.queued.load(); }));
    for (int i = 1; i < tasks; i += 2) pool.forget(probes[i]->task);
    EXPECT_GT(pool.busy_ns(), 0u);
}

}  // namespace
