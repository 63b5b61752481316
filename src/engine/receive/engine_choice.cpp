/*
 * Starts a capture on the GPU if that factory yields an engine and on the CPU otherwise, and lets
 * a running capture survive a GPU failure. Callers hold ids issued by a wrapper, which maps them
 * to the ids of the engine in use and keeps a copy of each registration for a replacement engine.
 * Frames go to the current engine, and its results reach the callback through a translator that
 * looks ids up in that map. The mutex covers the maps and the swap, while frames run outside it.
 */
#include "engine/receive/engine_choice.hpp"

#include <complex>
#include <cstdio>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "engine/receive/gpu_binding.hpp"
#include "engine/receive/gpu_receiver.hpp"
#include "engine/receive/registration.hpp"

namespace {

using cf = std::complex<float>;

// Switches from GPU to CPU at most once, and ids handed out before the switch stay valid after it.
// `entries_` records what to register again, `ids_` where each public id lives now.
class FailoverEngine final : public RawSpectrum {
public:
    FailoverEngine(std::shared_ptr<RawSpectrum> gpu, CpuEngineFactory cpu, std::string name)
        : current_(std::move(gpu)), cpu_factory_(std::move(cpu)), gpu_name_(std::move(name)) {}

    int add_row(double centre, std::vector<long long> bins, std::vector<cf> filter) override {
        std::lock_guard<std::mutex> guard(lock_);
        const int id = next_id_++;
        // The engine gets copies, because the originals are moved into the entry on the next line;
        // in the other order it would receive empty vectors.
        ids_[id] = current_->add_row(centre, bins, filter);
        entries_[id] = Entry{false, centre, std::move(bins), std::move(filter), {}};
        return id;
    }

    int add_view(double centre, std::vector<long long> bins, std::vector<unsigned long long> starts) override {
        std::lock_guard<std::mutex> guard(lock_);
        const int id = next_id_++;
        ids_[id] = current_->add_view(centre, bins, starts);
        entries_[id] = Entry{true, centre, std::move(bins), {}, std::move(starts)};
        return id;
    }

    // An unknown or already removed id is ignored. Dropping the entry as well keeps a failover
    // from registering the row again.
    void remove(int id) override {
        std::lock_guard<std::mutex> guard(lock_);
        auto found = ids_.find(id);
        if (found != ids_.end()) {
            current_->remove(found->second);
            ids_.erase(found);
        }
        entries_.erase(id);
    }

    // The frame thread alone replaces current_, so it reads it here without the lock.
    void want_peak(double centre, double width, double guard) override { current_->want_peak(centre, width, guard); }
    unsigned long long hop() const override { return current_->hop(); }
    unsigned decimation() const override { return current_->decimation(); }
    void reset() override { current_->reset(); }
    short* input() override { return current_->input(); }
    cf* input_iq() override { return current_->input_iq(); }
    short* input_pcm16() override { return current_->input_pcm16(); }
    int in_flight() const override { return current_->in_flight(); }
    void falling_behind() override { current_->falling_behind(); }
    void share(unsigned threads) override {
        share_ = threads;
        current_->share(threads);
    }
    unsigned threads() const override { return current_->threads(); }

    bool frame(unsigned long long n, const std::function<void(const SpectrumResults&)>& done) override;

private:
    using Entry = Registration<double>;

    // The current engine's results under the public ids.
    class Translated final : public SpectrumResults {
    public:
        // Holds references only and lives for one callback, so it must not be kept after `done`
        // returns.
        Translated(FailoverEngine& owner, const SpectrumResults& inner) : owner_(owner), inner_(inner) {}
        const cf* row(int id) const override {
            const int inner = owner_.inner_id(id);
            return inner < 0 ? nullptr : inner_.row(inner);
        }
        const float* view(int id) const override {
            const int inner = owner_.inner_id(id);
            return inner < 0 ? nullptr : inner_.view(inner);
        }
        bool peak(long long& bin, float& power) const override { return inner_.peak(bin, power); }
        void run(unsigned long long count, const std::function<void(unsigned long long)>& job) const override {
            inner_.run(count, job);
        }

    private:
        FailoverEngine& owner_;
        const SpectrumResults& inner_;
    };

