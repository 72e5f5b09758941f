/*
 * Checks how readRecord turns the bytes at the container cursor into an end, update, new file or
 * obsolete record. A typical test builds a container with ByteWriter and the append helpers, reads
 * it through readAt, then compares the fields in the fixture's shared record, the noted data
 * positions and the cursor. The cursor counts as part of the result: readNext goes on from where
 * the last read stopped, so it only makes sense after a read and shows whether bulk data was
 * skipped exactly. Failure tests cover cut containers, unknown kinds, too many candidates, failed
 * seeks and unacceptable names, with refusedName telling the last group from the others.
 */
#include "engine/record_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/engine_fixture.h"

namespace ql {
namespace {

using testsupport::appendNewFile;
using testsupport::appendObsolete;
using testsupport::appendUpdate;
using testsupport::ByteWriter;
using testsupport::CandidatePlan;
using testsupport::twoCandidateUpdate;
using testsupport::UpdatePlan;

// Records are placed behind a few bytes of filler, so that every position
// the reader notes has to be an absolute container position.
constexpr uint32_t kStart = 5;

// The helpers share the context, record and platform of the engine fixture. Loading a container
// does not replace what an earlier read left in the record, so a test that reads several
// containers also exercises reuse of the same record.
class RecordReaderTest : public testsupport::EngineFixture {
 protected:
  // The filler moves the first record to position 5. A position noted relative to the record would
  // come out 5 too small and fail the comparisons.
  ByteWriter startContainer() {
    ByteWriter out;
    out.filler(kStart);
    return out;
  }

  // Loads the container and reads one record at kStart.
  bool readAt(const ByteWriter& out, RecordKind& kind, bool quiet = false) {
    // The load has to come before the seek, since the cursor is placed in the container just
    // loaded. The seek is absolute and steps over the filler.
    loadContainer(out.bytes);
    seek(kStart);
    return readRecord(context, kind, quiet);
  }

  // For tests that only ask whether the record can be read; the kind is dropped.
  bool readAt(const ByteWriter& out, bool quiet = false) {
    RecordKind kind = RecordKind::End;
    return readAt(out, kind, quiet);
  }

  // Does not seek, so it reads whatever lies at the cursor. If the previous read stopped one byte
  // early or late, the kind seen here would normally be wrong.
  bool readNext(RecordKind& kind) { return readRecord(context, kind); }

