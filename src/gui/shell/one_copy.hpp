#pragma once
// One window per home: two windows saving one session.conf would each replace the other's
// settings. The first copy holds a lock in the runtime folder and listens on a socket beside
// it; a later copy asks it to bring its window forward and ends.
#include <glib.h>

#include <functional>
#include <string>

class OneCopy {
  public:
    // Takes the home's lock when no other copy holds it.
    OneCopy();
    ~OneCopy();
    OneCopy(const OneCopy&) = delete;
    OneCopy& operator=(const OneCopy&) = delete;

    // False when another copy of the program has this home open. True also when no lock
    // could be made at all (no runtime folder): a copy is never kept from starting by that.
    bool first() const { return !taken_elsewhere_; }
    // For a later copy: asks the first to bring its window forward; the sentence to say.
    std::string ask_first() const;
    // For the first copy: each later copy's request calls `present` on the main loop.
    void serve(std::function<void()> present);

    // Where the first copy of the home named by the current folders listens.
    static std::string socket_path();

  private:
    std::string lock_path_, socket_path_;
    int lock_ = -1;
    bool taken_elsewhere_ = false;
    int listening_ = -1;
    guint watch_ = 0;
    std::function<void()> present_;
};
