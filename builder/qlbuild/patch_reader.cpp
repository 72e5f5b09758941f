#include "container/program_state.h"
#include "qlbuild/patch_reader.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <span>

#include "common/little_endian.h"
#include "container/container_reader.h"
#include "common/integrity_record.h"
#include "common/reference_transform.h"
#include "common/pe_image.h"
#include "common/stub_kind.h"
#include "container/payload.h"
#include "engine/engine_state.h"
#include "engine/record_reader.h"
#include "platform/posix_platform.h"
#include "qlbuild/build_error.h"
#include "qlbuild/intro_text.h"

namespace ql::qlbuild {

namespace fs = std::filesystem;

namespace {

// The applier's opening stage tells a user to wait; a listing shows no run,
// so this host prints nothing. It reads a patch of any stub as that stub
// does: the image ends where its own header says, and a Windows patch's
// payload in front of a certificate table that a signer appended.
class SilentPlatform final : public PosixPlatform {
 public:
  void writeOutput(OutputRoute, const char*, size_t, TextCharset) override {}
  void writeLineBreak(OutputRoute) override {}
  void flushOutput() override {}
  uint32_t programImageLength(const uint8_t* head, uint32_t count) override {
    return programImageLengthOf(head, count);
  }
  uint32_t payloadEnd(const uint8_t* head, uint32_t count, uint32_t fileSize) override {
    PeLayout layout;
    return readPeLayout(head, count, layout) ? appendedDataEnd(layout, fileSize) : fileSize;
  }
};

// Everything the applier's container and record reader work on, as the
// applier's entry sets it up; kept on the heap, the roots' table is large.
struct Reading {
  SilentPlatform platform;
  ProgramState program{platform};
  RootState roots;
  RecordState record;
  EngineContext context = passContext(program.context(), roots, record);
  PatchState& patch = program.patch;
  ConsoleWriter& console = program.console;

  explicit Reading(const fs::path& file) { program.settings.ownPath = DosString(file.c_str()); }
  ~Reading() { closePatch(context); }
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;
};

// A failure of the applier's reader in the applier's own words.
[[noreturn]] void refuse(Reading& reading, const fs::path& file, MessageCode code) {
  throw BuildError(file.string() + ": " + std::string(reading.console.expandMessage(code).view()));
}

std::vector<uint8_t> readBytesAt(const fs::path& file, uint64_t at, uint64_t count) {
  std::ifstream in(file, std::ios::binary);
  std::vector<uint8_t> bytes(count);
  in.seekg(static_cast<std::streamoff>(at));
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(count));
  if (!in) throw BuildError("cannot read " + file.string());
  return bytes;
}

// The sections of the extension block, whose CRC the applier has checked
// against the integrity record by now.
std::vector<ListedSection> extensionSections(const fs::path& file, const PatchHeader& header, uint64_t headerAt) {
  const uint32_t length = littleEndian32(header.unusedBlock + kIntegrityExtensionLengthAt);
  std::vector<ListedSection> sections;
  if (length == 0 || length > headerAt) return sections;
  const std::vector<uint8_t> block = readBytesAt(file, headerAt - length, length);
  for (uint32_t at = 0; at + kExtensionSectionHeaderSize <= length;) {
    const ListedSection section{block[at], littleEndian32(block.data() + at + 1)};
    sections.push_back(section);
    at += kExtensionSectionHeaderSize + section.length;
  }
  return sections;
}

// How the patch data is packed: stored, or deflate unless the extension
// block's codec section names LZMA.
std::string codecOf(const PatchListing& listing, const IntegrityState& integrity) {
  if ((listing.patchFlags & kFlagCompressed) == 0) return "stored";
  return integrity.codec == kPayloadCodecLzma ? "lzma" : "deflate";
}

// The LZMA properties as the listing shows them.
std::string lzmaParameters(const IntegrityState& integrity) {
  const uint8_t* p = integrity.codecProperties;
  char text[96];
  std::snprintf(text, sizeof text, "lc %u, lp %u, pb %u, dictionary %u KiB", p[0] % 9, p[0] / 9 % 5, p[0] / 45,
                littleEndian32(p + 1) >> 10);
  return text;
}

// The record just read, `index` counted over all roots.
ListedRecord listedRecord(EngineContext& context, RecordKind kind, uint32_t index) {
  const FileRecord& record = context.record.currentRecord;
  ListedRecord listed;
  listed.kind = static_cast<uint8_t>(kind);
  listed.name = std::string(context.record.currentRecord.name.view());
  listed.executeBits = recordExecuteBits(context, index);
  if (kind == RecordKind::Update) {
    listed.newCrc = record.update.newCrc;
    listed.newSize = record.update.newSize;
    listed.newTimeStamp = record.update.newTimeStamp;
    listed.updateFlags = record.update.updateFlags;
    for (int i = 0; i < record.update.candidateCount; ++i) {
      listed.candidates.push_back({std::string(record.candidates[i].candidateName.view()), record.candidates[i].entry, {}});
    }
  } else if (kind == RecordKind::NewFile) {
    listed.newSize = record.newFile.dataSize;
    listed.newTimeStamp = record.newFile.newTimeStamp;
  }
  return listed;
}

std::vector<uint8_t> readText(Reading& reading, const fs::path& file, uint16_t length) {
  std::vector<uint8_t> text(length);
  if (!readContainer(reading.context, text.data(), length)) refuse(reading, file, msg::PatchCorrupted);
  return text;
}

// Root entries, then the bodies one after the other, each up to its End
// record, as the applier walks them.
void listRoots(Reading& reading, const fs::path& file, PatchListing& listing) {
  EngineContext& context = reading.context;
  for (uint8_t entry[2] = {0, kMoreRoots}; (entry[1] & kMoreRoots) != 0;) {
    if (listing.roots.size() == kMaxRoots || !readContainer(context, entry, sizeof entry)) {
      refuse(reading, file, msg::PatchCorrupted);
    }
    listing.roots.push_back({entry[0], "", {}});
  }
  uint32_t index = 0;
  for (ListedRoot& root : listing.roots) {
    DosString backup;
    if (!readCountedName(context, backup)) refuse(reading, file, msg::PatchCorrupted);
    root.backupFolderName = std::string(backup.view());
    RecordKind kind = RecordKind::End;
    while (true) {
      if (!readRecord(context, kind, true)) refuse(reading, file, msg::PatchCorrupted);
      if (kind == RecordKind::End) break;
      root.records.push_back(listedRecord(context, kind, index++));
    }
  }
}

// Gives each candidate the transform the extension block names for it;
// the applier has checked the section whole by now.
void listTransforms(const fs::path& file, ContainerContext& context, PatchListing& listing) {
  uint32_t position = 0;
  uint32_t length = 0;
  if (!findTransformsSection(context, position, length)) return;
  std::vector<ListedRecord*> records;
  for (ListedRoot& root : listing.roots) {
    for (ListedRecord& record : root.records) records.push_back(&record);
  }
  const std::vector<uint8_t> section = readBytesAt(file, position, length);
  for (size_t at = 0; at + kTransformEntryHeaderSize <= section.size();) {
    const uint8_t* entry = section.data() + at;
    const uint32_t recordIndex = littleEndian32(entry);
    const uint32_t ranges = littleEndian32(entry + 24);
    if (recordIndex < records.size() && entry[4] < records[recordIndex]->candidates.size()) {
      records[recordIndex]->candidates[entry[4]].transform = {entry[5], littleEndian32(entry + 20), ranges,
                                                              entry[6] == kInsertFilterX86};
    }
    at += kTransformEntryHeaderSize + size_t{ranges} * kTransformRangeSize;
  }
}

}  // namespace

