// The names and the journal a run keeps in each root's temporary folder, so
// that a later run of the same patch can tell an interrupted run's folder
// from anybody else's, put back what it left moved, and remove the folder.
//
// The temporary folder of a root is "PATCHn.TMP" in its target directory,
// n the lowest number (0, 1, ...) whose name is free when the run starts.
// It holds the staged files under their own names, the two intermediate
// files of a delta chain ("QLNTMP1.TMP", "QLNTMP2.TMP"), and two journal
// files, both in the one format below:
// - the folder stamp, "QLSTAMP.JNL", written and synced as soon as the
//   folder is made, before anything is staged in it; it lists no records;
// - the moving list, "QLMOVES.JNL", written and synced before the apply
//   pass, listing the records whose target files the apply pass is about to
//   move.
//
// Format (integers little-endian):
//   0  4  magic "QLJ1"
//   4  1  kind: 1 folder stamp, 2 moving list
//   5  1  0
//   6  2  root index
//   8  4  payload length, as the patch file's trailer gives it
//  12  4  container length (bytes of inflated patch data)
//  16  4  container CRC-32 (raw register over all those bytes)
//  20 4n  record indices (container order, ascending)
//  then   4  n, the number of record indices
//         4  CRC-32 (raw register) of every byte before it
// A file of any other length, or whose count or checksum does not agree, is
// torn: a run died while writing it.
#pragma once

#include <cstdint>

namespace ql {

inline constexpr const char* kTempFolderPrefix = "PATCH";
inline constexpr const char* kTempFolderSuffix = ".TMP";
inline constexpr const char* kIntermediateNames[2] = {"QLNTMP1.TMP", "QLNTMP2.TMP"};

inline constexpr const char* kFolderStampName = "QLSTAMP.JNL";
inline constexpr const char* kMovingListName = "QLMOVES.JNL";

enum class JournalKind : uint8_t { FolderStamp = 1, MovingList = 2 };

inline constexpr uint8_t kJournalMagic[4] = {'Q', 'L', 'J', '1'};
inline constexpr uint32_t kJournalKindAt = 4;
inline constexpr uint32_t kJournalRootAt = 6;
inline constexpr uint32_t kJournalPayloadLengthAt = 8;
inline constexpr uint32_t kJournalContainerLengthAt = 12;
inline constexpr uint32_t kJournalContainerCrcAt = 16;
inline constexpr uint32_t kJournalHeaderSize = 20;
inline constexpr uint32_t kJournalEntrySize = 4;
inline constexpr uint32_t kJournalTrailerSize = 8;

}  // namespace ql
