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

namespace {

void put16(std::vector<uint8_t>& out, size_t at, uint32_t value) {
  out[at] = static_cast<uint8_t>(value);
  out[at + 1] = static_cast<uint8_t>(value >> 8);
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
  put16(out, 2, fileSize % 512);
  put16(out, 4, (fileSize + 511) / 512);
  put16(out, 6, 0);                       // relocations
  put16(out, 8, kHeaderSize / 16);
  put16(out, 10, extraParagraphs);        // minimum allocation
  put16(out, 12, extraParagraphs);        // maximum allocation
  put16(out, 14, dataOffset / 16);        // SS (the start-up code sets it again)
  put16(out, 16, 0xFFF0);                 // SP
  put16(out, 18, 0);                      // checksum
  put16(out, 20, 0);                      // IP
  put16(out, 22, 0);                      // CS
  put16(out, 24, 0x1C);                   // relocation table offset
  put16(out, 26, 0);                      // overlay

  FILE* file = std::fopen(argv[2], "wb");
  if (!file || std::fwrite(out.data(), 1, out.size(), file) != out.size() || std::fclose(file)) {
    std::perror(argv[2]);
    return 1;
  }
  return 0;
}
