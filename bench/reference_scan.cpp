// The reference scanner's speed on one executable: every block of the file
// corrected for a synthetic map of 4000 ranges spread over its image, with
// three shifts in turn, so that most references change.
//
//   ql_reference_scan FILE [ROUNDS]
//
// Prints the best of ROUNDS (default 5) in milliseconds and nanoseconds a
// byte, the references changed, and a hash of the corrected file: two
// builds that find the same references print the same hash. Pin it to one
// core (taskset) on a busy machine.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "engine/reference_scanner.h"

namespace {

std::vector<uint8_t> file;

bool readFile(void*, uint32_t offset, uint8_t* buffer, uint32_t count) {
  if (uint64_t{offset} + count > file.size()) return false;
  std::memcpy(buffer, file.data() + offset, count);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ql_reference_scan FILE [ROUNDS]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  file.assign(std::istreambuf_iterator<char>(in), {});
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  ql::ImageLayout layout;
  readImageLayout(ql::ImageReader{readFile, nullptr}, static_cast<uint32_t>(file.size()), layout);
  if (layout.kind == 0) {
    std::fprintf(stderr, "%s: no executable the scanner knows\n", argv[1]);
    return 1;
  }
  const uint32_t count = 4000;
  const uint32_t step = static_cast<uint32_t>(ql::imageSpan(layout) / count);
  std::vector<ql::ReferenceRange> ranges;
  const int32_t shifts[] = {0x40, -0x80, 0x100};
  for (uint32_t i = 0; i < count; ++i) ranges.push_back({i * step, step - 16, shifts[i % 3]});
  ql::ReferenceMap map{ranges.data(), count};
  static uint16_t index[32768 + 1];
  indexMap(map, index, 32768);
  std::vector<uint8_t> corrected(file.size());
  double best = 1e9;
  uint64_t changed = 0;
  for (int round = 0; round < rounds; ++round) {
    std::memcpy(corrected.data(), file.data(), file.size());
    changed = 0;
    const auto start = std::chrono::steady_clock::now();
    for (uint64_t at = 0; at < file.size(); at += ql::kReferenceBlockSize) {
      const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(ql::kReferenceBlockSize, file.size() - at));
      changed += correctBlock(layout, map, static_cast<uint32_t>(at), corrected.data() + at, length);
    }
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  uint64_t hash = 1469598103934665603ULL;
  for (const uint8_t byte : corrected) hash = (hash ^ byte) * 1099511628211ULL;
  std::printf("%s: %.1f ms, %.2f ns/byte, %llu changed, hash %016llx\n", argv[1], best * 1e3,
              best * 1e9 / static_cast<double>(file.size()), static_cast<unsigned long long>(changed),
              static_cast<unsigned long long>(hash));
  return 0;
}
