// The small rules qlbuild applies on the way from a vendor's files to a
// patch: texts in code page 437, DOS time stamps, record names, the names
// each target takes, globs, the record limit.
#include <gtest/gtest.h>

#include <zlib.h>

#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "qlbuild/build_error.h"
#include "qlbuild/dos_time.h"
#include "qlbuild/file_records.h"
#include "qlbuild/intro_text.h"
#include "qlbuild/patch_builder.h"
#include "qlbuild/path_globs.h"
#include "qlbuild/shown_name.h"
#include "qlbuild/strong_deflate.h"
#include "qlbuild/tree_scan.h"
#include "support/scratch_dir.h"

namespace ql::qlbuild {
namespace {

using Bytes = std::vector<uint8_t>;

struct TextCase {
  const char* utf8;
  IntroKind kind;
  Bytes stored;
};

// Raw inflate of a whole stream, as the applier does it; empty on an error
// or when anything follows the final block.
builder::Bytes rawInflate(const builder::Bytes& stream, size_t size) {
  builder::Bytes out(size + 1);
  z_stream z{};
  inflateInit2(&z, -15);
  z.next_in = const_cast<uint8_t*>(stream.data());
  z.avail_in = static_cast<uInt>(stream.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int status = inflate(&z, Z_FINISH);
  const bool whole = status == Z_STREAM_END && z.avail_in == 0;
  out.resize(z.total_out);
  inflateEnd(&z);
  return whole ? out : builder::Bytes{};
}

// zlib's raw deflate: streams of another shape than libdeflate's.
builder::Bytes zlibRawDeflate(std::span<const uint8_t> data) {
  z_stream z{};
  deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  builder::Bytes out(deflateBound(&z, data.size()));
  z.next_in = const_cast<uint8_t*>(data.data());
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Parts compressed apart and joined make one stream that inflates to the
// input, whatever bit each part ended on; libdeflate's and zlib's streams,
// parts that divide the input evenly and ones that do not.
TEST(QlbuildSegmentedDeflate, JoinedPartsInflateToTheInput) {
  std::mt19937 random(7);
  builder::Bytes data(700000);
  for (size_t i = 0; i < data.size(); ++i) {
    data[i] = (i / 4096) % 3 == 0 ? static_cast<uint8_t>(random()) : static_cast<uint8_t>(i % 251 / 7);
  }
  for (size_t segment : {size_t{4096}, size_t{65536}, size_t{175000}, size_t{1} << 20}) {
    std::vector<builder::PartJoin> joins;
    const builder::Bytes strong = segmentedRawDeflate(data, strongRawDeflate, segment, 3, &joins);
    EXPECT_EQ(rawInflate(strong, data.size()), data) << "libdeflate, parts of " << segment;
    // Each join starts a stream of its own that inflates to the rest.
    EXPECT_EQ(joins.size(), (data.size() - 1) / segment) << segment;
    for (const builder::PartJoin& join : joins) {
      const builder::Bytes rest(strong.begin() + join.dataOffset, strong.end());
      const builder::Bytes want(data.begin() + join.containerOffset, data.end());
      EXPECT_EQ(join.containerOffset % segment, 0u);
      EXPECT_EQ(rawInflate(rest, want.size()), want) << "join at " << join.dataOffset;
    }
    const builder::Bytes plain = segmentedRawDeflate(data, zlibRawDeflate, segment, 2);
    EXPECT_EQ(rawInflate(plain, data.size()), data) << "zlib, parts of " << segment;
  }
}

TEST(QlbuildIntroText, ConvertsLettersAndLineSeparators) {
  const TextCase cases[] = {
      {"Grüße", IntroKind::Notice, {'G', 'r', 0x81, 0xE1, 'e', 0}},
      {"a\nb\r\nc\n\n", IntroKind::Notice, {'a', 0, 'b', 0, 'c', 0, 0}},
      {"a\nb\r\nc\rd\n", IntroKind::Comment, {'a', 0x0D, 'b', 0x0D, 'c', 0x0D, 'd', 0x0D}},
      {"x\n\ny", IntroKind::Comment, {'x', 0x0D, 0x0D, 'y', 0x0D}},
      {"§1 ¶ ½ é\t°", IntroKind::Notice, {0x15, '1', ' ', 0x14, ' ', 0xAB, ' ', 0x82, '\t', 0xF8, 0}},
      {"", IntroKind::Comment, {}},
  };
  for (const TextCase& c : cases) EXPECT_EQ(encodeIntroText(c.utf8, c.kind), c.stored) << c.utf8;
}

TEST(QlbuildIntroText, RefusesWhatTheApplierCannotShow) {
  const std::string refused[] = {
      "price 5 €",               // not in code page 437
      "bell \a",                 // control character
      std::string("bad \xC3"),   // cut UTF-8 sequence
      std::string("\xC0\xAF"),   // overlong form
      std::string(1003, 'x'),    // over 1002 bytes
  };
  for (const std::string& text : refused) {
    EXPECT_THROW(encodeIntroText(text, IntroKind::Notice), IntroTextError) << text;
  }
  EXPECT_EQ(encodeIntroText(std::string(1001, 'x') + "\n", IntroKind::Notice).size(), 1002u);
}

TEST(QlbuildIntroText, EveryStoredByteMapsBack) {
  for (int byte = 0x80; byte <= 0xFF; ++byte) {
    EXPECT_EQ(codePage437Of(unicodeOf437(static_cast<uint8_t>(byte))), byte);
  }
}

std::time_t localMoment(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  t.tm_isdst = -1;
  return std::mktime(&t);
}

TEST(QlbuildDosTime, PacksLocalTimeAndRefusesOutOfRange) {
  EXPECT_EQ(dosTimeStamp(localMoment(1980, 1, 1, 0, 0, 0)), 0x00210000u);
  EXPECT_EQ(dosTimeStamp(localMoment(2024, 2, 29, 13, 45, 59)),
            (uint32_t{(44u << 9) | (2u << 5) | 29u} << 16) | ((13u << 11) | (45u << 5) | 29u));
  EXPECT_EQ(dosTimeStamp(localMoment(1979, 12, 31, 23, 59, 58)), 0u);
  EXPECT_EQ(dosTimeStamp(0), 0u);
}

TEST(QlbuildNames, JoinsWithBackslashAndRefusesUnsafeNames) {
  EXPECT_EQ(recordName("DATA/SOUNDS/CLICK.WAV"), "DATA\\SOUNDS\\CLICK.WAV");
  EXPECT_EQ(recordName("readme.txt"), "readme.txt");
  for (const char* unsafe : {"..\\EVIL.TXT", "A\\B", "C:AUTOEXEC.BAT", ".."}) {
    EXPECT_THROW(recordName(unsafe), BuildError) << unsafe;
  }
  EXPECT_THROW(recordName(std::string(256, 'a')), BuildError);
}

// A tree's record names are its files' paths below the root, however the
// root is spelt: with a trailing separator, through "." and "..", or
// through a link to the tree's directory.
TEST(QlbuildNames, TreeNamesDoNotDependOnHowTheRootIsSpelt) {
  testsupport::ScratchDir dir;
  testsupport::writeFile(dir / "V1" / "APP.EXE", "app");
  testsupport::writeFile(dir / "V1" / "DATA" / "SUB" / "FILE.DAT", "data");
  std::filesystem::create_directory_symlink(dir / "V1", dir / "LINK");
  const std::string base = dir.path().string();
  for (const std::string& root : {base + "/V1", base + "/V1/", base + "/./V1", base + "/V1/../V1", base + "/LINK"}) {
    std::vector<std::string> warnings;
    const ScannedTree tree = scanTree(root, warnings);
    std::vector<std::string> names;
    for (const auto& [name, file] : tree) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"APP.EXE", "DATA\\SUB\\FILE.DAT"})) << root;
    EXPECT_TRUE(warnings.empty()) << root;
  }
}

TEST(QlbuildGlob, MatchesPathsAndBareFileNames) {
  struct {
    const char* glob;
    const char* name;
    bool selects;
  } const cases[] = {
      {"*.HLP", "HELP\\MAIN.HLP", true},   {"*.HLP", "MAIN.HLP", true},
      {"HELP/*", "HELP\\MAIN.HLP", true},  {"HELP\\*.HLP", "HELP\\MAIN.HLP", true},
      {"HELP/*", "HELP\\SUB\\X.HLP", false}, {"*.HLP", "MAIN.EXE", false},
      {"MAIN.*", "DOC\\MAIN.TXT", true},   {"DOC/MAIN.*", "MAIN.TXT", false},
  };
  for (const auto& c : cases) EXPECT_EQ(globSelects(c.glob, c.name), c.selects) << c.glob << " " << c.name;
}

// What each target's applier takes of a tree's names, looked at over all
// trees together: a refusal throws, a warning is only told.
TEST(QlbuildNames, EachTargetRefusesOrWarnsAboutWhatItsApplierCannotTake) {
  enum Verdict { Taken, Warned, Refused };
  struct {
    const char* label;
    std::vector<std::string> oldNames;
    std::vector<std::string> newNames;
    TargetSystem target;
    Verdict verdict;
    const char* says;
  } const cases[] = {
      {"case pair posix", {}, {"readme.txt", "README.TXT"}, TargetSystem::Posix, Warned, "are one file on DOS"},
      {"case pair windows", {}, {"readme.txt", "README.TXT"}, TargetSystem::Windows, Refused,
       "differ only in case: they are one file on Windows"},
      {"case pair dos", {}, {"README.TXT", "SUB\\readme.txt", "sub\\README.TXT"}, TargetSystem::Dos, Refused,
       "one file on DOS"},
      // A case rename between versions is an obsolete and a new record of
      // one file on Windows.
      {"case rename windows", {"APP.EXE"}, {"app.exe"}, TargetSystem::Windows, Refused, "differ only in case"},
      {"different names", {"A.TXT"}, {"B.TXT", "SUB\\A.TXT"}, TargetSystem::Windows, Taken, ""},
      {"control byte", {}, {"EVIL\x1b[2J.TXT"}, TargetSystem::Posix, Refused, "holds a control character"},
      {"delete byte", {"A\x7f.TXT"}, {}, TargetSystem::Windows, Refused, "\\x7F"},
      {"newline", {}, {"SUB\nOk, patch file applied.TXT"}, TargetSystem::Posix, Refused, "\\x0A"},
      {"latin letters are no control", {}, {"caf\xc3\xa9.txt"}, TargetSystem::Posix, Taken, ""},
      // ".\PATCH0.TMP\" + 115 characters is 128.
      {"dos path 128", {}, {std::string(111, 'A') + "\\" + "B.C"}, TargetSystem::Dos, Refused, "too long for DOS"},
      {"dos path 127", {}, {std::string(110, 'A') + "\\" + "B.C"}, TargetSystem::Dos, Taken, ""},
      {"long path elsewhere", {}, {std::string(200, 'A') + "\\" + "B.C"}, TargetSystem::Windows, Taken, ""},
  };
  for (const auto& c : cases) {
    ScannedTree oldTree, newTree;
    for (const std::string& name : c.oldNames) oldTree[name] = {};
    for (const std::string& name : c.newNames) newTree[name] = {};
    std::vector<std::string> warnings;
    const auto warn = [&](const std::string& text) { warnings.push_back(text); };
    std::string refusal;
    try {
      validateTreeNames({&newTree, &oldTree}, "BACKUP", c.target, warn);
    } catch (const BuildError& e) {
      refusal = e.what();
    }
    // Only the 8.3 warnings of long names are no part of the verdict.
    std::erase_if(warnings, [](const std::string& w) { return w.find("8.3 rule") != std::string::npos; });
    EXPECT_EQ(!refusal.empty(), c.verdict == Refused) << c.label << ": " << refusal;
    EXPECT_EQ(!warnings.empty(), c.verdict == Warned) << c.label;
    const std::string told = refusal + (warnings.empty() ? "" : warnings[0]);
    EXPECT_NE(told.find(c.says), std::string::npos) << c.label << ": " << told;
    EXPECT_EQ(told.find('\x1b'), std::string::npos) << c.label << ": the message holds the raw byte";
  }
}

// A tree with more records than the applier can journal is refused from
// its scan, before the first delta is computed (progress counts records
// done); one of equal sizes can only tell once its contents are compared.
TEST(QlbuildRecordLimit, TooManyRecordsAreRefusedBeforeAnyDelta) {
  testsupport::ScratchDir dir;
  for (int i = 0; i < 4; ++i) {
    const std::string name = "F" + std::to_string(i);
    testsupport::writeFile(dir / "V1" / name, "old " + std::string(static_cast<size_t>(i), 'x'));
    testsupport::writeFile(dir / "V2" / name, "new content " + std::string(static_cast<size_t>(i), 'x'));
  }
  testsupport::writeFile(dir / "STUB", "stub");
  BuildOptions options;
  options.oldInputs = {dir / "V1"};
  options.newInput = dir / "V2";
  options.output = dir / "UPDATE.EXE";
  options.stub = dir / "STUB";
  options.maxRecords = 3;
  size_t progressCalls = 0;
  std::string refusal;
  try {
    buildPatch(options, [](const std::string&) {}, [&](size_t, size_t, uint64_t, uint64_t) { ++progressCalls; });
  } catch (const BuildError& e) {
    refusal = e.what();
  }
  EXPECT_NE(refusal.find("at least 4 records, more than the applier can journal (3)"), std::string::npos)
      << refusal;
  EXPECT_EQ(progressCalls, 0u) << "deltas were computed before the refusal";
  EXPECT_FALSE(std::filesystem::exists(options.output));

  // Of one size in both trees: whether they changed needs their contents.
  ScannedTree oldTree, newTree;
  for (const char* name : {"SAME", "OTHER"}) {
    oldTree[name].size = 10;
    newTree[name].size = 10;
  }
  newTree["NEW"].size = 1;
  oldTree["GONE"].size = 1;
  oldTree["GROWN"].size = 1;
  newTree["GROWN"].size = 2;
  EXPECT_EQ(certainRecordCount({oldTree}, newTree), 3u);
  EXPECT_EQ(certainRecordCount({}, newTree), 4u);
}

// What a message shows of a name: printable UTF-8 as it is, everything
// that could act on a terminal or is no UTF-8 as \xNN, byte by byte.
// Small records are ordered for packing: updates, new files, then
// obsolete files; within a kind by the bytes carried, the streams of every
// candidate read as one sequence (so a record whose first stream is a
// prefix of another's comes first), names breaking ties as they came. A
// record of more than 4 KiB keeps its place, and so does the set of small
// records on each side of it.
TEST(QlbuildRecordOrder, AlikeRecordsLieSideBySide) {
  const auto update = [](const std::string& name, std::vector<builder::DeltaStreams> steps) {
    builder::UpdateRecord record;
    record.fileName = name;
    for (builder::DeltaStreams& streams : steps) {
      builder::SourceCandidate candidate;
      candidate.streams = std::move(streams);
      record.candidates.push_back(std::move(candidate));
    }
    return builder::Record(std::move(record));
  };
  const auto stored = [](const std::string& name, builder::Bytes data) {
    builder::NewFileRecord record;
    record.fileName = name;
    record.data = std::move(data);
    return builder::Record(std::move(record));
  };
  std::vector<builder::Record> records;
  records.push_back(builder::ObsoleteRecord{"A.OLD"});
  records.push_back(stored("B.NEW", {9}));
  records.push_back(update("BIG", {{{0}, {}, {}, builder::Bytes(5000, 0), {}}}));
  records.push_back(update("C", {{{5, 1}, {}, {}, {}, {7}}}));
  records.push_back(update("D", {{{5}, {}, {}, {}, {}}}));
  records.push_back(stored("E.NEW", {1, 2}));
  records.push_back(update("F", {{{5, 1}, {}, {}, {}, {7}}}));
  records.push_back(update("G", {{{5}, {}, {}, {}, {}}, {{1}, {}, {}, {}, {}}}));
  records.push_back(update("H", {{{5}, {}, {}, {}, {0}}}));
  records.push_back(stored("HUGE", builder::Bytes(4097, 0)));
  records.push_back(update("I", {{{0}, {}, {}, builder::Bytes(4095, 0), {}}}));
  qlbuild::orderForPacking(records);
  std::vector<std::string> names;
  for (const builder::Record& record : records) {
    std::visit([&](const auto& r) {
      if constexpr (requires { r.fileName; }) names.push_back(r.fileName);
    }, record);
  }
  // I carries 0 and 4,095 zeros, D 5, H 5 0, G 5 1, C and F 5 1 7 (in the
  // order they came); BIG and HUGE carry more than 4 KiB.
  EXPECT_EQ(names, (std::vector<std::string>{"B.NEW", "A.OLD", "BIG", "D", "H", "G", "C", "F", "E.NEW", "HUGE",
                                             "I"}));
}

TEST(ShownName, ControlCharactersAndStrayBytesAreEscaped) {
  const struct {
    std::string name;
    std::string shown;
  } cases[] = {
      {"plain.txt", "plain.txt"},
      {"Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC", "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC"},
      {"a\x1b[2J", "a\\x1B[2J"},
      {"x\\\nFAKE", "x\\\\x0AFAKE"},
      {"del\x7f", "del\\x7F"},
      {"c1\xC2\x85", "c1\\xC2\\x85"},
      {"csi\x9B", "csi\\x9B"},
      {"bad\xFFname", "bad\\xFFname"},
      {"cut\xE2\x82", "cut\\xE2\\x82"},
      {"overlong\xC0\xAF", "overlong\\xC0\\xAF"},
      {"surrogate\xED\xA0\x80", "surrogate\\xED\\xA0\\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(shownName(c.name), c.shown) << c.shown;
  EXPECT_EQ(quotedName("a\tb"), "\"a\\x09b\"");
}

}  // namespace
}  // namespace ql::qlbuild
