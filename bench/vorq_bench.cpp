// VORQ receiver benchmark: the SNR (dB in 2500 Hz) at which half of the transmissions
// decode, for one-frame and three-frame messages, and the decode time per 0.472 s window
// step on one core. `--smoke` runs a tiny pass for ctest; `--windows N` times N windows;
// `--hours H` feeds H hours of Gaussian noise alone, faster than real time, and counts the
// lines the receiver would print for it (complete, expired and flushed records): false lines
// per hour; `--from K` starts at the K-th ten-minute stream, `--jobs J` decodes J streams at
// once in child processes (`--noise-hours`, `--noise-from` are the older names).
// `--at SNR` decodes `--trials` messages of each kind at one SNR.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "support/vorq_signal.hpp"
#include "vorq/message/frames.hpp"
#include "vorq/message/source_codec.hpp"
#include "vorq/receiver/context.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Sums the feed times of every decode() call it is handed to, so a figure taken from it covers all
// trials since it was made; the mean is total over windows.
struct Timing {
  double total = 0.0, worst = 0.0;
  long windows = 0;
  void add(double s) {
    total += s;
    worst = std::max(worst, s);
    ++windows;
  }
};

// Decodes `x` window by window; returns the texts of the complete (C) records, and with
// `lines` the class letter and text of every final record (C, E, R).
std::vector<std::string> decode(const std::vector<int16_t>& x, Timing& timing,
                                std::vector<std::string>* lines = nullptr) {
  const int h = vorq::rx_context_create();
  vorq::rx_context_start(h, 1, 0, 0, 384);
  std::vector<std::string> done;
  // Runs after each feed and once more after the flush, so records that only the flush ends are
  // taken too.
  const auto collect = [&] {
    for (const auto& r : vorq::rx_context_fetch(h, 1000)) {
      std::string t = r.text;
      while (!t.empty() && t.back() == ' ') t.pop_back();
      if (r.cls == vorq::kComplete) done.push_back(t);
      // Progress records are left out, so a message still growing is not counted as a line. The
      // mask keeps the index within the four letters.
      if (lines && r.cls != vorq::kProgress) lines->push_back(std::string(1, "GCER"[r.cls & 3]) + " " + t);
    }
  };
  for (;;) {
    // Samples before keep are no longer passed in: the buffer given to the feed starts there, and
    // keep goes along as its place in the stream.
    const int64_t keep = vorq::rx_context_keep_from(h);
    const int64_t next = vorq::rx_context_next_start(h);
    // A run needs a full window of 28320 samples (2.36 s at 12 kHz); a shorter tail is not fed,
    // and the flush ends what is still open.
    if (next + 28320 > int64_t(x.size())) break;
    const auto t0 = Clock::now();
    const int r = vorq::rx_context_feed(h, x.data() + keep, int32_t(x.size() - size_t(keep)), keep,
                                        next + 28320, 1, 200, 2800, 1500.0f, 1300.0f);
    // Taken before collect(), so the time is that of the feed alone.
    timing.add(std::chrono::duration<double>(Clock::now() - t0).count());
    collect();
    // Checked after collect(), so records from before a failure are kept; the break still leads
    // through the flush and the free.
    if (r < 0) {
      std::fprintf(stderr, "feed failed with %d\n", r);
      break;
    }
  }
  vorq::rx_context_flush(h, 3);
  collect();
  vorq::rx_context_free(h);
  return done;
}

// The frame count comes from message_to_frames, and nothing here checks it against the list's
// name; a new text must really need that many frames or the printed label is wrong.
const std::vector<std::string> kOneFrame = {"CQ K1ABC CQ", "TU NOW W9XYZ", "599 FN42", "QSL TU", "HELLO", "JA1XYZ AGN?"};
const std::vector<std::string> kThreeFrames = {"CQ K1ABC CQ FN42 73", "TU W1AW 599 FN42", "QSL TU TU NOW K1ABC 73"};

// Fraction of `trials` messages decoded whole at `snr`.
double fraction(const std::vector<std::string>& messages, double snr, int trials, uint32_t seed, Timing& timing) {
  // One seed fixes frequency, start and noise of every trial, so a repeated call decodes the same
  // signals.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> freq(400.0, 2500.0);
  // Spans one window step of 5664 samples, so the starts fall at any phase of the receiver's
  // window grid.
  std::uniform_int_distribution<int> offset(0, 5663);
  int ok = 0;
  for (int t = 0; t < trials; ++t) {
    const std::string& msg = messages[size_t(t) % messages.size()];
    const vorq::BuiltMessage b = vorq::message_to_frames(msg);
    const double f0 = freq(rng);
    const int64_t start = 12000 + offset(rng);
    std::vector<vorq_signal::Frame> frames;
    for (int i = 0; i < b.count; ++i)
      frames.push_back({b.frames[size_t(i)], f0, start + int64_t(i) * vorq_signal::kFrameSamples});
    // Leaves one and a half frame lengths of noise after the last frame.
    const double seconds = (double(start) + (b.count + 1.5) * vorq_signal::kFrameSamples) / 12000.0;
    const auto x = vorq_signal::make_stream(seconds, frames, snr, rng());
    // The wanted text is the frames turned back into a message, not msg itself, so a change made
    // by the packing does not count as a decode error. Padding is then trimmed and inner '~' made
    // spaces to compare with the text from decode().
    std::string want = vorq::frames_to_message(std::vector<std::string>(b.frames.begin(), b.frames.begin() + b.count)).text;
    while (!want.empty() && (want.back() == ' ' || want.back() == '~')) want.pop_back();
    for (char& c : want)
      if (c == '~') c = ' ';
    for (const std::string& got : decode(x, timing))
      if (got == want) {
        ++ok;
        // A message reported twice still counts once for its trial.
        break;
      }
  }
  return double(ok) / trials;
}

