// The integrity record that our builder writes into the header's 64-byte
// block (header offset 10), which the payload format leaves unused, and the
// extension block that may lie right in front of the header.
//
// A patch carries no checksum over its new files' data, so without this a
// damaged patch could install wrong content and report success. The record
// lets the applier refuse such a patch before the introduction. A patch
// without the tag is read without these checks.
//
// Record layout (offsets within the 64-byte block, integers little-endian,
// every CRC the raw CRC-32 register run from 0xFFFFFFFF, as in the
// container):
//
//   0   4  tag "QLIR"; a tag one bit away from it is taken as ours, damaged,
//          so that a single flip there cannot make the patch read unchecked
//   4   1  version (1); later versions keep bytes 0 to 31 as they are here
//   5   3  zero
//   8   4  length of the container as inflated
//  12   4  CRC of the container as inflated
//  16   4  CRC of the header fields the applier reads, in this order as
//          stored: PatchFlags (1 byte), textLength (2), commentLength (2)
//  20   4  length of the extension block (0: none)
//  24   4  CRC of the extension block
//  28   4  CRC of bytes 0 to 27 of this block
//  32  32  zero, not read
//
// Extension block: it ends right where the header starts, so it begins at
// the header's position minus its length. It is a sequence of sections,
// each a kind byte, a 4-byte length and that many bytes; unknown kinds are
// passed over.
//
// Tail record: the last 12 bytes of the patch data, right in front of the
// trailer and behind the end of the deflate stream, where the applier reads
// nothing of the data. It lets a damaged or cut trailer be told from the
// trailer of a patch without the tag.
//
//   0   4  tag "QLTR"
//   4   4  payloadLength, every bit inverted (so that no part of it reads
//          as a small length when the file is cut)
//   8   4  CRC of bytes 0 to 7
//
//   kind 1, execute bits: one byte per record, in record order over all
//   roots (End records not counted), holding the execute bits (mode & 0111)
//   that the builder saw on the record's file in the new tree. A record
//   past the section's end has none, so the section may stop at the last
//   record with any, and a patch without it gives none.
//
//   kind 2, inflate restarts: 8 bytes each, ascending, where the deflate
//   stream was joined from parts compressed on their own: 4 bytes of offset
//   into the patch data (the deflate stream) where a part's first block
//   starts on a byte boundary, and 4 bytes of offset into the container
//   where its output starts. No match of a part reaches back before it, so
//   a host may inflate the parts side by side. The applier reads them only
//   as a hint: the container's CRC above still decides.
//
//   kind 3, payload codec: the patch data is not raw deflate. 1 byte of
//   codec (kPayloadCodecLzma, common/patch_format.h), the codec's 5 bytes
//   of properties (lc/lp/pb byte, dictionary size), then 8 bytes for each
//   part after the first, ascending, laid out as the inflate restarts: 4
//   bytes of offset into the patch data where the part's stream starts and
//   4 of offset into the container where its output starts. Every part is
//   a stream of its own that needs nothing from the others; the first
//   starts at 0 and 0, the last ends with the container and its stream
//   with the patch data. A stub without the codec refuses the patch. Only
//   a section for a compressed payload has a meaning.
#pragma once

#include <cstdint>

#include "common/patch_format.h"

namespace ql {

inline constexpr uint8_t kIntegrityTag[4] = {'Q', 'L', 'I', 'R'};
inline constexpr uint8_t kIntegrityVersion = 1;

inline constexpr uint32_t kIntegrityBlockOffset = kHeaderBlockAt;  // within the header
inline constexpr uint32_t kIntegrityBlockSize = kHeaderBlockSize;

inline constexpr uint32_t kIntegrityVersionAt = 4;
inline constexpr uint32_t kIntegrityContainerLengthAt = 8;
inline constexpr uint32_t kIntegrityContainerCrcAt = 12;
inline constexpr uint32_t kIntegrityHeaderCrcAt = 16;
inline constexpr uint32_t kIntegrityExtensionLengthAt = 20;
inline constexpr uint32_t kIntegrityExtensionCrcAt = 24;
inline constexpr uint32_t kIntegrityRecordCrcAt = 28;
// The bytes that the record's own CRC covers.
inline constexpr uint32_t kIntegrityCoveredBytes = 28;

inline constexpr uint8_t kTailTag[4] = {'Q', 'L', 'T', 'R'};
inline constexpr uint32_t kTailRecordSize = 12;
inline constexpr uint32_t kTailLengthAt = 4;  // the payloadLength, inverted
inline constexpr uint32_t kTailCrcAt = 8;     // raw CRC-32 of the bytes before it
// How far from the end a tail record that a cut has moved is looked for.
inline constexpr uint32_t kTailSearchSpan = 4096;

inline constexpr uint32_t kExtensionSectionHeaderSize = 5;
inline constexpr uint8_t kExtensionExecuteBits = 1;
inline constexpr uint8_t kExtensionInflateRestarts = 2;
inline constexpr uint32_t kInflateRestartSize = 8;
inline constexpr uint8_t kExtensionPayloadCodec = 3;
// The codec byte and the properties, in front of the part table.
inline constexpr uint32_t kCodecSectionFixedSize = 1 + 5;

}  // namespace ql