    // Returns -1 for an id that is not registered, which the row and view lookups turn into a null
    // pointer.
    int inner_id(int id) {
        std::lock_guard<std::mutex> guard(lock_);
        auto found = ids_.find(id);
        return found == ids_.end() ? -1 : found->second;
    }

    std::shared_ptr<RawSpectrum> current_;
    CpuEngineFactory cpu_factory_;
    std::string gpu_name_;
    std::mutex lock_;
    std::map<int, Entry> entries_;
    std::map<int, int> ids_;
    int next_id_ = 1;
    unsigned share_ = 0;
    bool failed_over_ = false;
};

// The first false from the engine brings in the CPU engine and still returns true, though the
// failed frame is not run again. A false after that goes straight to the caller.
bool FailoverEngine::frame(unsigned long long n, const std::function<void(const SpectrumResults&)>& done) {
    // Not under the lock: the callback's row and view lookups take it.
    const std::shared_ptr<RawSpectrum> engine = current_;
    const auto wrapped = [&](const SpectrumResults& inner) { done(Translated(*this, inner)); };
    if (engine->frame(n, wrapped)) return true;
    if (failed_over_) return false;
    // Set before the factory is tried, so if it gives no engine the attempt is not repeated.
    failed_over_ = true;
    std::string description;
    std::shared_ptr<RawSpectrum> cpu = cpu_factory_(description);
    if (!cpu) return false;
    std::fprintf(stderr,
                 "Receive engine: the GPU (%s) failed; the capture continues on the %s from the next frame (the frame "
                 "in flight is lost)\n",
                 gpu_name_.c_str(), description.c_str());
    // Reports from here on name the engine now in use.
    gpu_system::note("CPU (the GPU (" + gpu_name_ + ") failed)");
    // Held from the re-registration through the swap, so a row added meanwhile cannot end up on
    // the old engine alone. Only the mapped values change: if public id 3 was 7 on the GPU and the
    // CPU engine answers 2, ids_[3] goes from 7 to 2.
    std::lock_guard<std::mutex> guard(lock_);
    for (const auto& [id, entry] : entries_)
        ids_[id] = entry.view ? cpu->add_view(entry.centre, entry.bins, entry.starts)
                              : cpu->add_row(entry.centre, entry.bins, entry.filter);
    if (share_ != 0) cpu->share(share_);
    current_ = std::move(cpu);
    return true;
}

}  // namespace

std::shared_ptr<RawSpectrum> choose_receive_engine(const std::string& choice, std::string& description,
                                                   const GpuEngineFactory& gpu, const CpuEngineFactory& cpu) {
    if (choice == "off") {
        description = "--gpu off";
    } else {
        std::string name;
        description.clear();
        std::shared_ptr<RawSpectrum> engine = gpu(name, description);
        if (engine) {
            description = "GPU (" + name + ")";
            return std::make_shared<FailoverEngine>(std::move(engine), cpu, name);
        }
    }
    // Copied out before `description` is rewritten. With the choice "off" and a CPU engine
    // describing itself as "CPU", the result is "CPU (GPU: --gpu off)".
    const std::string reason = description;
    std::string own;
    std::shared_ptr<RawSpectrum> engine = cpu(own);
    description = own + " (GPU: " + reason + ")";
    return engine;
}

std::shared_ptr<RawSpectrum> receive_engine(double rate, unsigned long long n, unsigned decimation,
                                            const std::string& choice, std::string& description) {
    // The lambdas capture by value because the failover wrapper keeps the CPU one beyond this
    // call; references to the parameters would dangle by the time a GPU frame fails.
    return choose_receive_engine(
        choice, description,
        [=](std::string& name, std::string& text) { return gpu_receive_engine(rate, n, decimation, name, text); },
        [=](std::string& text) { return cpu_receive_engine(rate, n, decimation, 0, text); });
}

std::shared_ptr<RawSpectrum> receive_engine_iq(double rate, unsigned long long n, const std::string& choice,
                                               std::string& description, bool pcm16) {
    return choose_receive_engine(
        choice, description, [=](std::string& name, std::string& text) {
            return gpu_receive_engine_iq(rate, n, name, text);
        },
        [=](std::string& text) { return cpu_receive_engine_iq(rate, n, 0, text, pcm16); });
}
