#pragma once
// Session and profile files are written with a sync to disk, which can take long on a
// busy disk: one worker thread writes them, in the order asked, and each job's outcome
// comes back on the main loop while its owner is still alive.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

class FileWriter {
  public:
    FileWriter();
    // Finishes the jobs already asked for, then ends the worker.
    ~FileWriter();
    FileWriter(const FileWriter&) = delete;
    FileWriter& operator=(const FileWriter&) = delete;

    // `job` runs on the worker; `done` on the main loop with the job's failure text
    // (empty on success), unless `alive` has expired by then.
    void submit(std::function<void()> job, std::weak_ptr<int> alive,
                std::function<void(const std::string&)> done);
    // True while jobs are waiting or running.
    bool pending() const;

  private:
    struct Job {
        std::function<void()> work;
        std::weak_ptr<int> alive;
        std::function<void(const std::string&)> done;
    };
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job> jobs_;
    bool running_ = false;
    bool ending_ = false;
    std::thread thread_;
    void loop();
};
