// Encodes one file pair with qlbuild's encoder and shows where the bytes of
// the delta go: each stream raw and deflated on its own, the five streams
// deflated together as they sit in a patch, and the time taken.
// Usage: ql_delta_stats OLD NEW
// Environment, for trying encoder settings: QL_MINCOPY (plan once with this
// minCopy), QL_MARGIN (switchMargin), QL_DUMP (write each stream to
// QL_DUMP.<stream name>).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "format/payload_writer.h"
#include "qlbuild/suffix_encoder.h"

namespace {
ql::builder::Bytes readAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s OLD NEW\n", argv[0]);
    return 2;
  }
  const auto from = readAll(argv[1]);
  const auto to = readAll(argv[2]);
  const auto start = std::chrono::steady_clock::now();
  ql::qlbuild::EncoderOptions options;
  if (const char* v = std::getenv("QL_MARGIN")) options.match.switchMargin = static_cast<uint32_t>(std::atoi(v));
  if (const char* v = std::getenv("QL_MINCOPY")) options.minCopyChoices = {static_cast<uint32_t>(std::atoi(v))};
  const ql::builder::EncodedDelta delta = ql::qlbuild::encodeSuffixDelta(from, to, options);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const char* names[5] = {"numberBytes", "flagBitsA", "flagBitsB", "insertBytes", "tailBytes"};
  ql::builder::DeltaStreams streams = delta.streams;
  ql::builder::Bytes all;
  for (int j = 0; j < 5; ++j) {
    const ql::builder::Bytes& s = streams.stream(j);
    all.insert(all.end(), s.begin(), s.end());
    if (const char* dump = std::getenv("QL_DUMP")) {
      std::ofstream(std::string(dump) + "." + names[j], std::ios::binary)
          .write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size()));
    }
    std::printf("%-12s %10zu raw %10zu deflated\n", names[j], s.size(), ql::builder::rawDeflate(s, 9).size());
  }
  std::printf("%-12s %10zu raw %10zu deflated   tailPeriod %u blockSize %u flags %u   %.2f s\n", "together",
              all.size(), ql::builder::rawDeflate(all, 9).size(), delta.tailPeriod, delta.blockSize,
              delta.deltaFlags, seconds);
  return 0;
}
