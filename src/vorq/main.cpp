// vorq-rx: reads 12 kHz PCM on standard input for the life of the engine's VORQ
// demodulator and prints one decode line per output record.
#include <unistd.h>

#include <cstdio>

#include "vorq/receiver/shell.hpp"

namespace {
class StdinSource : public vorq::ByteSource {
 public:
  ssize_t read(unsigned char* into, size_t max) override { return ::read(0, into, max); }
};
}  // namespace

int main(int argc, char** argv) {
  vorq::ShellOptions options;
  const int status = vorq::parse_command_line(argc, argv, options, stdout, stderr);
  if (status >= 0) return status;
  StdinSource in;
  return vorq::run_receiver(options, in, stdout, stderr);
}