  // Returns a reference into the one shared record, not a copy. Check its values before calling
  // readNext, which fills the same record again.
  const FileRecord& current() const { return record.currentRecord; }
  std::string fileName() const { return std::string(record.currentRecord.name.view()); }
};

TEST_F(RecordReaderTest, EndRecordIsOneByte) {
  ByteWriter out = startContainer();
  out.u8(0).u8(0);
  // Starts with a kind other than the expected one, so that End must have been stored by the read
  // and cannot be the initial value.
  RecordKind kind = RecordKind::Obsolete;
  ASSERT_TRUE(readAt(out, kind));
  EXPECT_EQ(kind, RecordKind::End);
  EXPECT_EQ(cursor(), static_cast<int32_t>(kStart + 1));
  // An end record does not stop the reader: the second zero byte is read as another End, and only
  // the third read, with no byte left, fails.
  ASSERT_TRUE(readNext(kind));
  EXPECT_EQ(kind, RecordKind::End);
  EXPECT_FALSE(readNext(kind));  // the container has ended
}

// One candidate with an empty name, stream lengths 30, 2, 7, 124 and 0:
// 1 kind + 18 header + 8 name + 1 candidate name + 32 entry = 60 bytes up to
// the streams, 163 stream bytes after them. Regions add 8 bytes before the
// name and 8 behind the entry.
TEST_F(RecordReaderTest, UpdateRecordLayout) {
  struct Case {
    const char* label;
    uint16_t flags;
    ExcludedRegion newRegion;
    ExcludedRegion sourceRegion;
    uint32_t streamsOffset;
    uint32_t nextOffset;
  };
  const Case cases[] = {
      {"optional", kUpdateOptional, {}, {}, 60, 223},
      {"with regions", kUpdateOptional | kUpdateHasRegions, {0x01020304, 0x0A0B}, {77, 5}, 76,
       239},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    UpdatePlan plan;
    plan.name = "A\\B.DAT";
    plan.updateFlags = c.flags;
    plan.newRegion = c.newRegion;
    CandidatePlan candidate;
    candidate.streamLength = {30, 2, 7, 124, 0};
    candidate.sourceRegion = c.sourceRegion;
    plan.candidates = {candidate};
    ByteWriter out = startContainer();
    appendUpdate(out, plan);
    // Guards the hand-counted offsets in the table: if the helper wrote a different layout, the
    // test stops here instead of blaming the reader. Without regions the container is 5 + 223 =
    // 228 bytes long at this point.
    ASSERT_EQ(out.size(), kStart + c.nextOffset);
    out.u8(0);

    // What an earlier record left must not survive into this one.
    record.currentRecord.newRegion = {99, 99};
    record.currentRecord.candidates[0].sourceRegion = {99, 99};
    RecordKind kind = RecordKind::End;
    ASSERT_TRUE(readAt(out, kind));
    EXPECT_EQ(kind, RecordKind::Update);
    EXPECT_EQ(current().kind, RecordKind::Update);
    EXPECT_EQ(fileName(), "A\\B.DAT");

    const UpdateHeader& header = current().update;
    EXPECT_EQ(header.newCrc, 0xCAFEF00Du);
    EXPECT_EQ(header.newSize, 0x00012345u);
    EXPECT_EQ(header.newTimeStamp, 0x2A5B6C7Du);
    EXPECT_EQ(header.updateReserved, 0xBEEF);
    EXPECT_EQ(header.candidateCount, 1);
    EXPECT_EQ(header.updateFlags, c.flags);
    EXPECT_EQ(current().newRegion.start, c.newRegion.start);
    EXPECT_EQ(current().newRegion.length, c.newRegion.length);

    const SourceCandidate& first = current().candidates[0];
    // The candidate's name is empty in the container, which stands for the file's own name; the
    // reader has to fill that in.
    EXPECT_EQ(std::string(first.candidateName.view()), "A\\B.DAT");
    EXPECT_EQ(first.entry.sourceCrc, 0x11223344u);
    EXPECT_EQ(first.entry.sourceSize, 0x00055AA0u);
    const uint32_t lengths[] = {30, 2, 7, 124, 0};
    for (int j = 0; j < kStreamCount; ++j) EXPECT_EQ(first.entry.streamLength[j], lengths[j]);
    EXPECT_EQ(first.entry.tailPeriod, 0x0102);
    EXPECT_EQ(first.entry.deltaFlags, 0x03);
    EXPECT_EQ(first.entry.blockSize, 0x14);
    // Without the regions flag no region bytes are in the record, so the expected zeros can only
    // come from the reader clearing the {99, 99} set above.
    EXPECT_EQ(first.sourceRegion.start, c.sourceRegion.start);
    EXPECT_EQ(first.sourceRegion.length, c.sourceRegion.length);
    // Streams start right behind the entry, or behind its region if there is one: 5 + 60 = 65
    // without regions, 5 + 76 = 81 with them.
    EXPECT_EQ(first.streamsPosition, kStart + c.streamsOffset);

    EXPECT_EQ(cursor(), static_cast<int32_t>(kStart + c.nextOffset));
    ASSERT_TRUE(readNext(kind));
    EXPECT_EQ(kind, RecordKind::End);
  }
}

// The table of candidates is not contiguous: the streams of one candidate lie between its entry
// and the name of the next. The reader must skip them correctly to find the second candidate at
// all.
TEST_F(RecordReaderTest, LaterCandidatesFollowTheStreamsOfEarlierOnes) {
  UpdatePlan plan = twoCandidateUpdate("DATA\\MAIN.DAT", "OLD\\MAIN.OLD", {3, 0, 0, 0, 1000}, {0, 0, 0, 0, 0});
  plan.candidates[1].sourceCrc = 0x55667788;
  ByteWriter out = startContainer();
  appendUpdate(out, plan);
  const uint32_t end = out.size();
  appendObsolete(out, "NEXT.DAT");

  RecordKind kind = RecordKind::End;
  ASSERT_TRUE(readAt(out, kind));
  EXPECT_EQ(current().update.candidateCount, 2);
  const SourceCandidate& first = current().candidates[0];
  const SourceCandidate& second = current().candidates[1];
  EXPECT_EQ(std::string(first.candidateName.view()), "OLD\\MAIN.OLD");
  EXPECT_EQ(std::string(second.candidateName.view()), "DATA\\MAIN.DAT");
  EXPECT_EQ(second.entry.sourceCrc, 0x55667788u);
  // Kind, header, file name (13 characters and its terminator), candidate name (12 and its
  // terminator) and entry: 5 + 1 + 18 + 14 + 13 + 32 = 83.
  const uint32_t firstStreams = kStart + 1 + 18 + 14 + 13 + 32;
  EXPECT_EQ(first.streamsPosition, firstStreams);
  // Skips the first candidate's 3 + 1000 stream bytes, then one byte for the empty name and 32 for
  // the entry: 83 + 1003 + 1 + 32 = 1119.
  EXPECT_EQ(second.streamsPosition, firstStreams + 1003 + 1 + 32);
  EXPECT_EQ(second.streamsPosition, end);  // all its streams are empty
  EXPECT_EQ(cursor(), static_cast<int32_t>(end));
  ASSERT_TRUE(readNext(kind));
  EXPECT_EQ(kind, RecordKind::Obsolete);
  EXPECT_EQ(fileName(), "NEXT.DAT");
}

// candidateCount is signed: 0 and everything from 0x8000 up mean none.
TEST_F(RecordReaderTest, CandidateCountWithoutCandidates) {
  // Read as signed 16-bit values these are 0, -32768 and -1. Taken as unsigned, the last two would
  // make the reader look for thousands of candidates in a container that holds none.
  for (uint16_t count : {uint16_t{0}, uint16_t{0x8000}, uint16_t{0xFFFF}}) {
    SCOPED_TRACE(count);
    UpdatePlan plan;
    plan.candidateCount = count;
    ByteWriter out = startContainer();
    appendUpdate(out, plan);
    const uint32_t afterName = out.size();
    out.u8(0);
    RecordKind kind = RecordKind::Obsolete;
    ASSERT_TRUE(readAt(out, kind));
    EXPECT_EQ(kind, RecordKind::Update);
    EXPECT_LE(current().update.candidateCount, 0);
    // With no candidates the record ends right behind the file name, so the next record starts
    // there.
    EXPECT_EQ(cursor(), static_cast<int32_t>(afterName));
    ASSERT_TRUE(readNext(kind));
    EXPECT_EQ(kind, RecordKind::End);
  }
}

// Twenty candidates fill the table up to index 19. A twenty-first must fail the record instead of
// being stored past the end or silently dropped.
TEST_F(RecordReaderTest, CandidateTableHoldsTwenty) {
  for (int count : {20, 21}) {
    SCOPED_TRACE(count);
    UpdatePlan plan;
    for (int i = 0; i < count; ++i) {
      CandidatePlan candidate;
      candidate.name = "V" + std::to_string(i + 1) + ".DAT";
      candidate.streamLength = {1, 1, 1, 1, 1};
      plan.candidates.push_back(candidate);
    }
    ByteWriter out = startContainer();
    appendUpdate(out, plan);
    const uint32_t end = out.size();
    out.u8(0);
    const bool read = readAt(out);
    if (count == 20) {
      ASSERT_TRUE(read);
      EXPECT_EQ(std::string(current().candidates[19].candidateName.view()), "V20.DAT");
      EXPECT_EQ(cursor(), static_cast<int32_t>(end));
    } else {
      EXPECT_FALSE(read);
      // A count that is too large is not a naming problem, so the flag for refused names stays
      // clear.
      EXPECT_FALSE(record.refusedName);
    }
  }
}

TEST_F(RecordReaderTest, NewFileNotesWhereItsContentLies) {
  // The empty content is the edge case: nothing is skipped, and the data position equals the
  // cursor after the read.
  for (std::string_view data : {"CONTENT", ""}) {
    SCOPED_TRACE(data);
    ByteWriter out = startContainer();
    appendNewFile(out, "SUB\\NEW.TXT", data, 0x4F5E6D7C);
    const uint32_t end = out.size();
    out.u8(0);
    RecordKind kind = RecordKind::End;
    ASSERT_TRUE(readAt(out, kind));
    EXPECT_EQ(kind, RecordKind::NewFile);
    EXPECT_EQ(fileName(), "SUB\\NEW.TXT");
    EXPECT_EQ(current().newFile.dataSize, data.size());
    EXPECT_EQ(current().newFile.newTimeStamp, 0x4F5E6D7Cu);
    EXPECT_EQ(current().newFile.newFileReserved, 0x0BAD);
    // The content is the last part of the record, so it starts its own length before the end. For
    // "CONTENT" that is 35 - 7 = 28.
    EXPECT_EQ(current().dataPosition, end - data.size());
    EXPECT_EQ(cursor(), static_cast<int32_t>(end));
    ASSERT_TRUE(readNext(kind));
    EXPECT_EQ(kind, RecordKind::End);
  }
}

// Bulk data is skipped, not read: a length past the end still gives a
// record, and the read after it fails.
TEST_F(RecordReaderTest, BulkDataPastTheEndFailsTheNextRead) {
  ByteWriter newFile = startContainer();
  // Announces 100000 bytes of content but supplies only 10.
  newFile.u8(2).name("BIG.DAT").u32(100000).u32(0).u16(0).filler(10);
  UpdatePlan plan;
  CandidatePlan candidate;
  // The lengths add up to 8589934580, which does not fit in 32 bits. Wrapped, the sum would be
  // 0xFFFFFFF4, or -12 when signed, and would move the cursor back into the entry instead of past
  // the end.
  candidate.streamLength = {10, 0xFFFFFFF0u, 0xFFFFFFF0u, 5, 5};
  // Only the lengths are written, not the streams they announce.
  candidate.writeStreams = false;
  plan.candidates = {candidate};
  ByteWriter update = startContainer();
  appendUpdate(update, plan);
  // These zeros lie where the streams should begin. A reader that stayed there after the skip
  // would report End, and the failing readNext below rules that out.
  update.u8(0).u8(0);

  for (const ByteWriter* out : {&newFile, &update}) {
    RecordKind kind = RecordKind::End;
    ASSERT_TRUE(readAt(*out, kind));
    EXPECT_NE(kind, RecordKind::End);
    EXPECT_FALSE(readNext(kind));
  }
}

// A seek past bulk data that fails would leave the cursor inside it, and
// the next record would be read from those bytes (a zero there reads as
// End): the record cannot be read. Every seek of each record fails in turn.
TEST_F(RecordReaderTest, FailedSeekPastBulkDataFailsTheRecord) {
  ByteWriter newFile = startContainer();
  appendNewFile(newFile, "N.DAT", std::string(40, '\0'));
  UpdatePlan plan;
  CandidatePlan candidate;
  candidate.streamLength = {3, 0, 4, 0, 2};
  plan.candidates = {candidate};
  ByteWriter update = startContainer();
  appendUpdate(update, plan);
  for (const ByteWriter* out : {&newFile, &update}) {
    // A first, undisturbed read records which file operations are seeks; the loop further down
    // then repeats the read once for each skip and makes that seek fail.
    loadContainer(out->bytes);
    std::vector<int> seeks;
    // Taken after loading, so that the operations of the load itself are not counted.
    const size_t before = platform.fileOperations().size();
    seek(kStart);
    RecordKind kind = RecordKind::End;
    ASSERT_TRUE(readRecord(context, kind));
    for (size_t n = before; n < platform.fileOperations().size(); ++n) {
      if (platform.fileOperations()[n].operation == FileOperation::Seek) {
        // Stored counting from 1, as failOperation expects, where 0 is kept for switching failures
        // off.
        seeks.push_back(static_cast<int>(n) + 1);
      }
    }
    ASSERT_GE(seeks.size(), 2u);  // the seek to kStart, then the skips
    // Starts at 1 because the first seek is the test's own move to kStart, not one made by the
    // reader.
    for (size_t i = 1; i < seeks.size(); ++i) {
      SCOPED_TRACE(i);
      loadContainer(out->bytes);
      // The same read again, from as many operations later as have passed.
      const int start = static_cast<int>(platform.fileOperations().size());
      // The log keeps growing, so the number is shifted to the present run. With before = 4, a
      // seek logged as 7 was the third operation; if the log now holds 20, operation 20 + 7 - 4 =
      // 23 must fail.
      platform.failOperation(start + seeks[i] - static_cast<int>(before));
      seek(kStart);
      EXPECT_FALSE(readRecord(context, kind));
      // Switches the failure off again, so that it cannot hit the next load.
      platform.failOperation(0);
    }
  }
}

TEST_F(RecordReaderTest, ObsoleteRecordIsKindAndName) {
  ByteWriter out = startContainer();
  appendObsolete(out, "GONE\\OLD.EXE");
  const uint32_t end = out.size();
  out.u8(0);
  RecordKind kind = RecordKind::End;
  ASSERT_TRUE(readAt(out, kind));
  EXPECT_EQ(kind, RecordKind::Obsolete);
  EXPECT_EQ(current().kind, RecordKind::Obsolete);
  EXPECT_EQ(fileName(), "GONE\\OLD.EXE");
  EXPECT_EQ(cursor(), static_cast<int32_t>(end));
}

TEST_F(RecordReaderTest, UnknownKindsAreNoRecord) {
  // 4 is the first value above the known kinds; 0x80 and 0xFF would turn negative if the byte were
  // taken as signed.
  for (int kindByte : {4, 0x80, 0xFF}) {
    SCOPED_TRACE(kindByte);
    ByteWriter out = startContainer();
    // A complete name and a further byte follow, so the read fails because of the kind and not
    // because the container ends.
    out.u8(static_cast<uint8_t>(kindByte)).name("A.DAT").u8(0);
    EXPECT_FALSE(readAt(out));
    EXPECT_FALSE(record.refusedName);
  }
}

// A container that ends anywhere inside the fixed part of a record (kind,
// header, regions, names, candidate entries) gives no record.
TEST_F(RecordReaderTest, ContainerEndingInsideARecordFails) {
  struct Case {
    const char* label;
    ByteWriter bytes;
    uint32_t fixedEnd;  // where the bulk data starts, relative to kStart
  };
  std::vector<Case> cases;

  UpdatePlan plan;
  plan.name = "A\\B.DAT";
  plan.updateFlags = kUpdateHasRegions;
  plan.newRegion = {1, 2};
  CandidatePlan first;
  first.name = "OLD.DAT";
  first.streamLength = {4, 0, 0, 0, 4};
  first.sourceRegion = {3, 4};
  CandidatePlan second;
  second.streamLength = {2, 0, 0, 0, 0};
  second.sourceRegion = {5, 6};
  plan.candidates = {first, second};
  ByteWriter update;
  appendUpdate(update, plan);
  // The second candidate's fixed part ends 2 bytes before the record does.
  cases.push_back({"update", update, update.size() - 2});

  ByteWriter newFile;
  appendNewFile(newFile, "NEW.DAT", "12345");
  cases.push_back({"new file", newFile, newFile.size() - 5});

  ByteWriter obsolete;
  appendObsolete(obsolete, "OLD.DAT");
  cases.push_back({"obsolete", obsolete, obsolete.size()});

  for (const Case& c : cases) {
    // Length 0 leaves nothing but the filler, so even the kind byte is missing.
    for (uint32_t length = 0; length < c.fixedEnd; ++length) {
      SCOPED_TRACE(std::string(c.label) + " cut after " + std::to_string(length) + " bytes");
      ByteWriter out = startContainer();
      out.raw(testsupport::Bytes(c.bytes.bytes.begin(), c.bytes.bytes.begin() + length));
      EXPECT_FALSE(readAt(out));
    }
    // The uncut record must be readable, or the failures above would prove nothing about the cut.
    // No end record is needed behind it.
    SCOPED_TRACE(std::string(c.label) + " whole");
    ByteWriter out = startContainer();
    out.raw(c.bytes.bytes);
    EXPECT_TRUE(readAt(out));
  }
}

TEST_F(RecordReaderTest, NamesOutsideTheDosRuleAreWarnedAboutOnDos) {
  struct Case {
    const char* label;
    ByteWriter bytes;
    int warnings;
  };
  std::vector<Case> cases;
  auto update = [](const char* name, std::vector<std::string> candidateNames) {
    UpdatePlan plan;
    plan.name = name;
    for (const std::string& candidateName : candidateNames) {
      CandidatePlan candidate;
      candidate.name = candidateName;
      candidate.streamLength = {1, 1, 1, 1, 1};
      plan.candidates.push_back(candidate);
    }
    ByteWriter out;
    appendUpdate(out, plan);
    return out;
  };
  // The file name once, and once more for the candidate that stands for it.
  cases.push_back({"long name, empty candidate", update("LONGFILENAME.DAT", {""}), 2});
  cases.push_back({"long name, named candidate", update("LONGFILENAME.DAT", {"OLD.DAT"}), 1});
  // Only the named candidate breaks the rule; the empty one stands for A.DAT, which fits.
  cases.push_back({"long candidate", update("A.DAT", {"LONGCANDIDATE.DAT", ""}), 1});
  cases.push_back({"long name, no candidate", update("DIRECTORYNAME\\A.DAT", {}), 1});
  cases.push_back({"dos names", update("DIR\\A.DAT", {"", "B.TXT"}), 0});
  ByteWriter newFile;
  // A four-letter extension breaks the 8.3 form; the obsolete name below breaks it with a second
  // dot.
  appendNewFile(newFile, "A.DATA", "x");
  cases.push_back({"new file", newFile, 1});
  ByteWriter obsolete;
  appendObsolete(obsolete, "A.B.C");
  cases.push_back({"obsolete", obsolete, 1});

  // Only a DOS host warns; a host with long names takes every name.
  for (HostKind host : {HostKind::Dos, HostKind::LongNames}) {
    platform.setHostKind(host);
    for (const Case& c : cases) {
      for (bool quiet : {false, true}) {
        SCOPED_TRACE(std::string(c.label) + (quiet ? " quiet" : "") +
                     (host == HostKind::Dos ? " on DOS" : " with long names"));
        ByteWriter out = startContainer();
        out.raw(c.bytes.bytes);
        // Messages pile up over all the cases, so only the difference made by this read is
        // compared.
        const int before = countMessage(msg::NotDosFilenames);
        // A name outside the rule is only a warning: the record is read on either host, quiet or
        // not.
        EXPECT_TRUE(readAt(out, quiet));
        const int expected = quiet || host == HostKind::LongNames ? 0 : c.warnings;
        EXPECT_EQ(countMessage(msg::NotDosFilenames) - before, expected);
      }
    }
  }
}

// Names come from the patch and choose paths: one that could leave the
// directory it is joined to makes the record unreadable.
TEST_F(RecordReaderTest, NamesLeavingTheRootAreRefused) {
  auto inObsolete = [](const std::string& name) {
    ByteWriter out;
    appendObsolete(out, name);
    return out;
  };
  auto inNewFile = [](const std::string& name) {
    ByteWriter out;
    appendNewFile(out, name, "data");
    return out;
  };
  auto inUpdate = [](const std::string& name) {
    UpdatePlan plan;
    plan.name = name;
    plan.candidates = {CandidatePlan{}};
    ByteWriter out;
    appendUpdate(out, plan);
    return out;
  };
  auto asCandidate = [](const std::string& name) {
    UpdatePlan plan;
    CandidatePlan other;
    other.name = "OK.DAT";
    CandidatePlan candidate;
    candidate.name = name;
    // The bad name sits in the second candidate, behind a good one, so checking just the file name
    // or the first candidate would not be enough.
    plan.candidates = {other, candidate};
    ByteWriter out;
    appendUpdate(out, plan);
    return out;
  };
  using Builder = ByteWriter (*)(const std::string&);
  // The unary plus turns each captureless lambda into a plain function pointer, so that they all
  // fit one table type.
  const std::pair<const char*, Builder> places[] = {
      {"obsolete", +inObsolete},
      {"new file", +inNewFile},
      {"update", +inUpdate},
      {"candidate", +asCandidate},
  };

  // Three forms are refused: a leading separator, a drive prefix, and a component that is exactly
  // two dots, wherever it stands and with either slash.
  const char* refused[] = {"\\A.DAT", "/A.DAT", "C:X", "c:\\A.DAT", "A\\..\\B",
                           "..",      "..\\A",  "A/../B", "A\\.."};
  // Dots alone are no reason to refuse: two dots inside a longer component, a single dot and three
  // dots do not count as the parent directory.
  const char* accepted[] = {"..A", "A..B", ".\\A", "A\\...\\B"};
  for (const auto& [place, build] : places) {
    for (const char* name : refused) {
      for (bool quiet : {false, true}) {
        SCOPED_TRACE(std::string(place) + " " + name + (quiet ? " quiet" : ""));
        ByteWriter out = startContainer();
        out.raw(build(name).bytes).u8(0);
        EXPECT_FALSE(readAt(out, quiet));
        // The flag must be set in quiet mode too, because the false result alone looks the same as
        // a damaged container.
        EXPECT_TRUE(record.refusedName);
      }
    }
    for (const char* name : accepted) {
      SCOPED_TRACE(std::string(place) + " " + name);
      ByteWriter out = startContainer();
      out.raw(build(name).bytes).u8(0);
      record.refusedName = true;  // left over from an earlier refusal
      EXPECT_TRUE(readAt(out));
      EXPECT_FALSE(record.refusedName);
    }
  }
}

}  // namespace
}  // namespace ql
