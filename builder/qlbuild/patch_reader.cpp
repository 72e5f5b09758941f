#include "qlbuild/patch_reader.h"

#include <zlib.h>

#include <cstdio>
#include <string_view>

#include "format/bytes.h"
#include "format/container_writer.h"
#include "format/payload_writer.h"
#include "qlbuild/build_error.h"
#include "qlbuild/intro_text.h"

namespace ql::qlbuild {

namespace {

using builder::Bytes;

// Byte cursor over the container; every read past the end is an error,
// since a patch the builder wrote never ends early.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  std::span<const uint8_t> take(size_t count) {
    if (count > bytes_.size() - at_) throw BuildError("the patch's container ends early");
    const auto part = bytes_.subspan(at_, count);
    at_ += count;
    return part;
  }
  uint8_t u8() { return take(1)[0]; }
  uint16_t u16() { return builder::readU16(take(2), 0); }
  uint32_t u32() { return builder::readU32(take(4), 0); }
  std::string name() {
    const auto bytes = take(u8());
    std::string text(bytes.begin(), bytes.end());
    return text.substr(0, text.find('\0'));
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
};

// Raw inflate, as the applier does with window bits -15.
Bytes inflateRaw(std::span<const uint8_t> data) {
  z_stream stream{};
  if (inflateInit2(&stream, -15) != Z_OK) throw BuildError("zlib cannot start");
  Bytes out;
  uint8_t buffer[16384];
  stream.next_in = const_cast<uint8_t*>(data.data());
  stream.avail_in = static_cast<uInt>(data.size());
  int result = Z_OK;
  while (result == Z_OK) {
    stream.next_out = buffer;
    stream.avail_out = sizeof buffer;
    result = inflate(&stream, Z_NO_FLUSH);
    out.insert(out.end(), buffer, buffer + (sizeof buffer - stream.avail_out));
    if (result == Z_BUF_ERROR && stream.avail_in == 0) break;
  }
  inflateEnd(&stream);
  if (result != Z_STREAM_END) throw BuildError("the patch's compressed data is damaged");
  return out;
}

// One candidate of an update record, skipping its streams.
ListedCandidate readCandidate(Cursor& cursor, bool hasRegions) {
  ListedCandidate candidate;
  candidate.name = cursor.name();
  candidate.sourceCrc = cursor.u32();
  candidate.sourceSize = cursor.u32();
  uint64_t total = 0;
  for (uint32_t& length : candidate.streamLength) total += length = cursor.u32();
  candidate.tailPeriod = cursor.u16();
  candidate.deltaFlags = cursor.u8();
  candidate.blockSize = cursor.u8();
  if (hasRegions) cursor.take(kRegionSize);
  cursor.take(total);
  return candidate;
}

ListedRecord readUpdate(Cursor& cursor) {
  ListedRecord record;
  record.kind = kRecordUpdate;
  record.newCrc = cursor.u32();
  record.newSize = cursor.u32();
  record.newTimeStamp = cursor.u32();
  cursor.u16();
  const int16_t count = static_cast<int16_t>(cursor.u16());
  record.updateFlags = cursor.u16();
  const bool hasRegions = (record.updateFlags & kUpdateHasRegions) != 0;
  if (hasRegions) cursor.take(kRegionSize);
  record.name = cursor.name();
  for (int i = 0; i < count; ++i) record.candidates.push_back(readCandidate(cursor, hasRegions));
  return record;
}

// The record list of one root, up to and including its End record.
std::vector<ListedRecord> readRecords(Cursor& cursor) {
  std::vector<ListedRecord> records;
  for (;;) {
    const uint8_t kind = cursor.u8();
    if (kind == kRecordEnd) return records;
    if (kind == kRecordUpdate) {
      records.push_back(readUpdate(cursor));
    } else if (kind == kRecordNewFile) {
      ListedRecord record;
      record.kind = kind;
      record.name = cursor.name();
      record.newSize = cursor.u32();
      record.newTimeStamp = cursor.u32();
      cursor.u16();
      cursor.take(record.newSize);
      records.push_back(std::move(record));
    } else if (kind == kRecordObsolete) {
      records.push_back({kind, cursor.name(), 0, 0, 0, 0, {}});
    } else {
      throw BuildError("unknown record kind " + std::to_string(kind));
    }
  }
}

// Root entries, then the bodies one after the other, as the writer lays
// them out.
void readContainer(std::span<const uint8_t> container, PatchListing& listing, size_t textLength,
                   size_t commentLength) {
  Cursor cursor(container);
  const auto text = cursor.take(textLength);
  const auto comment = cursor.take(commentLength);
  listing.text.assign(text.begin(), text.end());
  listing.comment.assign(comment.begin(), comment.end());
  for (bool more = true; more;) {
    ListedRoot root;
    root.rootKind = cursor.u8();
    more = (cursor.u8() & kMoreRoots) != 0;
    listing.roots.push_back(std::move(root));
  }
  for (ListedRoot& root : listing.roots) {
    root.backupFolderName = cursor.name();
    root.records = readRecords(cursor);
  }
}

// A DOS packed stamp as "YYYY-MM-DD hh:mm:ss", or "unchanged" for 0.
std::string stampText(uint32_t stamp) {
  if (stamp == 0) return "unchanged";
  const uint32_t date = stamp >> 16, time = stamp & 0xFFFF;
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", 1980 + (date >> 9), (date >> 5) & 15, date & 31,
                time >> 11, (time >> 5) & 63, (time & 31) * 2);
  return text;
}

