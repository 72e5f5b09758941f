// The attached payload as the applier sees it, and the program-wide handles
// of the patch opening stage.
#pragma once

#include <cstdint>

#include "common/patch_format.h"
#include "dosfs/file_pool.h"
#include "shell/console.h"
#include "shell/settings.h"

namespace ql {

// The 78-byte header in front of the patch data, as stored (little-endian).
struct PatchHeader {
  uint32_t magic = 0;
  uint32_t unreadValue = 0;   // bytes 4..7, not read by the applier
  uint8_t unreadByte = 0;     // byte 8, not read by the applier
  uint8_t flags = 0;          // PatchFlags
  uint8_t unusedBlock[64] = {};
  uint16_t textLength = 0;
  uint16_t commentLength = 0;
};

// What the header's integrity record promises, and what unpacking found.
struct IntegrityState {
  bool tagged = false;  // the record is there; everything below is checked
  uint32_t containerLength = 0;
  uint32_t containerCrc = 0;
  // Running over the container while it is written.
  uint32_t writtenLength = 0;
  uint32_t writtenCrc = 0xFFFFFFFF;
  // The execute-bits section of the extension block, in the own file; a
  // count of 0 when there is none or the block did not check out.
  uint32_t executeBitsPosition = 0;
  uint32_t executeBitsCount = 0;
  // The inflate-restarts section, likewise; a count of 0 when there is none.
  // With a codec section they are its part table instead.
  uint32_t restartsPosition = 0;
  uint32_t restartsCount = 0;
  // The codec of the patch data (kPayloadCodecDeflate without a codec
  // section) and its properties.
  uint8_t codec = kPayloadCodecDeflate;
  uint8_t codecProperties[kLzmaPropertiesSize] = {};
};

// What tells one patch from another: a run's journal names its patch by
// these, so that a later run acts only on a journal of its own patch.
struct PatchIdentity {
  uint32_t payloadLength = 0;    // as the trailer gives it
  uint32_t containerLength = 0;  // bytes of inflated patch data, once unpacked
  uint32_t containerCrc = 0;     // raw CRC-32 register over all of them
};

// Lives from the patch opening stage to the end of the run.
struct PatchState {
  PatchHeader header;
  PatchIdentity identity;
  FileHandle ownFile = 0;
  FileHandle containerFile = 0;
  // Where the payload ends in the own file: the file's end, or where a
  // signature that was appended behind the payload begins.
  int32_t payloadEnd = 0;
  // Where the root list begins: right after the creator's comment.
  uint32_t introEndPosition = 0;
  IntegrityState integrity;
};

// What the container stage works on. Later stages extend it.
struct ContainerContext {
  Platform& platform;
  FilePool& pool;
  ConsoleWriter& console;
  Settings& settings;
  PatchState& patch;
};

}  // namespace ql
