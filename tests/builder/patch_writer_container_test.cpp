// The container layout byte for byte: records, root list and root bodies, and
// the overrides that damaged-patch tests rely on.
#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>

#include "builder/writer_test_helpers.h"
#include "format/bytes.h"
#include "format/container_writer.h"

namespace ql::builder {
namespace {

using testhelpers::part;

// Streams whose bytes tell their stream and index apart, so a misplaced or
// reordered stream shows in the comparison.
DeltaStreams markedStreams(const std::array<size_t, kStreamCount>& lengths) {
  // Byte i of stream j is 0x10 * (j + 1) + i, so stream 0 starts 0x10, 0x11 and stream 3 starts
  // 0x40. The longest stream used here has 124 bytes and ends at 0xBB, so no value wraps past
  // 0xFF.
  DeltaStreams streams;
  for (int j = 0; j < kStreamCount; ++j) {
    for (size_t i = 0; i < lengths[j]; ++i) streams.stream(j).push_back(static_cast<uint8_t>(0x10 * (j + 1) + i));
  }
  return streams;
}

// The record of the worked example: one candidate with an empty name, flags
// Optional, streams of 30, 2, 7, 124 and 0 bytes.
UpdateRecord exampleUpdate(uint16_t flags) {
  // The multi-byte numbers below are mostly built from differing bytes, so a swapped byte order or
  // a field stored in its neighbour's place changes the result.
  UpdateRecord record;
  record.fileName = "A\\B.DAT";
  record.newCrc = 0x11223344;
  record.newSize = 0x00055667;
  record.newTimeStamp = 0x5A6B7C8D;
  record.updateReserved = 0xEEFF;
  record.updateFlags = flags;
  // Both regions are filled in whatever the flags say. They reach the bytes only with
  // kUpdateHasRegions; without it the record keeps its 223 bytes.
  record.newRegion = {0x100, 0x20};
  SourceCandidate candidate;
  candidate.sourceCrc = 0xCAFEBABE;
  candidate.sourceSize = 0x1000;
  candidate.streams = markedStreams({30, 2, 7, 124, 0});
  candidate.tailPeriod = 190;
  candidate.deltaFlags = 3;
  candidate.blockSize = 20;
  candidate.sourceRegion = {0x40, 0x08};
  record.candidates.push_back(candidate);
  return record;
}

TEST(PatchWriterRecord, UpdateRecordMatchesTheWorkedExample) {
  RecordLayout layout;
  const Bytes bytes = serialiseRecord(exampleUpdate(kUpdateOptional), &layout);

  // 1 kind byte, 18 fixed bytes, 8 for the counted name, 1 for the empty candidate name, 32 for
  // the candidate's entry and 30 + 2 + 7 + 124 + 0 = 163 stream bytes make 223. The streams
  // therefore start at 223 - 163 = 60.
  ASSERT_EQ(bytes.size(), 223u);
  EXPECT_EQ(layout.size, 223u);
  ASSERT_EQ(layout.streamsPositions.size(), 1u);
  EXPECT_EQ(layout.streamsPositions[0], 60u);

  EXPECT_EQ(bytes[0], kRecordUpdate);
  // In order: CRC, size and time stamp of 4 bytes each, then the reserved field, the candidate
  // count (1) and the flags (2) of 2 bytes each. That puts the count at offset 15 and the flags at
  // 17, where later tests read them.
  EXPECT_EQ(part(bytes, 1, 18), (Bytes{0x44, 0x33, 0x22, 0x11, 0x67, 0x56, 0x05, 0x00, 0x8D, 0x7C, 0x6B, 0x5A, 0xFF,
                                        0xEE, 0x01, 0x00, 0x02, 0x00}));
  EXPECT_EQ(part(bytes, 19, 8), (Bytes{7, 'A', '\\', 'B', '.', 'D', 'A', 'T'}));
  EXPECT_EQ(bytes[27], 0);  // empty candidate name
  // Source CRC and size, the five stream lengths at 4 bytes each, the tail period in 2 bytes, then
  // one byte each for delta flags and block size: 8 + 20 + 4 = 32.
  EXPECT_EQ(part(bytes, 28, 32),
            (Bytes{0xBE, 0xBA, 0xFE, 0xCA, 0x00, 0x10, 0x00, 0x00, 30, 0, 0, 0, 2, 0, 0, 0,
                   7,    0,    0,    0,    124,  0,    0,    0,    0,  0, 0, 0, 190, 0, 3, 20}));
  const DeltaStreams streams = markedStreams({30, 2, 7, 124, 0});
  // The streams lie back to back in index order, starting at 60, 90, 92, 99 and 223. The empty
  // last one takes no room, and its length in the entry is the only trace of it.
  size_t at = 60;
  for (int j = 0; j < kStreamCount; ++j) {
    EXPECT_EQ(part(bytes, at, streams.stream(j).size()), streams.stream(j)) << "stream " << j;
    at += streams.stream(j).size();
  }
}

TEST(PatchWriterRecord, HasRegionsAddsARegionBeforeTheNameAndBehindEachEntry) {
  RecordLayout layout;
  const Bytes bytes = serialiseRecord(exampleUpdate(kUpdateHasRegions | kUpdateOptional), &layout);

  // One 8-byte region for the record and one for its single candidate. Both come before the
  // streams, which move from 60 to 76.
  ASSERT_EQ(bytes.size(), 223u + 16u);
  EXPECT_EQ(layout.streamsPositions, std::vector<size_t>{76});
  EXPECT_EQ(readU16(bytes, 17), kUpdateHasRegions | kUpdateOptional);
  EXPECT_EQ(part(bytes, 19, 8), (Bytes{0x00, 0x01, 0, 0, 0x20, 0, 0, 0}));  // newRegion
  EXPECT_EQ(bytes[27], 7);                                                // file name moved by 8
  EXPECT_EQ(bytes[35], 0);                                                // candidate name
  EXPECT_EQ(readU32(bytes, 36), 0xCAFEBABEu);
  EXPECT_EQ(part(bytes, 68, 8), (Bytes{0x40, 0, 0, 0, 0x08, 0, 0, 0}));  // sourceRegion
  EXPECT_EQ(bytes[76], 0x10);                                             // first byte of stream 0
}

TEST(PatchWriterRecord, CandidatesFollowEachOtherWithTheirOwnStreams) {
  UpdateRecord record = exampleUpdate(0);
  SourceCandidate second = record.candidates[0];
  second.candidateName = "OLD\\B.DAT";
  second.streams = markedStreams({1, 0, 0, 3, 2});
  record.candidates.push_back(second);

  RecordLayout layout;
  const Bytes bytes = serialiseRecord(record, &layout);
  EXPECT_EQ(readU16(bytes, 15), 2);  // candidateCount
  // The first candidate's streams start at 60 and take 163 bytes, so the second begins at 223.
  // Each candidate's name, entry and streams stay together; the entries are not gathered ahead of
  // all the streams.
  const size_t secondStart = 60 + 163;
  EXPECT_EQ(part(bytes, secondStart, 10), (Bytes{9, 'O', 'L', 'D', '\\', 'B', '.', 'D', 'A', 'T'}));
  EXPECT_EQ(readU32(bytes, secondStart + 10 + 8), 1u);  // its streamLength 0
  EXPECT_EQ(layout.streamsPositions, (std::vector<size_t>{60, secondStart + 10 + 32}));
  EXPECT_EQ(bytes.size(), secondStart + 10 + 32 + 6);
}

TEST(PatchWriterRecord, OverriddenFieldsAreStoredAsGivenWhileTheDataStays) {
  UpdateRecord update = exampleUpdate(0);
  // Left unset, the count follows the candidates vector. A set value is written unchecked, here
  // one that is negative when read as a signed 16-bit number.
  update.candidateCount = 0x8000;
  update.candidates[0].streamLength = std::array<uint32_t, kStreamCount>{1000, 0, 0, 0, 0};
  const Bytes updateBytes = serialiseRecord(update);
  EXPECT_EQ(readU16(updateBytes, 15), 0x8000);
  EXPECT_EQ(readU32(updateBytes, 28 + 8), 1000u);
  EXPECT_EQ(updateBytes.size(), 223u);  // the streams themselves are unchanged

  NewFileRecord newFile;
  newFile.fileName = "N.BIN";
  newFile.data = bytesOf("abc");
  newFile.dataSize = 0xFFFFFFF0;
  const Bytes newFileBytes = serialiseRecord(newFile);
  // The size field follows the kind byte and the 6 bytes of the counted name, hence offset 7. The
  // stored size claims almost 4 GiB while only the 3 real bytes follow.
  EXPECT_EQ(readU32(newFileBytes, 7), 0xFFFFFFF0u);
  EXPECT_EQ(newFileBytes.size(), 1u + 6u + 10u + 3u);
}

TEST(PatchWriterRecord, SmallRecordLayouts) {
  NewFileRecord newFile;
  newFile.fileName = "D\\N.TXT";
  newFile.newTimeStamp = 0x01020304;
  newFile.newFileReserved = 0xA55A;
  newFile.data = bytesOf("hello");

  struct Case {
    const char* label;
    Record record;
    Bytes expected;
    std::optional<size_t> dataPosition;
  };
  // Data starts behind the kind, the counted name and 10 fixed bytes: 1 + 8 + 10 = 19 for "hello".
  // A new file without data still reports a position, 13, which is also the record's end. Kinds
  // without file data report none.
  const Case cases[] = {
      {"end", EndRecord{}, {0x00}, std::nullopt},
      {"obsolete", ObsoleteRecord{"OLD.EXE"}, {3, 7, 'O', 'L', 'D', '.', 'E', 'X', 'E'}, std::nullopt},
      {"new file",
       newFile,
       {2, 7, 'D', '\\', 'N', '.', 'T', 'X', 'T', 5, 0, 0, 0, 0x04, 0x03, 0x02, 0x01, 0x5A, 0xA5, 'h', 'e', 'l', 'l',
        'o'},
       19},
      {"empty new file", NewFileRecord{"E", std::nullopt, 0, 0, {}}, {2, 1, 'E', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 13},
      {"raw", RawRecord{{0x04, 0xFF}}, {0x04, 0xFF}, std::nullopt},
      {"update without candidates",
       UpdateRecord{"F", 0, 0, 0, 0, std::nullopt, 0, {}, {}},
       {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 'F'},
       std::nullopt},
  };
  for (const Case& c : cases) {
    // A fresh layout for each case keeps a position reported for one record from passing as the
    // next one's.
    RecordLayout layout;
    EXPECT_EQ(serialiseRecord(c.record, &layout), c.expected) << c.label;
    EXPECT_EQ(layout.dataPosition, c.dataPosition) << c.label;
  }
}

TEST(PatchWriterRecord, OverlongNamesAreRefusedWhereverTheyAppear) {
  const std::string overlong(256, 'X');
  UpdateRecord update = exampleUpdate(0);
  // The update's own file name stays valid, so the refusal below can only come from the
  // candidate's name. 256 is the first length that one count byte cannot hold.
  update.candidates[0].candidateName = overlong;
  Root root;
  root.backupFolderName = overlong;

  EXPECT_THROW(serialiseRecord(ObsoleteRecord{overlong}), std::invalid_argument);
  EXPECT_THROW(serialiseRecord(NewFileRecord{overlong, std::nullopt, 0, 0, {}}), std::invalid_argument);
  EXPECT_THROW(serialiseRecord(update), std::invalid_argument);
  EXPECT_THROW(serialiseContainer(ContainerModel{{}, {}, {root}, {}}), std::invalid_argument);
}

// Walks a container by the stored layout, independently of the writer's
// own bookkeeping, and lists each root's body position and record kinds.
struct WalkedRoot {
  uint8_t kind;
  uint8_t flags;
  // Offset of the backup folder name's count byte, where the root's body begins.
  size_t bodyPosition;
  std::string backup;
  // Kinds in stored order, the closing kRecordEnd included.
  std::vector<uint8_t> recordKinds;
};

// Follows the MoreRoots chain, then each body record by record.
std::vector<WalkedRoot> walkContainer(const Bytes& c, size_t introEnd) {
  std::vector<WalkedRoot> roots;
  size_t at = introEnd;
  // At least one entry is read, and the entry without kMoreRoots is the last. Bodies start only
  // after the whole list, so it must be read to its end first.
  do {
    roots.push_back({c.at(at), c.at(at + 1), 0, {}, {}});
    at += 2;
  } while (roots.back().flags & kMoreRoots);
  // Moves p past the count byte and the name; some callers below use it only for that step. A
  // count of 0 still takes one byte.
  const auto name = [&](size_t& p) {
    const size_t n = c.at(p);
    std::string s(c.begin() + p + 1, c.begin() + p + 1 + n);
    p += 1 + n;
    return s;
  };
  for (WalkedRoot& root : roots) {
    root.bodyPosition = at;
    root.backup = name(at);
    for (;;) {
      // From here on the position is just past the kind byte, so field offsets are one less than
      // in the record tests: the count is at 14 here and at 15 there.
      const uint8_t kind = c.at(at++);
      root.recordKinds.push_back(kind);
      if (kind == kRecordEnd) break;
      if (kind == kRecordObsolete) {
        name(at);
      } else if (kind == kRecordNewFile) {
        name(at);
        // The name has been passed, so the data size is the next field. Four data bytes make a
        // step of 10 + 4 = 14.
        at += 10 + readU32(c, at);
      } else if (kind == kRecordUpdate) {
        const uint16_t count = readU16(c, at + 14);
        const bool regions = readU16(c, at + 16) & kUpdateHasRegions;
        at += 18 + (regions ? 8 : 0);
        name(at);
        // The count is taken as signed, so a stored 0x8000 becomes -32768 and no candidate is
        // walked.
        for (int i = 0; i < static_cast<int16_t>(count); ++i) {
          name(at);
          uint32_t streams = 0;
          // The five lengths sit behind the source CRC and size, at offsets 8 to 24 of the entry.
          // Their sum is needed because the next candidate starts only behind this one's streams.
          for (int j = 0; j < kStreamCount; ++j) streams += readU32(c, at + 8 + 4 * j);
          at += 32 + (regions ? 8 : 0) + streams;
        }
      } else {
        // The length of an unknown record can't be told, so the walk stops here instead of reading
        // on from a wrong place. ADD_FAILURE also works in a function that returns a value, which
        // the ASSERT macros do not.
        ADD_FAILURE() << "unknown record kind " << int(kind);
        return roots;
      }
    }
  }
  // A wrong step anywhere above tends to end here, short of the container's end or past it.
  // Trailing bytes would fail this check too.
  EXPECT_EQ(at, c.size()) << "bytes left behind the last root body";
  return roots;
}

TEST(PatchWriterContainer, SingleRootBodyFollowsItsEntryBehindTheTexts) {
  ContainerModel model;
  // The length is given because the text holds a zero byte, at which a plain literal would be cut
  // off. All 11 bytes are stored, with neither count nor terminator.
  model.text = bytesOf(std::string("Notice\0line", 11));
  model.comment = bytesOf("Hi\r");
  Root root;
  root.backupFolderName = "BAK";
  root.records.push_back(ObsoleteRecord{"X.DAT"});
  model.roots.push_back(root);

  ContainerLayout layout;
  const Bytes bytes = serialiseContainer(model, &layout);
  const Bytes expected = [] {
    Bytes e = bytesOf(std::string("Notice\0line", 11) + "Hi\r");
    appendBytes(e, Bytes{0x00, 0x00, 3, 'B', 'A', 'K', 3, 5, 'X', '.', 'D', 'A', 'T', 0x00});
    return e;
  }();
  EXPECT_EQ(bytes, expected);
  // 11 text and 3 comment bytes end at 14, the 2-byte root entry at 16, the name "BAK" with its
  // count at 20 and the obsolete record at 27. The last position is the End record's, which the
  // writer adds and lists though the model does not hold it.
  EXPECT_EQ(layout.introEndPosition, 14u);
  EXPECT_EQ(layout.rootBodyPositions, std::vector<size_t>{16});
  EXPECT_EQ(layout.recordPositions, (std::vector<std::vector<size_t>>{{20, 27}}));
}

TEST(PatchWriterContainer, SeveralRootsListFirstThenBodiesBackToBack) {
  ContainerModel model;
  model.text = bytesOf("T");
  Root first;
  first.backupFolderName = "B1";
  first.records = {ObsoleteRecord{"A"}, NewFileRecord{"N", std::nullopt, 0, 0, bytesOf("data")}};
  Root second;
  second.rootKind = kKeepDirectoriesRoot;
  second.backupFolderName = "B2";
  Root third;
  third.backupFolderName = "B3";
  // The regions make the walker take its 8-byte steps, and as the last body this one leads
  // straight to the check at the container's end.
  third.records = {exampleUpdate(kUpdateHasRegions)};
  model.roots = {first, second, third};

  ContainerLayout layout;
  const Bytes bytes = serialiseContainer(model, &layout);
  // No root here sets its flags: the writer marks every entry but the last with kMoreRoots. Three
  // 2-byte entries behind the 1-byte text put the first body at 1 + 6 = 7.
  EXPECT_EQ(part(bytes, 1, 6), (Bytes{0, kMoreRoots, kKeepDirectoriesRoot, kMoreRoots, 0, 0}));

  const std::vector<WalkedRoot> walked = walkContainer(bytes, 1);
  ASSERT_EQ(walked.size(), 3u);
  EXPECT_EQ(walked[0].backup, "B1");
  EXPECT_EQ(walked[0].recordKinds, (std::vector<uint8_t>{kRecordObsolete, kRecordNewFile, kRecordEnd}));
  EXPECT_EQ(walked[1].backup, "B2");
  EXPECT_EQ(walked[1].recordKinds, std::vector<uint8_t>{kRecordEnd});
  EXPECT_EQ(walked[2].backup, "B3");
  EXPECT_EQ(walked[2].recordKinds, (std::vector<uint8_t>{kRecordUpdate, kRecordEnd}));
  EXPECT_EQ(walked[0].bodyPosition, 7u);  // right behind the whole list
  for (size_t i = 0; i < walked.size(); ++i) {
    EXPECT_EQ(layout.rootBodyPositions[i], walked[i].bodyPosition) << i;
    EXPECT_EQ(layout.rootEntryPositions[i], 1 + 2 * i) << i;
  }
  // Each later body starts right behind the End record of the one before.
  EXPECT_EQ(walked[1].bodyPosition, layout.recordPositions[0].back() + 1);
  // The last listed position of each root is its End record, one byte long, so the next body
  // starts one further. This holds for the second root too, whose only record is End.
  EXPECT_EQ(walked[2].bodyPosition, layout.recordPositions[1].back() + 1);
}

TEST(PatchWriterContainer, DamageHooksChangeOnlyWhatTheyName) {
  ContainerModel model;
  Root root;
  root.rootFlags = kMoreRoots;  // claims a second entry that is not there
  // Leaves out the zero byte that would close the body, so the raw record's bytes run straight
  // into the trailing ones.
  root.appendEnd = false;
  root.records = {ObsoleteRecord{"A"}, RawRecord{{0x09, 0x09}}};
  model.roots = {root};
  model.trailingBytes = {0xDE, 0xAD};

  // Both texts are empty, so the root entry starts at offset 0. The folder name was not set, and
  // the default "BACKUP" is stored.
  EXPECT_EQ(serialiseContainer(model),
            (Bytes{0, kMoreRoots, 6, 'B', 'A', 'C', 'K', 'U', 'P', 3, 1, 'A', 0x09, 0x09, 0xDE, 0xAD}));
}

}  // namespace
}  // namespace ql::builder
