// Peak memory of one rebuild step against the size of the file rebuilt.
//
//   ql_rebuild_memory make DIR MEGABYTES   writes a source file and a delta
//   ql_rebuild_memory apply DIR            rebuilds it, prints the peak RSS
//
// The two steps run as separate processes, so that the peak of `apply` is
// the decoder's alone. rebuild_memory.sh compares a small and a large file.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "dosfs/file_pool.h"
#include "engine/delta_decoder.h"
#include "format/delta_stream_writer.h"
#include "platform/posix_platform.h"

namespace {

constexpr uint32_t kBlock = 1 << 20;

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A new version that keeps every block of the old one and inserts a few
// bytes behind each: copies and inserts all through the file.
int make(const std::string& dir, uint32_t megabytes) {
  std::vector<uint8_t> source(static_cast<size_t>(megabytes) * kBlock);
  std::mt19937 random(7);
  for (uint8_t& byte : source) byte = static_cast<uint8_t>(random());
  ql::builder::DeltaParams params;
  params.blockSize = 64;
  params.tailPeriod = 1;
  ql::builder::DeltaStreamWriter writer(source, params);
  const std::vector<uint8_t> inserted(16, 0x5A);
  for (uint32_t block = 0; block < megabytes; ++block) {
    writer.copy(block * kBlock, kBlock);
    writer.insert(inserted, ql::builder::InsertMode::Literal);
  }
  const ql::builder::EncodedDelta delta = writer.finish();
  writeBytes(dir + "/source", source);
  for (int j = 0; j < ql::kStreamCount; ++j) {
    writeBytes(dir + "/stream" + std::to_string(j), delta.streams.stream(j));
  }
  std::ofstream params_out(dir + "/params");
  params_out << delta.sourceSize << ' ' << delta.output.size() << ' ' << delta.outputCrc << ' '
             << delta.tailPeriod << ' ' << int(delta.deltaFlags) << ' ' << int(delta.blockSize)
             << '\n';
  for (int j = 0; j < ql::kStreamCount; ++j) params_out << delta.streams.stream(j).size() << ' ';
  params_out << '\n';
  return 0;
}

int apply(const std::string& dir) {
  ql::CandidateEntry entry;
  uint32_t length = 0;
  uint32_t crc = 0;
  unsigned flags = 0;
  unsigned blockSize = 0;
  std::ifstream in(dir + "/params");
  in >> entry.sourceSize >> length >> crc >> entry.tailPeriod >> flags >> blockSize;
  for (uint32_t& streamLength : entry.streamLength) in >> streamLength;
  entry.deltaFlags = static_cast<uint8_t>(flags);
  entry.blockSize = static_cast<uint8_t>(blockSize);

  ql::PosixPlatform platform;
  ql::FilePool pool(platform);
  pool.resetPool();
  std::remove((dir + "/output").c_str());
  ql::DeltaStep step;
  step.source = pool.openExisting(ql::DosString(dir + "/source"));
  step.output = pool.createNew(ql::DosString(dir + "/output"));
  for (int j = 0; j < ql::kStreamCount; ++j) {
    step.streams.file[j] = pool.openExisting(ql::DosString(dir + "/stream" + std::to_string(j)));
  }
  step.candidate = &entry;
  step.targetLength = length;
  ql::DeltaResult result;
  const ql::MessageCode code = ql::decodeDelta(pool, step, result);
  struct rusage usage {};
  getrusage(RUSAGE_SELF, &usage);
  const bool ok = code == 0 && result.bytesWritten == length && result.crcRegister == crc;
  std::printf("size_bytes %u result %d %s peak_rss_kb %ld\n", length, code, ok ? "ok" : "MISMATCH",
              usage.ru_maxrss);
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 2 ? argv[1] : "";
  if (mode == "make" && argc == 4) return make(argv[2], static_cast<uint32_t>(std::atoi(argv[3])));
  if (mode == "apply" && argc == 3) return apply(argv[2]);
  std::fprintf(stderr, "usage: %s make DIR MEGABYTES | apply DIR\n", argv[0]);
  return 2;
}
