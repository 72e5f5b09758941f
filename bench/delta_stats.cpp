// Encodes one file pair with qlbuild's encoder and shows where the bytes of
// the delta go: each stream raw and deflated on its own, the five streams
// deflated together as they sit in a patch (zlib level 9, and libdeflate
// level 12 as the payload is), and the time taken.
// Usage: ql_delta_stats OLD NEW
// Environment, for trying encoder settings: QL_MINCOPY (the minCopy values
// to choose from, "256,1024"; one value plans once), QL_TAILSPLIT (plan
// with one tail split: L the first 255 differing bytes behind a copy in its
// tail and the rest inserted, W all of them inserted),
// QL_MARGIN (match once with this switchMargin), QL_DUMP (write each stream
// to QL_DUMP.<stream name>).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "format/payload_writer.h"
#include "qlbuild/strong_deflate.h"
#include "qlbuild/delta_encoder.h"

namespace {
ql::builder::Bytes readAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// "64,256,1024": the minCopy values to choose from.
std::vector<uint32_t> parseList(const std::string& text) {
  std::vector<uint32_t> values;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    values.push_back(static_cast<uint32_t>(std::atoi(text.substr(at, end - at).c_str())));
    at = end + 1;
  }
  return values;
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
  if (const char* v = std::getenv("QL_MARGIN")) {
    options.match.switchMargin = static_cast<uint32_t>(std::atoi(v));
    options.switchMarginChoices.clear();
  }
  if (const char* v = std::getenv("QL_MINCOPY")) options.minCopyChoices = parseList(v);
  if (const char* v = std::getenv("QL_TAILSPLIT")) {
    options.tailSplit = *v == 'L' ? ql::qlbuild::TailSplit::Longest : ql::qlbuild::TailSplit::WholeOrNothing;
  }
  const ql::builder::EncodedDelta delta = ql::qlbuild::encodeDelta(from, to, options);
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
  std::printf("%-12s %10zu raw %10zu deflated as in a patch (libdeflate level 12)\n", "patch", all.size(),
              ql::qlbuild::strongRawDeflate(all).size());
  return 0;
}
