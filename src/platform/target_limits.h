// Limits and capabilities that depend on the machine the applier is built
// for. The DOS build (QL_DOS) keeps everything in one 64 KB data segment,
// where DOS itself takes paths of at most 127 characters and every string
// holds at most 255; the hosts with long names take paths up to their own
// limit.
//
// The capability flags say what the host layer of this build offers beyond
// the DOS services every host has. The portable core tests them with `if
// constexpr` and has no preprocessor branches of its own: code that only
// some hosts need is compiled out of the others, since the DOS build's code
// segment has no room for it. A flag that is set still lets the call fail
// at run time (a file system without hard links; the scripted test host,
// which plays DOS on a POSIX build, offers none of these), and the core
// then takes the way a host without the capability takes. A host whose
// flag is clear is never asked.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/host_limits.h"
#if !defined(QL_DOS) && !defined(_WIN32)
#include <climits>
#endif

namespace ql {

// The DOS build: the one host without the capabilities below.
#if defined(QL_DOS)
inline constexpr bool kDosHost = true;
#else
inline constexpr bool kDosHost = false;
#endif

#if defined(QL_DOS)
// The longest path, in characters, that the file services accept.
inline constexpr size_t kMaxPathLength = kDosPathLimit;
#elif defined(_WIN32)
// Through the "\\?\" prefix Windows takes 32,767 characters; the host
// layer checks the wide form of each path against that.
inline constexpr size_t kMaxPathLength = 32767;
#else
// PATH_MAX counts the terminating zero.
inline constexpr size_t kMaxPathLength = PATH_MAX - 1;
#endif

// The most characters a string of the program holds (see DosString): on DOS
// 255; elsewhere any path the host takes, so that no path is ever cut.
inline constexpr size_t kMaxStringLength = kDosHost ? 255 : kMaxPathLength;
// Records one patch may hold in the rollback journal and the staged table
// (one bit each per table). The apply pass checks the limit before it moves
// anything, so a larger patch fails with nothing changed.
inline constexpr uint32_t kMaxJournalRecords = kDosHost ? kDosMaxRecords : kMaxRecords;
// The buffer of the bulk moves: inflating the payload, copying streams and
// stored files out of the container, checksumming files. Each buffer lives
// on the stack of its loop, which on DOS is what the passes use too. With
// room on the stack, a larger buffer lets zlib inflate through its fast
// loop (which needs 258 bytes of output room and more) and a container of
// hundreds of megabytes move in far fewer calls. It stays below the pool's
// largest transfer (0xFFFF bytes, the DOS limit it keeps on every host).
inline constexpr uint32_t kBulkChunkSize = kDosHost ? 1024 : 32 * 1024;
// The first bytes of the program's own file that tell the host the length
// of its image: the MZ header's first 64 on DOS; elsewhere enough for an
// ELF header, and for a PE file's headers and section table.
inline constexpr uint32_t kProgramHeadSize = kDosHost ? 64 : 1024;

// The capabilities beyond the DOS services every host has; DOS has none.
// The one-call inflate of a whole payload (Platform::inflateWhole), with
// the inflate restarts of the patch's extension block that it uses.
inline constexpr bool kHostInflatesWhole = !kDosHost;
// Read-only views of a part of an open file (Platform::openSlice): the
// delta streams are read where they lie in the container.
inline constexpr bool kHostSlicesFiles = !kDosHost;
// Read-ahead hints (Platform::prefetchBytes), with the delta decoder's
// look-ahead for the place of the next copy.
inline constexpr bool kHostPrefetches = !kDosHost;
// Hard links and the replace of one file by another in one step
// (Platform::linkFile, replaceFile): the apply pass links the target into
// the backup folder, the rollback replaces the new version at once.
inline constexpr bool kHostLinksFiles = !kDosHost;
// Permission bits and owners (Platform::copyFileMode, addExecuteBits).
inline constexpr bool kHostKeepsFileModes = !kDosHost;
// Directory locks (Platform::lockDirectory).
inline constexpr bool kHostLocksDirectories = !kDosHost;
// Room, on the stack and in the code, for the faster paths of the delta
// decoder: output gathered into 16 KiB blocks, sixteen-lane adds.
inline constexpr bool kRoomForFastPaths = !kDosHost;
// Extended attributes beyond the mode (ACLs, labels, capabilities, user
// attributes; Platform::copyExtendedAttributes) that a placed file takes
// over, and the removal of a folder with all that is in it
// (Platform::removeFolderTree).
inline constexpr bool kHostKeepsFileMetadata = !kDosHost;
inline constexpr bool kHostRemovesFolderTrees = !kDosHost;
// Paths up to the host's own limit (kMaxPathLength): every path a record
// needs is checked before anything is written, and one too long is told
// with its own message (msg::PathTooLong).
inline constexpr bool kHostTakesLongPaths = !kDosHost;
// Paths in messages shown with "/" where the host is POSIX
// (HostKind::PosixNames) instead of the program's "\".
inline constexpr bool kHostShowsItsSeparator = !kDosHost;
// Program files that may carry a signature behind the payload, so that the
// host tells where the payload ends (Platform::payloadEnd); a DOS program
// carries none.
inline constexpr bool kHostSignsPrograms = !kDosHost;
// Payload codecs beyond raw deflate (Platform::payloadDecoder), with the
// codec section of the patch's extension block. The DOS host links none:
// it refuses such a patch.
inline constexpr bool kHostDecodesCodecs = !kDosHost;
// Reference transforms of delta steps (common/reference_transform.h): the
// scanner and the corrected view of a step's source. The DOS host has no
// room for them and refuses a patch that carries one.
inline constexpr bool kHostTransformsReferences = !kDosHost;
// What the corrected view of a source (engine/reference_view.h) keeps of
// the blocks it has corrected, so that a block read again costs a read and
// its changes, not a scan: the changes of up to kViewRecordedChanges
// references (six bytes each), in the blocks of the source's first
// kViewRecordedBlocks (six bytes each; 256 MB of source). The host lends
// the room (Platform::viewRecordArea), since it is too large for a stack.
inline constexpr uint32_t kViewRecordedChanges = kHostTransformsReferences ? 256 * 1024 : 1;
inline constexpr uint32_t kViewRecordedBlocks = kHostTransformsReferences ? 64 * 1024 : 1;
// Helper threads that scan the blocks of a corrected view just ahead of
// the one the decoder reads (engine/scan_ahead.h, Platform::startHelper):
// the POSIX host has them; Windows, whose stub has no threads, scans on the
// decoder's own. Each of kScanAheadLanes helpers takes every
// kScanAheadLanes-th block and keeps up to kScanAheadDepth of them ready,
// each with room for kScanAheadChanges changes (a 4-byte reference per 4
// bytes at most); sources of fewer than kScanAheadLeastBlocks blocks are
// over before helpers would pay for their start.
#if defined(QL_DOS) || defined(_WIN32)
inline constexpr bool kHostScansAhead = false;
#else
inline constexpr bool kHostScansAhead = true;
#endif
inline constexpr uint32_t kScanAheadLanes = kHostScansAhead ? 3 : 1;
inline constexpr uint32_t kScanAheadDepth = kHostScansAhead ? 16 : 1;
inline constexpr uint32_t kScanAheadChanges = kHostScansAhead ? 1024 : 1;
inline constexpr uint32_t kScanAheadLeastBlocks = 64;
// A source of at most kWholeScanBlocks blocks is scanned whole, front to
// back, each helper keeping up to kWholeScanChanges changes: a delta that
// reads it in scattered places finds most blocks scanned before it comes
// to them. The room holds some 150 changes a block, more than most code
// has, so that a helper seldom fills it and leaves the rest to the view.
inline constexpr uint32_t kWholeScanBlocks = kHostScansAhead ? 2560 : 1;
inline constexpr uint32_t kWholeScanChanges = kHostScansAhead ? 128 * 1024 : 1;

}  // namespace ql
