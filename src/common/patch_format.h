// The patch format: every constant and fixed size that the applier, which
// reads patches, and the writer, which makes them, must agree on. Both sides
// include this header and nothing here is written out anywhere else.
#pragma once

#include <cstdint>

namespace ql {

// File lengths and positions are signed 32-bit numbers on every host, so
// each file of a package, the container and the patch file itself hold at
// most this many bytes.
inline constexpr uint32_t kMaxFileLength = 0x7FFFFFFF;

// --- The attached payload: PatchHeader, patch data, PatchTrailer. ---

inline constexpr uint32_t kPatchMagic = 0x3E7F8443;
inline constexpr uint32_t kPatchHeaderSize = 78;
inline constexpr uint32_t kPatchTrailerSize = 8;

// PatchHeader fields, by offset (integers little-endian).
inline constexpr uint32_t kHeaderMagicAt = 0;          // 4 bytes
inline constexpr uint32_t kHeaderUnreadValueAt = 4;    // 4 bytes, not read by the applier
inline constexpr uint32_t kHeaderUnreadByteAt = 8;     // 1 byte, not read by the applier
inline constexpr uint32_t kHeaderFlagsAt = 9;          // 1 byte, PatchFlags
inline constexpr uint32_t kHeaderBlockAt = 10;         // the unused block, which may hold
inline constexpr uint32_t kHeaderBlockSize = 64;       // the integrity record
inline constexpr uint32_t kHeaderTextLengthAt = 74;    // 2 bytes
inline constexpr uint32_t kHeaderCommentLengthAt = 76; // 2 bytes
static_assert(kHeaderCommentLengthAt + 2 == kPatchHeaderSize, "the comment length ends the header");

// PatchTrailer fields, by offset: payloadLength counts the header and the
// patch data; the magic repeats the header's.
inline constexpr uint32_t kTrailerPayloadLengthAt = 0;
inline constexpr uint32_t kTrailerMagicAt = 4;

// PatchFlags bits.
inline constexpr uint8_t kFlagCompressed = 0x01;
inline constexpr uint8_t kFlagNoConfirmation = 0x02;

// The codec of compressed patch data, as the extension block's codec
// section names it (common/integrity_record.h); without that section the
// data is raw deflate. LZMA parts are raw LZMA1 streams, each ending at
// its part's length with or without the end marker (qlbuild writes none),
// decoded with 5 bytes of properties: (pb * 5 + lp) * 9 + lc, then the
// dictionary size (4 bytes).
inline constexpr uint8_t kPayloadCodecDeflate = 0;
inline constexpr uint8_t kPayloadCodecLzma = 1;
inline constexpr uint32_t kLzmaPropertiesSize = 5;
// lc + lp above this is refused: the decoder's probability tables then
// stay under 28 KiB.
inline constexpr uint32_t kLzmaMaxLcPlusLp = 4;
// The most container bytes one LZMA part decodes to. A decoder that goes
// through buffers keeps a dictionary as large as the largest part, so a
// payload that claims a larger one is refused before that is allocated.
inline constexpr uint32_t kMaxLzmaPartLength = 16u << 20;

// --- The root list. ---

// RootKind: where a root's directories come from.
inline constexpr uint8_t kCommandLineRoot = 0;
inline constexpr uint8_t kRegistryRoot = 1;
inline constexpr uint8_t kSystemDirRootFirst = 2;
inline constexpr uint8_t kSystemDirRootLast = 3;
// Kinds from this one up name no directories of their own: the root keeps
// the current ones, those of the root before it (empty for the first).
inline constexpr uint8_t kKeepDirectoriesRoot = 4;
// RootFlags: another RootEntry follows.
inline constexpr uint8_t kMoreRoots = 0x02;
// The most roots one patch may address.
inline constexpr int kMaxRoots = 20;

// --- Names and files. ---

// A CountedName has one length byte: a name of at most this many bytes.
inline constexpr uint32_t kMaxNameLength = 255;

// --- The file records. ---

// RecordKind, the first byte of every record.
inline constexpr uint8_t kRecordEnd = 0;
inline constexpr uint8_t kRecordUpdate = 1;
inline constexpr uint8_t kRecordNewFile = 2;
inline constexpr uint8_t kRecordObsolete = 3;
enum class RecordKind : uint8_t {
  End = kRecordEnd,
  Update = kRecordUpdate,
  NewFile = kRecordNewFile,
  Obsolete = kRecordObsolete,
};

// The most candidates (known earlier versions) one Update record may hold.
inline constexpr int kMaxCandidates = 20;
// A candidate's delta is this many streams, stored back to back.
inline constexpr int kStreamCount = 5;

// updateFlags bits.
inline constexpr uint16_t kUpdateHasRegions = 0x0001;
inline constexpr uint16_t kUpdateOptional = 0x0002;
inline constexpr uint16_t kUpdateQuietOptional = 0x0004;

// Fixed sizes of the stored structures.
inline constexpr uint32_t kUpdateHeaderSize = 18;
inline constexpr uint32_t kCandidateEntrySize = 32;
inline constexpr uint32_t kNewFileHeaderSize = 10;
inline constexpr uint32_t kRegionSize = 8;  // an ExcludedRegion: start, then length

// --- The delta streams. ---

// deltaFlags bits.
inline constexpr uint8_t kDeltaReachesOutput = 0x01;  // positions may address the output
inline constexpr uint8_t kDeltaLiteralTails = 0x02;   // tails are literal, not added

// The decoder copies in chunks of this many bytes, each written before the
// next is read. An output copy that starts less than this far behind the
// write position may not reach bytes its own chunk has not written yet;
// the writer must keep to what that allows.
inline constexpr uint32_t kDeltaCopyChunk = 1024;
// The longest tail, and the longest insert chunk (two numbers of at most
// 255, less one), that one step of the decoder reads at once.
inline constexpr uint32_t kMaxTailLength = 255;
inline constexpr uint32_t kMaxInsertChunk = 2 * 255 - 1;

}  // namespace ql
