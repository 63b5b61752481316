#pragma once
// Child processes: the one way every program starts another program and talks to it.
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace platform {

struct ChildOptions {
    std::filesystem::path directory;  // empty: the parent's working folder
    bool input = false;          // standard input is a pipe the parent writes
    bool merge_errors = false;   // standard error joins the output pipe (else /dev/null)
    bool low_priority = false;   // run niced
    bool graceful_stop = false;  // with input: stopped by closing its input, outlives us
    unsigned long long largest_file = 0;  // no file the child writes grows past this (0: no bound)
};

class Child {
public:
    using Options = ChildOptions;

    // Starts argv[0] (resolved by find_program) with the rest as arguments; never a shell.
    static std::unique_ptr<Child> start(const std::vector<std::string>& argv,
                                        const Options& options = {});

    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    // Bytes read (>= 1), 0 when the output has ended, -1 on time-out or size 0.
    // A negative time-out waits without limit.
    int read_some(void* buffer, std::size_t size, int timeout_ms);
    bool write_all(const void* data, std::size_t count);
    // The same, giving up (false) when the child has not taken every byte within
    // timeout_ms; what was written stays written.
    bool write_all(const void* data, std::size_t count, int timeout_ms);
    void close_stdin();
    // True once the child has ended; its exit code goes to *code when given.
    bool exited(int* code = nullptr);
    int wait();
    unsigned long id() const;  // the program's pid
    // Ends the child and everything it started (all of it unless graceful: a child that is
    // not graceful runs under a small supervisor that ends its whole tree when the child
    // ends, is killed, or this process dies); does not wait.
    void kill();

private:
    struct Impl;
    explicit Child(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform
