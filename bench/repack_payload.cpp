// Packs the payload of a finished patch again with other codec settings,
// keeping its stub, texts, records and execute bits, so that part sizes and
// encoder settings can be measured on real containers without running the
// delta search again.
// Usage: ql_repack_payload IN OUT deflate
//        ql_repack_payload IN OUT lzma [PART_MIB [best|x [lc lp pb]]]
//        ql_repack_payload IN OUT container   (OUT: the container alone)
// IN must be a patch of ours with a raw deflate payload.
#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "common/integrity_record.h"
#include "format/bytes.h"
#include "format/lzma_writer.h"
#include "format/payload_writer.h"
#include "qlbuild/payload_packer.h"

namespace {
using ql::builder::Bytes;

Bytes readAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The caller knows the inflated size from the integrity block, so one call into a buffer of
// exactly that size is enough. On any mismatch it ends the process with status 1 instead of
// returning, so callers need no error check.
Bytes inflateRaw(const uint8_t* data, size_t size, size_t expected) {
  Bytes out(expected);
  z_stream stream{};
  // Negative window bits select raw deflate, with no zlib header or checksum, and a 32 KiB window.
  inflateInit2(&stream, -15);
  stream.next_in = const_cast<uint8_t*>(data);
  stream.avail_in = static_cast<uInt>(size);
  stream.next_out = out.data();
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = inflate(&stream, Z_FINISH);
  inflateEnd(&stream);
  // A stream longer than the buffer never reaches Z_STREAM_END, and a shorter one reaches it with
  // too small a total_out, so both tests are needed.
  if (result != Z_STREAM_END || stream.total_out != expected) {
    std::fprintf(stderr, "the payload does not inflate\n");
    std::exit(1);
  }
  return out;
}
}  // namespace

int main(int argc, char** argv) {
  using namespace ql;
  if (argc < 4) {
    std::fprintf(stderr, "usage: ql_repack_payload IN OUT deflate | lzma PART_MIB [best] [lc lp pb]\n");
    return 2;
  }
  const Bytes file = readAll(argv[1]);
  // The payload is found from the back: its length stands in the first four of the file's last
  // eight bytes, and counting back by it gives the patch header.
  const size_t payloadLength = builder::readU32(file, file.size() - 8);
  const size_t header = file.size() - payloadLength;
  const uint8_t* block = file.data() + header + kIntegrityBlockOffset;
  // The two lengths read next come from this same block and mean nothing unless the tag matches.
  if (std::memcmp(block, kIntegrityTag, 4) != 0) {
    std::fprintf(stderr, "not a patch of ours\n");
    return 1;
  }
  const uint32_t containerLength = builder::readU32(file, header + kIntegrityBlockOffset + kIntegrityContainerLengthAt);
  const uint32_t extensionLength = builder::readU32(file, header + kIntegrityBlockOffset + kIntegrityExtensionLengthAt);
  // Every section but the packing's own is kept.
  Bytes kept;
  // The extension block ends right where the patch header starts. Each section is a kind byte, a
  // 32-bit size and then that many bytes.
  for (size_t at = header - extensionLength; at < header;) {
    const uint32_t size = builder::readU32(file, at + 1);
    if (file[at] != kExtensionInflateRestarts && file[at] != kExtensionPayloadCodec) {
      kept.insert(kept.end(), file.begin() + static_cast<long>(at),
                  file.begin() + static_cast<long>(at + kExtensionSectionHeaderSize + size));
    }
    at += kExtensionSectionHeaderSize + size;
  }
  const size_t dataStart = header + kPatchHeaderSize;
  const Bytes container =
      inflateRaw(file.data() + dataStart, file.size() - kPatchTrailerSize - kTailRecordSize - dataStart, containerLength);

  if (std::strcmp(argv[3], "container") == 0) {
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(container.data()), static_cast<std::streamsize>(container.size()));
    return out ? 0 : 1;
  }
  builder::PayloadOptions options;
  options.integrityRecord = true;
  options.extensionBlock = kept;
  options.noConfirmation = (file[header + 9] & kFlagNoConfirmation) != 0;
  if (std::strcmp(argv[3], "lzma") == 0) {
    // Any word but "best", such as "x", only holds the place so that lc, lp and pb can follow.
    builder::LzmaSettings settings = qlbuild::lzmaSettings(argc > 5 && std::strcmp(argv[5], "best") == 0);
    // Fractions work: 0.5 gives parts of 524288 bytes.
    if (argc > 4) settings.partSize = static_cast<size_t>(std::atof(argv[4]) * (1 << 20));
    // The three values count only together; with one or two of them given, the preset's stay.
    if (argc > 8) {
      settings.lc = static_cast<uint32_t>(std::atoi(argv[6]));
      settings.lp = static_cast<uint32_t>(std::atoi(argv[7]));
      settings.pb = static_cast<uint32_t>(std::atoi(argv[8]));
    }
    // Captured by value, because settings goes out of scope before buildPayload gets the packer.
    options.packer = [settings](std::span<const uint8_t> data) { return builder::lzmaPackedPayload(data, settings); };
  } else {
    options.packer = qlbuild::payloadPacker(kPayloadCodecDeflate, false);
  }
  // The container holds text and comment back to back without their lengths, so these are carried
  // over from the old header.
  const uint16_t textLength = static_cast<uint16_t>(builder::readU16(file, header + 74));
  const uint16_t commentLength = static_cast<uint16_t>(builder::readU16(file, header + 76));
  const Bytes payload = builder::buildPayload(container, textLength, commentLength, options);
  // The copied front stops before the old extension block, since the kept sections already come
  // back through options.extensionBlock.
  const Bytes patch =
      builder::attach(std::span<const uint8_t>(file.data(), header - extensionLength), payload);
  std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(patch.data()), static_cast<std::streamsize>(patch.size()));
  out.close();
  chmod(argv[2], 0755);
  // Kept sections are subtracted, so the printed size does not count bytes that no codec setting
  // changes.
  std::printf("%s: payload %zu bytes, container %u bytes\n", argv[2], payload.size() - kept.size(), containerLength);
  return 0;
}
