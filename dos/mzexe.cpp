// Wraps the flat image of the DOS applier in an MZ header.
//
//   mzexe IMAGE.BIN OUT.EXE DATA-OFFSET DATA-IMAGE-SIZE
//
// The image holds the code segment from offset 0 and the data segment from
// DATA-OFFSET (a multiple of 16), DATA-IMAGE-SIZE bytes of it initialised.
// DOS is asked for memory up to the end of a full 64 KB data segment; the
// start-up code sets up the segments itself, so the header carries no
// relocations.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "common/mz_image.h"

namespace {

void put16(std::vector<uint8_t>& out, size_t at, uint32_t value) {
  ql::putLittleEndian16(out.data() + at, static_cast<uint16_t>(value));
}

bool readFile(const char* path, std::vector<uint8_t>& bytes) {
  FILE* file = std::fopen(path, "rb");
  if (!file) return false;
  int c;
  while ((c = std::fgetc(file)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
  std::fclose(file);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: mzexe IMAGE.BIN OUT.EXE DATA-OFFSET DATA-IMAGE-SIZE\n");
    return 2;
  }
  std::vector<uint8_t> image;
  if (!readFile(argv[1], image)) {
    std::perror(argv[1]);
    return 1;
  }
  const unsigned long dataOffset = std::strtoul(argv[3], nullptr, 0);
  const unsigned long dataImageSize = std::strtoul(argv[4], nullptr, 0);
  if (dataOffset % 16 != 0 || dataImageSize > 0x10000) {
    std::fprintf(stderr, "mzexe: bad data segment layout\n");
    return 1;
  }
  image.resize(dataOffset + dataImageSize, 0);

  constexpr size_t kHeaderSize = 32;  // two paragraphs, no relocations
  std::vector<uint8_t> out(kHeaderSize, 0);
  out.insert(out.end(), image.begin(), image.end());
  const size_t fileSize = out.size();
  // Memory beyond the image, in paragraphs: the rest of the data segment.
  const unsigned long extraParagraphs = (0x10000 - dataImageSize + 15) / 16;
  out[0] = 'M';
  out[1] = 'Z';
  using namespace ql;
  put16(out, kMzLastPageBytes, fileSize % kMzPageSize);
  put16(out, kMzPageCount, (fileSize + kMzPageSize - 1) / kMzPageSize);
  put16(out, kMzRelocationCount, 0);
  put16(out, kMzHeaderParagraphs, kHeaderSize / 16);
  put16(out, kMzMinimumAllocation, extraParagraphs);
  put16(out, kMzMaximumAllocation, extraParagraphs);
  put16(out, kMzInitialSs, dataOffset / 16);  // the start-up code sets it again
  put16(out, kMzInitialSp, 0xFFF0);
  put16(out, kMzChecksum, 0);
  put16(out, kMzInitialIp, 0);
  put16(out, kMzInitialCs, 0);
  put16(out, kMzRelocationTable, 0x1C);
  put16(out, kMzOverlay, 0);

  FILE* file = std::fopen(argv[2], "wb");
  if (!file || std::fwrite(out.data(), 1, out.size(), file) != out.size() || std::fclose(file)) {
    std::perror(argv[2]);
    return 1;
  }
  return 0;
}
