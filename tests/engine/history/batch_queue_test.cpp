// The background writers' queue when the database is held by another writer (another
// engine, the window's own records): a hold a later try resolves is waited out without a
// word and loses nothing; a real failure is told at once.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/history/batch_queue.hpp"
#include "engine/history/history_store.hpp"
#include "support/stderr_capture.hpp"
#include "support/test_support.hpp"

namespace {

const history::BatchTexts texts = {"Store unavailable: ", "; going on", "Store dropped ", " entries"};

// A queue whose writes fail with the given errors, in turn, before they succeed.
struct Store : history::BatchQueue<int> {
    std::vector<std::function<void()>> failures;
    std::mutex written_mutex;
    std::vector<int> written;
    std::size_t tries = 0;

    void begin() {
        worker = std::thread([this] {
            run(std::chrono::seconds(1), texts, [this](const std::deque<int>& batch) {
                std::lock_guard lock(written_mutex);
                if (tries < failures.size()) failures[tries++]();
                written.insert(written.end(), batch.begin(), batch.end());
            });
        });
    }
    // Until every failure was met and the batch then written (30 s at most).
    bool wait_written() {
        for (int i = 0; i < 3000; ++i) {
            {
                std::lock_guard lock(written_mutex);
                if (tries == failures.size() && !written.empty()) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    void add(int entry) {
        std::lock_guard lock(mutex);
        queue.push_back(entry);
    }
};

void held() { throw history::Locked("database is locked"); }
void broken() { throw std::runtime_error("disk I/O error"); }

TEST(BatchQueue, AHeldDatabaseIsTriedAgainQuietlyAndARealFailureIsTold) {
    struct Case {
        std::vector<std::function<void()>> failures;
        bool before_stop;  // the failures meet the cycles while running, else only the last one
        std::string told;
    } cases[] = {
        {{held, held}, true, ""},
        {{held, held, held}, false, ""},
        {{broken}, true, "Store unavailable: disk I/O error; going on\n"},
    };
    testing_support::TempDir dir;
    for (const auto& c : cases) {
        StderrCapture errors(dir / "stderr.txt");
        Store store;
        store.failures = c.failures;
        for (int i = 0; i < 3; ++i) store.add(i);
        if (c.before_stop) {
            store.begin();
            ASSERT_TRUE(store.wait_written()) << c.told;
            store.add(3);
            store.finish();
        } else {
            store.add(3);
            {
                std::lock_guard lock(store.mutex);
                store.stop = true;
            }
            store.begin();
            store.worker.join();
        }
        EXPECT_EQ(store.written, (std::vector<int>{0, 1, 2, 3})) << c.told;
        EXPECT_EQ(errors.text(), c.told);
    }
}

// A writer that finds the history database held by another (a transaction of a second)
// waits for it: the observation is stored and nothing is said.
TEST(HistoryWriter, WaitsForAnotherWriterThatHoldsTheDatabase) {
    testing_support::TempDir dir;
    const std::string path = (dir / "history.sqlite3").string();
    const double minute = std::floor((static_cast<double>(std::time(nullptr)) - 600) / 60) * 60;
    { HistoryWriter first(path, 7); first.enqueue({"DX1", "FT8", 14074000, minute, 1}); }
    StderrCapture errors(dir / "stderr.txt");
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    std::atomic<bool> released{false};
    std::thread holder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
        released = true;
    });
    {
        HistoryWriter writer(path, 7);
        writer.enqueue({"DX2", "FT8", 7074000, minute, 2});
    }
    holder.join();
    sqlite3_close(other);
    EXPECT_TRUE(released);
    EXPECT_EQ(errors.text(), "");
    const auto stored = read_history(path, minute, minute + 60);
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[1].receiver, "DX2");
    EXPECT_EQ(stored[1].decodes, 2u);
}

}  // namespace
