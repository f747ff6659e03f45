// Decompresses bzip2 data from standard input to standard output with the parallel
// decoder, reading in pieces the size libcurl hands over, so that the decoder can be
// timed on its own against bzip2 -dc and lbzip2 -dc.
//   bzip2_decode [--workers N] < file.bz2 > file
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Units/bzip2/ParallelDecoder.h"

namespace {

class ToStdout : public units::bzip2::DecodeConsumer {
 public:
  bool Output(const char* data, size_t size) override {
    while (size > 0) {
      ssize_t n = ::write(STDOUT_FILENO, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      data += n;
      size -= static_cast<size_t>(n);
    }
    return true;
  }
  Next StreamEnd(uint64_t) override { return Next::Stream; }
};

}  // namespace

int main(int argc, char** argv) {
  units::bzip2::ParallelDecoderOptions options;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--workers") == 0 && i + 1 < argc) {
      options.workers = static_cast<unsigned>(std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: bzip2_decode [--workers N] < file.bz2 > file\n");
      return 2;
    }
  }
  ToStdout out;
  units::bzip2::ParallelDecoder decoder(out, options);
  std::vector<char> buffer(16384);
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::perror("read");
      return 1;
    }
    if (n == 0) break;
    if (!decoder.Write(buffer.data(), static_cast<size_t>(n))) break;
  }
  if (!decoder.Finish() || !decoder.AtStreamStart()) {
    if (decoder.failure()) {
      std::fprintf(stderr, "bzip2_decode: bzip2 error %d after %llu input bytes\n", decoder.failure()->code,
                   static_cast<unsigned long long>(decoder.failure()->consumed));
    } else {
      std::fprintf(stderr, "bzip2_decode: the input ends inside a stream\n");
    }
    return 1;
  }
  return 0;
}
