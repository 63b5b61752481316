/*
 * Turns a stream of 16-bit samples into printed decode lines, one window at a time. The command
 * line is settled first, giving either a search band or an exit status. The run then joins bytes
 * into samples, feeds a receive context whenever a full window is buffered, and drains the
 * context's records after each feed. Positions count samples from the start of input, and the
 * buffer's first sample sits at base. On leaving, the context is flushed, drained and freed in
 * that order.
 */
#include "vorq/receiver/shell.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/version.hpp"
#include "vorq/channel/tbcc.hpp"
#include "vorq/receiver/context.hpp"

namespace vorq {
namespace {

// At the 12 kHz input rate a symbol lasts 32 ms and the window below 2.36 seconds.
constexpr int kSamplesPerSymbol = 384;
constexpr int64_t kWindow = 28320;
constexpr int kFetch = 30;
constexpr size_t kReadBytes = 8192;

void emit_decodes(int context, FILE* out) {
  for (;;) {
    const std::vector<FetchedRecord> recs = rx_context_fetch(context, kFetch);
    for (const FetchedRecord& r : recs) std::fputs(decode_line(r).c_str(), out);
    // A short batch means the queue is empty: 65 records come as 30, 30 and 5, while exactly 30
    // cost one more, empty fetch.
    if (recs.size() < static_cast<size_t>(kFetch)) break;
  }
  std::fflush(out);
}

}  // namespace

std::string decode_line(const FetchedRecord& r) {
  std::string t = r.text;
  while (!t.empty() && (t.back() == ' ' || t.back() == '\0')) t.pop_back();
  const size_t z = t.find('\0');
  if (z != std::string::npos) t.resize(z);
  // Line breaks are replaced too, so a record cannot spread over two output lines.
  for (char& c : t)
    if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) c = '#';
  // The letters follow RecordClass: progress G, complete C, expired E, flushed R. The range check
  // keeps the index inside the string.
  const char cls = r.cls >= 0 && r.cls <= 3 ? "GCER"[r.cls] : '?';
  char head[160];
  std::snprintf(head, sizeof head, "VORQ %lld %c %.1f %d %.3f %.3f ", static_cast<long long>(r.key), cls,
                static_cast<double>(r.frequency), r.snr, r.first_time, r.last_time);
  return head + t + "\n";
}

int parse_command_line(int argc, const char* const* argv, ShellOptions& o, FILE* out, FILE* err) {
  static const char usage[] = "Usage: vorq-rx [--low HZ] [--high HZ] < pcm12k\n";
  for (int i = 1; i < argc; ++i) {
    const char* word = argv[i];
    if (std::strcmp(word, "--help") == 0) {
      std::fprintf(out,
                   "%s"
                   "Decodes VORQ from 12 kHz 16-bit mono PCM on standard input: one line per decode record.\n"
                   "  --low HZ      lower edge of the search band (default 200)\n"
                   "  --high HZ     upper edge of the search band (default 2800, at most 6000)\n"
                   "  --help        print this text\n"
                   "  --version     print the version\n",
                   usage);
      return 0;
    }
    if (std::strcmp(word, "--version") == 0) {
      std::fprintf(out, "vorq-rx %s\n", platform::version);
      return 0;
    }
    const bool low = std::strcmp(word, "--low") == 0, high = std::strcmp(word, "--high") == 0;
    if (!low && !high) {
      std::fprintf(err, "Unknown option: %s\n%s", word, usage);
      return 2;
    }
    if (i + 1 >= argc) {
      std::fprintf(err, "%s needs a value\n%s", word, usage);
      return 2;
    }
    (low ? o.low : o.high) = std::atoi(argv[++i]);
  }
  // 6000 Hz is half the sample rate, the highest frequency the input can carry. With fewer than
  // two words after the program name no edge can have been set, so the defaults stand.
  if (argc >= 3 && !(0 <= o.low && o.low < o.high && o.high <= 6000)) {
    std::fprintf(err, "vorq-rx: bad search band\n");
    return 2;
  }
  return -1;
}

int run_receiver(const ShellOptions& o, ByteSource& input, FILE* out, FILE* err) {
  // The band is also passed as middle and half width: 200 to 2800 gives 1500 and 1300.
  const float centre = float(o.low + o.high) * 0.5f, half = float(o.high - o.low) * 0.5f;
  const int context = rx_context_create();
  if (context == 0) {
    std::fprintf(err, "vorq-rx: no decoder context\n");
    return 1;
  }
  int status = 0;
  try {
    rx_context_start(context, 1, 0, 0, kSamplesPerSymbol);
    std::vector<int16_t> buf(size_t(1) << 20);
    int64_t base = 0, count = 0;
    int odd = -1;  // low byte of a sample whose high byte is still to come
    unsigned char bytes[kReadBytes];
    for (;;) {
      // One read brings at most 8192 bytes, so 4096 free samples are enough even with a byte held
      // over from the read before.
      if (int64_t(buf.size()) < count + 4096) buf.resize(buf.size() * 2);
      const ssize_t got = input.read(bytes, sizeof bytes);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) {
        std::fprintf(err, "vorq-rx: cannot read standard input: %s\n", std::strerror(errno));
        status = 1;
        break;
      }
      if (got == 0) break;
      for (ssize_t i = 0; i < got; ++i) {
        if (odd < 0) {
          odd = bytes[i];
        } else {
          // Samples arrive low byte first: 0x34 then 0x12 gives 0x1234. The held byte survives
          // between reads, so a read may end in the middle of a sample.
          buf[size_t(count++)] = int16_t(uint16_t(odd) | uint16_t(bytes[i] << 8));
          odd = -1;
        }
      }
      for (;;) {
        const int64_t next = rx_context_next_start(context), keep = rx_context_keep_from(context);
        // Feeding waits for the whole window: a start at 0 needs 28320 samples received.
        if (next + kWindow > base + count) break;
        if (base < keep) {
          // Drops what the context no longer needs, but never more than is buffered. Moving base
          // up by the same amount keeps base + count, the end of the input so far, unchanged.
          const int64_t drop = std::min(keep - base, count);
          std::memmove(buf.data(), buf.data() + drop, size_t(count - drop) * sizeof(int16_t));
          count -= drop;
          base += drop;
        }
        const int r = rx_context_feed(context, buf.data(), int32_t(count), base, next + kWindow, 1, o.low, o.high,
                                      centre, half);
        if (r < 0) {
          std::fprintf(err, "vorq-rx: restarting reception\n");
          rx_context_flush(context, 3);
          emit_decodes(context, out);
          // Reception resumes at the end of the samples received so far, not at 0 as on the first
          // start.
          rx_context_start(context, 1, 0, base + count, kSamplesPerSymbol);
          break;
        }
        emit_decodes(context, out);
        // A 0 after the look-back runs has moved the grid on: the next window may already be
        // complete, and at the end of input no later read would bring it.
      }
    }
  } catch (const Stop& s) {
    rx_context_flush(context, 3);
    emit_decodes(context, out);
    if (*s.what()) std::fprintf(err, "%s\n", s.what());
    rx_context_free(context);
    return s.status;
  } catch (const std::bad_alloc&) {
    rx_context_flush(context, 3);
    emit_decodes(context, out);
    std::fprintf(err, "vorq-rx: out of memory\n");
    rx_context_free(context);
    return 1;
  }
  // The end of input and a read error both come here, so records already decoded are printed even
  // when the status is 1.
  rx_context_flush(context, 3);
  emit_decodes(context, out);
  rx_context_free(context);
  return status;
}

}  // namespace vorq
