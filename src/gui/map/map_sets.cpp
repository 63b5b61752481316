#include "gui/map/map_sets.hpp"

#include <malloc.h>

#include <utility>

namespace live_map_gui {

MapSets::~MapSets() {
    if (held_timer_) g_source_remove(held_timer_);
}

void MapSets::take(stats::MapSpots spots) {
    struct Job {
        std::weak_ptr<int> alive;
        MapSets* sets;
        Numbered set;
    };
    auto* job = new Job{alive_, this, {++taken_, {std::move(spots), {}}}};
    ++preparing_;
    workers_.start([job] {
        job->set.set.places = live_map::MapView::prepare(job->set.set.spots);
        g_idle_add(
            +[](gpointer d) -> gboolean {
                std::unique_ptr<Job> done(static_cast<Job*>(d));
                if (!done->alive.lock()) return G_SOURCE_REMOVE;
                --done->sets->preparing_;
                done->sets->offer(std::move(done->set));
                return G_SOURCE_REMOVE;
            },
            job);
    });
}

void MapSets::offer(Numbered set) {
    if (set.taken != taken_) {  // a newer set came
        if (host_.overtaken) host_.overtaken();
        return;
    }
    if (host_.busy()) {
        held_ = std::move(set);
        if (!held_timer_)
            held_timer_ = g_timeout_add(
                100,
                +[](gpointer d) -> gboolean {
                    auto* s = static_cast<MapSets*>(d);
                    if (s->host_.busy()) return G_SOURCE_CONTINUE;
                    s->held_timer_ = 0;
                    Numbered held = std::move(*s->held_);
                    s->held_.reset();
                    s->offer(std::move(held));
                    return G_SOURCE_REMOVE;
                },
                this);
        return;
    }
    host_.use(std::move(set.set));
    // The set it replaced, and what the read and the workers that made it ready let go, back
    // to the system: freed in the heaps of other threads, it stays in the window's memory
    // until those threads ask for as much again. At the window's priority: it holds each
    // heap's lock in turn, the window's own among them.
    workers_.start([] { malloc_trim(0); });
}

}  // namespace live_map_gui
