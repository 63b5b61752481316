#pragma once
// Work split over main-loop turns: each job runs in an idle turn of its own, in the order
// given, so the window takes input and draws between two of them and no turn holds the
// work of another. A job that throws is reported as any handler's (guarded). The jobs still
// waiting go with their owner.
#include <glib.h>

#include <deque>
#include <functional>
#include <utility>

#include "gui/support/guard.hpp"

namespace support_gui {

class Turns {
  public:
    explicit Turns(const char* what) : what_(what) {}
    ~Turns() {
        if (idle_) g_source_remove(idle_);
    }
    Turns(const Turns&) = delete;
    Turns& operator=(const Turns&) = delete;

    void add(std::function<void()> job) {
        jobs_.push_back(std::move(job));
        if (!idle_) idle_ = g_idle_add(run_one, this);
    }
    bool pending() const { return !jobs_.empty(); }

  private:
    const char* what_;
    std::deque<std::function<void()>> jobs_;
    guint idle_ = 0;

    static gboolean run_one(gpointer data) {
        auto* self = static_cast<Turns*>(data);
        auto job = std::move(self->jobs_.front());
        self->jobs_.pop_front();
        // The source goes first when nothing waits: the job may add more, or end the owner.
        const bool more = !self->jobs_.empty();
        if (!more) self->idle_ = 0;
        guarded(self->what_, job);
        return more ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
    }
};

}  // namespace support_gui