// UTF-8 of one code point, for showing stored texts.
void putUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// A stored text line by line at its separator, indented.
void printText(const char* title, const std::vector<uint8_t>& text, uint8_t separator, std::ostream& out) {
  out << title << " (" << text.size() << " bytes)" << (text.empty() ? ": none\n" : ":\n");
  if (text.empty()) return;
  std::string line = "  | ";
  for (uint8_t byte : text) {
    if (byte == separator) {
      out << line << "\n";
      line = "  | ";
    } else {
      putUtf8(line, unicodeOf437(byte));
    }
  }
  out << line << "\n";
}

std::string flagText(uint16_t flags) {
  std::string text;
  if (flags & kUpdateOptional) text += " optional";
  if (flags & kUpdateQuietOptional) text += " quiet";
  if (flags & kUpdateHasRegions) text += " regions";
  return text.empty() ? "" : " [" + text.substr(1) + "]";
}

void printRecord(const ListedRecord& record, std::ostream& out) {
  if (record.kind == kRecordObsolete) {
    out << "  obsolete  " << record.name << "\n";
  } else if (record.kind == kRecordNewFile) {
    out << "  new file  " << record.name << "  " << record.newSize << " bytes, stamp "
        << stampText(record.newTimeStamp) << "\n";
  } else {
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08X", record.newCrc);
    out << "  update    " << record.name << "  " << record.newSize << " bytes, crc " << crc << ", stamp "
        << stampText(record.newTimeStamp) << flagText(record.updateFlags) << "\n";
    for (size_t i = 0; i < record.candidates.size(); ++i) {
      const ListedCandidate& c = record.candidates[i];
      uint64_t delta = 0;
      for (uint32_t length : c.streamLength) delta += length;
      std::snprintf(crc, sizeof crc, "%08X", c.sourceCrc);
      out << "            from " << (i + 1) << ": " << c.sourceSize << " bytes, crc " << crc << ", delta " << delta
          << " bytes (" << c.streamLength[0] << "/" << c.streamLength[1] << "/" << c.streamLength[2] << "/"
          << c.streamLength[3] << "/" << c.streamLength[4] << ")"
          << (c.name.empty() ? "" : ", file " + c.name) << "\n";
    }
  }
}

// The stub's own header tells which system runs the patch: an MZ
// executable whose header at 0x3C leads to a "PE\0\0" signature is the
// Windows applier, another MZ one the DOS applier, an ELF one the POSIX
// applier.
std::string stubKindOf(std::span<const uint8_t> stub) {
  if (stub.size() >= 0x40 && stub[0] == 'M' && stub[1] == 'Z') {
    const uint32_t pe = stub[0x3C] | stub[0x3D] << 8 | stub[0x3E] << 16 | static_cast<uint32_t>(stub[0x3F]) << 24;
    if (pe <= stub.size() - 4 && stub[pe] == 'P' && stub[pe + 1] == 'E' && stub[pe + 2] == 0 && stub[pe + 3] == 0) {
      return "Windows";
    }
  }
  if (stub.size() >= 2 && stub[0] == 'M' && stub[1] == 'Z') return "DOS";
  if (stub.size() >= 4 && stub[0] == 0x7F && stub[1] == 'E' && stub[2] == 'L' && stub[3] == 'F') {
    return "POSIX";
  }
  return "unknown";
}

}  // namespace

// The trailer leads to the header, the header to the texts' lengths.
PatchListing readPatch(std::span<const uint8_t> file) {
  PatchListing listing;
  listing.fileSize = file.size();
  if (file.size() < kPatchHeaderSize + kPatchTrailerSize) throw BuildError("not a patch file");
  listing.payloadLength = builder::readU32(file, file.size() - 8);
  if (listing.payloadLength < kPatchHeaderSize + kPatchTrailerSize ||
      listing.payloadLength > file.size()) {
    throw BuildError("not a patch file");
  }
  listing.stubSize = file.size() - listing.payloadLength;
  listing.stubKind = stubKindOf(file.first(listing.stubSize));
  const auto header = file.subspan(listing.stubSize, kPatchHeaderSize);
  listing.patchFlags = header[9];
  const auto data = file.subspan(listing.stubSize + kPatchHeaderSize,
                                 listing.payloadLength - kPatchHeaderSize - kPatchTrailerSize);
  const Bytes container = (listing.patchFlags & kFlagCompressed) ? inflateRaw(data) : Bytes(data.begin(), data.end());
  listing.containerSize = container.size();
  readContainer(container, listing, builder::readU16(header, 74), builder::readU16(header, 76));
  return listing;
}

void printListing(const PatchListing& listing, std::ostream& out) {
  out << "Patch: " << listing.fileSize << " bytes (stub " << listing.stubSize << ", payload "
      << listing.payloadLength << "), container " << listing.containerSize << " bytes\n";
  out << "Stub: " << listing.stubKind << " applier, " << listing.stubSize << " bytes\n";
  out << "Flags: " << ((listing.patchFlags & kFlagCompressed) ? "compressed" : "stored") << ", "
      << ((listing.patchFlags & kFlagNoConfirmation) ? "no confirmation" : "confirmation asked") << "\n";
  printText("Notice", listing.text, 0x00, out);
  printText("Comment", listing.comment, 0x0D, out);
  size_t counts[4] = {};
  for (size_t r = 0; r < listing.roots.size(); ++r) {
    const ListedRoot& root = listing.roots[r];
    out << "Root " << (r + 1) << ": kind " << int{root.rootKind}
        << (root.rootKind == kCommandLineRoot ? " (command line)" : "") << ", backup folder "
        << root.backupFolderName << ", " << root.records.size() << " records\n";
    for (const ListedRecord& record : root.records) {
      printRecord(record, out);
      ++counts[record.kind & 3];
    }
  }
  out << "Records: " << counts[1] << " update, " << counts[2] << " new file, " << counts[3] << " obsolete\n";
}

}  // namespace ql::qlbuild