StubKind stubKindOf(std::span<const uint8_t> stub) {
  const uint32_t count = static_cast<uint32_t>(std::min<size_t>(stub.size(), kPeHeadSize));
  return ql::stubKindOf(stub.data(), count);
}

PatchListing readPatch(const fs::path& file) {
  std::error_code error;
  const uint64_t size = fs::file_size(file, error);
  if (error) throw BuildError("cannot read " + file.string());
  auto reading = std::make_unique<Reading>(file);
  const MessageCode opened = unpackPatch(reading->context);
  if (opened != msg::Ok) refuse(*reading, file, opened);
  const PatchState& patch = reading->patch;
  PatchListing listing;
  listing.fileSize = size;
  listing.payloadLength = patch.identity.payloadLength;
  // A signed patch ends with its certificate table, behind the payload.
  listing.certificateLength = static_cast<uint32_t>(size - static_cast<uint64_t>(patch.payloadEnd));
  // The extension block lies between the stub and the header.
  const uint64_t headerAt = static_cast<uint64_t>(patch.payloadEnd) - listing.payloadLength;
  if (patch.integrity.tagged) listing.extension = extensionSections(file, patch.header, headerAt);
  listing.extensionLength = 0;
  for (const ListedSection& section : listing.extension) {
    listing.extensionLength += kExtensionSectionHeaderSize + section.length;
  }
  listing.stubSize = headerAt - listing.extensionLength;
  // The bytes in front of the extension block, read once: the PE layout's
  // head and the stub itself are both prefixes of them.
  const std::vector<uint8_t> front = readBytesAt(file, 0, listing.stubSize);
  // The zeros that pad a Windows patch to 8 bytes (builder::attach) lie
  // between the stub's image and the extension block: no part of the stub.
  PeLayout layout;
  const uint32_t headSize = static_cast<uint32_t>(std::min<uint64_t>(kPeHeadSize, front.size()));
  if (readPeLayout(front.data(), headSize, layout) && layout.imageLength != 0 &&
      layout.imageLength <= listing.stubSize && listing.stubSize - layout.imageLength < 8) {
    listing.stubSize = layout.imageLength;
  }
  listing.stubKind = stubKindOf(std::span<const uint8_t>(front).first(static_cast<size_t>(listing.stubSize)));
  listing.patchFlags = patch.header.flags;
  listing.integrityRecord = patch.integrity.tagged;
  listing.codec = codecOf(listing, patch.integrity);
  if (listing.codec == "lzma") listing.codecParameters = lzmaParameters(patch.integrity);
  if (listing.codec != "stored") listing.parts = patch.integrity.restartsCount + 1;
  listing.containerSize = patch.identity.containerLength;
  listing.containerCrc = patch.identity.containerCrc;
  listing.text = readText(*reading, file, patch.header.textLength);
  listing.comment = readText(*reading, file, patch.header.commentLength);
  listRoots(*reading, file, listing);
  listTransforms(file, reading->context, listing);
  return listing;
}

}  // namespace ql::qlbuild