double half_point(const std::vector<std::string>& messages, double lo, double hi, int trials, const char* name,
                  Timing& timing) {
  // A negative prev means no step has been measured yet; NAN stays the result when no step reaches
  // one half.
  double prev_snr = lo, prev = -1.0, result = NAN;
  for (double snr = lo; snr <= hi + 1e-9; snr += 1.0) {
    // The seed depends on the SNR alone: -15 dB gives 850. --at uses the same formula, so with
    // equal trials it repeats that step of the sweep.
    const double f = fraction(messages, snr, trials, uint32_t(1000 + snr * 10), timing);
    std::printf("%s  SNR %+5.1f dB  decoded %5.1f %%\n", name, snr, 100.0 * f);
    std::fflush(stdout);
    // Straight line between the two steps around one half: 30 % at -16 dB and 70 % at -15 dB give
    // -16 + 0.2 / 0.4 = -15.5 dB. Only the first crossing counts.
    if (std::isnan(result) && prev >= 0.0 && prev < 0.5 && f >= 0.5)
      result = prev_snr + (0.5 - prev) / (f - prev) * (snr - prev_snr);
    // The first step already decodes half, so lo is returned, and the true point may lie lower.
    if (std::isnan(result) && prev < 0.0 && f >= 0.5) result = snr;
    prev = f;
    prev_snr = snr;
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  bool smoke = false;
  long windows = 0;
  int trials = 40;
  // NAN stands for "not given", since 0 dB is a valid SNR.
  double noise_hours = 0, at = NAN;
  int noise_from = 0, jobs = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--smoke") == 0) smoke = true;
    else if ((std::strcmp(argv[i], "--hours") == 0 || std::strcmp(argv[i], "--noise-hours") == 0) && i + 1 < argc)
      noise_hours = std::atof(argv[++i]);
    else if ((std::strcmp(argv[i], "--from") == 0 || std::strcmp(argv[i], "--noise-from") == 0) && i + 1 < argc)
      noise_from = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--jobs") == 0 && i + 1 < argc) jobs = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--at") == 0 && i + 1 < argc) at = std::atof(argv[++i]);
    else if (std::strcmp(argv[i], "--windows") == 0 && i + 1 < argc) windows = std::atol(argv[++i]);
    else if (std::strcmp(argv[i], "--trials") == 0 && i + 1 < argc) trials = std::atoi(argv[++i]);
    else {
      std::fprintf(stderr, "usage: vorq_bench [--smoke] [--trials N] [--at SNR] [--windows N] [--hours H [--from K] [--jobs J]]\n");
      return 2;
    }
  }
  Timing timing;
  // The modes are tried in the order smoke, noise hours, windows, one SNR, full sweep; the first
  // one asked for runs alone.
  if (smoke) {
    const double f = fraction(kOneFrame, -5.0, 2, 7, timing);
    std::printf("smoke: decoded %.0f %% at -5 dB, %ld windows, mean %.1f ms\n", 100 * f, timing.windows,
                1e3 * timing.total / double(timing.windows));
    // One of the two trials decoded is enough to pass.
    return f > 0.0 ? 0 : 1;
  }
  if (noise_hours > 0) {
    // Ten-minute streams of noise alone, each a receiver of its own; with several jobs each
    // child takes every J-th stream and hands its lines back through a pipe.
    const int pieces = std::max(1, int(std::lround(noise_hours * 6)));
    // No child is started without a stream to decode.
    jobs = std::min(jobs, pieces);
    std::vector<std::pair<pid_t, int>> children;
    for (int j = 0; j < jobs; ++j) {
      int fds[2];
      if (pipe(fds) != 0) {
        std::perror("vorq_bench: pipe");
        return 1;
      }
      const pid_t pid = fork();
      if (pid < 0) {
        std::perror("vorq_bench: fork");
        return 1;
      }
      if (pid == 0) {
        close(fds[0]);
        FILE* out = fdopen(fds[1], "w");
        int done = 0;
        std::size_t found = 0;
        // With 7 streams and 3 jobs, job 0 takes 0, 3 and 6, job 1 takes 1 and 4, job 2 takes 2
        // and 5.
        for (int p = j; p < pieces; p += jobs) {
          std::vector<std::string> lines;
          // The seed is the stream's number, so the result does not depend on the number of jobs,
          // and --from 6 goes on where a one-hour run from 0 ended.
          const auto x = vorq_signal::make_stream(600.0, {}, 0.0, uint32_t(5000 + noise_from + p));
          decode(x, timing, &lines);
          for (const auto& l : lines) std::fprintf(out, "stream %d: %s\n", 5000 + noise_from + p, l.c_str());
          std::fflush(out);
          found += lines.size();
          ++done;
          // Progress goes to stderr, because the parent counts every line in the pipe as a false
          // line.
          std::fprintf(stderr, "noise job %d: %d streams done (%.1f h), %zu false lines\n", j, done, done / 6.0, found);
        }
        std::fclose(out);
        // _exit skips the exit handlers and stdio buffers inherited from the parent; out was
        // closed above, so its lines are already written.
        _exit(0);
      }
      // The parent must drop its writing end, or the reads below would never see the end of the
      // pipe; closing it before the next fork also keeps it out of later children.
      close(fds[1]);
      children.push_back({pid, fds[0]});
    }
    std::vector<std::string> lines;
    bool failed = false;
    for (auto [pid, fd] : children) {
      FILE* in = fdopen(fd, "r");
      char buf[512];
      // Read to the end before waitpid: a child blocked on a full pipe would never exit if the
      // parent waited first. Later children may block until their turn.
      while (std::fgets(buf, sizeof buf, in)) {
        std::string l = buf;
        if (!l.empty() && l.back() == '\n') l.pop_back();
        lines.push_back(l);
      }
      std::fclose(in);
      int status = 0;
      waitpid(pid, &status, 0);
      // A child killed by a signal counts as failed too; the lines that arrived are still printed.
      failed |= !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    }
    for (const auto& l : lines) std::printf("false line: %s\n", l.c_str());
    const double hours = pieces / 6.0;
    std::printf("false lines per hour of noise: %.2f (%zu in %.1f h, streams %d-%d)\n", double(lines.size()) / hours,
                lines.size(), hours, 5000 + noise_from, 5000 + noise_from + pieces - 1);
    if (failed) std::printf("a noise job failed: the count is incomplete\n");
    return failed ? 1 : 0;
  }
  if (windows > 0) {
    // A long stream of noise with a message every minute, decoded without a stop.
    const double seconds = (double(windows) * 5664 + 28320) / 12000.0;
    std::vector<vorq_signal::Frame> frames;
    const vorq::BuiltMessage b = vorq::message_to_frames("CQ K1ABC CQ FN42 73");
    // Starts at 5 s and leaves out a message with less than 6 s of stream after its start.
    for (double t = 5.0; t + 6.0 < seconds; t += 60.0)
      for (int i = 0; i < b.count; ++i)
        frames.push_back({b.frames[size_t(i)], 1000.0, int64_t(t * 12000) + int64_t(i) * vorq_signal::kFrameSamples});
    const auto x = vorq_signal::make_stream(seconds, frames, -12.0, 99);
    const auto done = decode(x, timing);
    const long copied = long(std::count(done.begin(), done.end(), std::string("CQ K1ABC CQ FN42 73")));
    // frames holds b.count entries per message, so the division gives the messages sent.
    std::printf("%ld decoder runs: %ld of %zu messages complete, %ld other complete records; mean %.1f ms, "
                "worst %.1f ms per run\n",
                timing.windows, copied, frames.size() / size_t(b.count), long(done.size()) - copied,
                1e3 * timing.total / double(timing.windows), 1e3 * timing.worst);
    return 0;
  }
  if (!std::isnan(at)) {
    const double one = fraction(kOneFrame, at, trials, uint32_t(1000 + at * 10), timing);
    const double three = fraction(kThreeFrames, at, trials, uint32_t(1000 + at * 10), timing);
    std::printf("SNR %+.1f dB: one frame %.1f %%, three frames %.1f %% (%d trials)\n", at, 100 * one, 100 * three, trials);
    return 0;
  }
  // Thirteen steps of 1 dB for each kind; both sweeps add to the same timing.
  const double one = half_point(kOneFrame, -22.0, -10.0, trials, "one frame   ", timing);
  const double three = half_point(kThreeFrames, -22.0, -10.0, trials, "three frames", timing);
  std::printf("50 %% decode SNR: one frame %.1f dB, three-frame message %.1f dB (%d trials per step)\n", one, three,
              trials);
  // A window step brings 0.472 s of new audio, so a mean below 472 ms keeps up with live input on
  // one core.
  std::printf("decode time per 0.472 s window step (one core): mean %.1f ms, worst %.1f ms over %ld windows\n",
              1e3 * timing.total / double(timing.windows), 1e3 * timing.worst, timing.windows);
  return 0;
}
