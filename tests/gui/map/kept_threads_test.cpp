// The map's work off the owner's thread: kept threads, taken again by the next job, at the
// priority the job asks for, never one job waiting behind another, and teams as many as the
// processors the program may run on.
#include "gui/map/layers/kept_threads.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "gui/map/layers/layer_cache.hpp"

namespace {

long this_thread() {
    return syscall(SYS_gettid);
}

int nice_of_this_thread() {
    return getpriority(PRIO_PROCESS, static_cast<id_t>(this_thread()));
}

// What a job saw of the thread it ran on.
struct Seen {
    long thread = 0;
    int nice = 0;
    int nice_of_its_own = 0;  // of a thread the job started
};

// A job on `workers`, waited for until its thread waits for the next one (a minute bounds only
// a hang); false when it never does.
bool run(live_map::Workers& workers, bool below, Seen& s) {
    std::promise<Seen> seen;
    const std::size_t waiting = std::max<std::size_t>(live_map::kept_waiting(below), 1);
    workers.start(
        [&seen] {
            Seen mine{this_thread(), nice_of_this_thread(), 0};
            std::thread([&mine] { mine.nice_of_its_own = nice_of_this_thread(); }).join();
            seen.set_value(mine);
        },
        below);
    s = seen.get_future().get();
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (workers.running() > 0 || live_map::kept_waiting(below) < waiting)
        if (std::chrono::steady_clock::now() > until) return false;
        else std::this_thread::yield();
    return true;
}

}  // namespace

// A job after another runs on the thread the first ran on, rather than on one started for it:
// a new thread waited milliseconds before it first ran.
TEST(KeptThreads, TheNextJobRunsOnTheThreadTheLastOneRanOn) {
    live_map::Workers workers;
    for (bool below : {false, true}) {
        Seen first, second;
        ASSERT_TRUE(run(workers, below, first)) << "no thread kept for the next job";
        ASSERT_TRUE(run(workers, below, second));
        EXPECT_EQ(second.thread, first.thread) << below;
        EXPECT_NE(first.thread, this_thread());
    }
}

// A job below the window's priority runs lowered, and so do the threads it starts; a job at the
// window's priority after it is not: a kept thread lowered once would stay so.
TEST(KeptThreads, AJobRunsAtThePriorityItAsksFor) {
    live_map::Workers workers;
    const int normal = nice_of_this_thread(), lowered = std::min(normal + 10, 19);
    for (int k = 0; k < 2; ++k) {
        Seen below, window;
        ASSERT_TRUE(run(workers, true, below) && run(workers, false, window));
        EXPECT_EQ(below.nice, lowered) << k;
        EXPECT_EQ(below.nice_of_its_own, lowered) << k;
        EXPECT_EQ(window.nice, normal) << k;
        EXPECT_EQ(window.nice_of_its_own, normal) << k;
    }
}

// A job never waits for another to end: a layer a step waits for is not queued behind a long
// spot set being made ready.
TEST(KeptThreads, AJobStartsWhileAnotherStillRuns) {
    std::mutex lock;
    std::condition_variable changed;
    bool release = false, second_ran = false;
    live_map::Workers workers;  // gone first: it waits for the jobs
    workers.start([&] {
        std::unique_lock hold(lock);
        changed.wait_for(hold, std::chrono::minutes(1), [&] { return release; });
    });
    workers.start([&] {
        std::lock_guard hold(lock);
        second_ran = true;
        changed.notify_all();
    });
    std::unique_lock hold(lock);
    EXPECT_TRUE(changed.wait_for(hold, std::chrono::minutes(1), [&] { return second_ran; }));
    release = true;
    changed.notify_all();
}

// Held to fewer processors than the machine has (taskset, a container's share), the map's
// teams count those it may run on: more threads only wait their turns, each with a heap.
TEST(KeptThreads, TeamsCountTheProcessorsTheProgramMayRunOn) {
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    EXPECT_EQ(live_map::usable_processors(), static_cast<unsigned>(CPU_COUNT(&all)));
    int first = 0;
    while (!CPU_ISSET(first, &all)) ++first;
    for (int wanted : {1, 2}) {
        cpu_set_t some;
        CPU_ZERO(&some);
        int held = 0;
        for (int cpu = first; cpu < CPU_SETSIZE && held < wanted; ++cpu)
            if (CPU_ISSET(cpu, &all)) CPU_SET(cpu, &some), ++held;
        if (held < wanted) break;
        ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
        EXPECT_EQ(live_map::usable_processors(), static_cast<unsigned>(wanted));
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}
