// The vorq-rx program: command line, the input reader and buffer, the window loop and the
// decode lines. Input and output are passed in so tests can drive it in-process.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <string>

#include "vorq/receiver/stream.hpp"

namespace vorq {

struct ShellOptions {
  int low = 200, high = 2800;
};

// Returns -1 when the program should run, else the exit status (after any text printed).
int parse_command_line(int argc, const char* const* argv, ShellOptions& options, FILE* out, FILE* err);

// One decode line: key, class letter, frequency, SNR, first and last time, and the text with
// trailing blanks dropped and characters outside printable ASCII shown as "#".
std::string decode_line(const FetchedRecord& record);

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Like read(2): bytes read, 0 at the end, -1 with errno on an error.
  virtual ssize_t read(unsigned char* into, size_t max) = 0;
};

// Reads until the end of input; returns the exit status. Queued records are printed before
// any exit, also when a stop condition ends the run.
int run_receiver(const ShellOptions& options, ByteSource& input, FILE* out, FILE* err);

}  // namespace vorq
