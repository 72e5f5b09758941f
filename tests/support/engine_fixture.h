// A small world for the record reader and the pass driver: the scripted
// host, the file pool, the console and all program-wide state of the engine,
// a scratch directory, and a byte writer for hand-made containers.
//
// Containers are written field by field on purpose: the tests state the
// byte layout themselves instead of trusting a serialiser that could share
// the reader's mistakes.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "container/program_state.h"
#include "dosfs/file_pool.h"
#include "engine/engine_state.h"
#include "support/scripted_platform.h"
#include "shell/console.h"
#include "shell/settings.h"
#include "support/scratch_dir.h"

namespace ql::testsupport {

// Little-endian container bytes, appended one field at a time.
class ByteWriter {
 public:
  ByteWriter& u8(uint8_t value) {
    bytes.push_back(value);
    return *this;
  }
  ByteWriter& u16(uint16_t value) {
    u8(static_cast<uint8_t>(value));
    return u8(static_cast<uint8_t>(value >> 8));
  }
  ByteWriter& u32(uint32_t value) {
    u16(static_cast<uint16_t>(value));
    return u16(static_cast<uint16_t>(value >> 16));
  }
  // A counted name: the length byte, then the characters.
  ByteWriter& name(std::string_view text) {
    u8(static_cast<uint8_t>(text.size()));
    return raw(text);
  }
  ByteWriter& raw(std::string_view text) {
    bytes.insert(bytes.end(), text.begin(), text.end());
    return *this;
  }
  ByteWriter& raw(const Bytes& more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return *this;
  }
  // `count` bytes of filler that no reader may interpret.
  ByteWriter& filler(size_t count) {
    for (size_t i = 0; i < count; ++i) u8(static_cast<uint8_t>(0xA0 + i % 7));
    return *this;
  }
  uint32_t size() const { return static_cast<uint32_t>(bytes.size()); }

  Bytes bytes;
};

struct CandidatePlan {
  std::string name;  // empty: the record's own name
  uint32_t sourceCrc = 0x11223344;
  uint32_t sourceSize = 0x00055AA0;
  std::array<uint32_t, 5> streamLength = {};
  uint16_t tailPeriod = 0x0102;
  uint8_t deltaFlags = 0x03;
  uint8_t blockSize = 0x14;
  ExcludedRegion sourceRegion;  // written only with HasRegions
  bool writeStreams = true;     // false: the stream bytes are left out
};

struct UpdatePlan {
  std::string name = "A.DAT";
  uint32_t newCrc = 0xCAFEF00D;
  uint32_t newSize = 0x00012345;
  uint32_t newTimeStamp = 0x2A5B6C7D;
  uint16_t updateReserved = 0xBEEF;
  std::optional<uint16_t> candidateCount;  // unset: candidates.size()
  uint16_t updateFlags = 0;
  ExcludedRegion newRegion;  // written only with HasRegions
  std::vector<CandidatePlan> candidates;
};

// Appends an Update record; the streams are filler of the stated lengths.
inline void appendUpdate(ByteWriter& out, const UpdatePlan& plan) {
  const bool regions = (plan.updateFlags & kUpdateHasRegions) != 0;
  out.u8(1).u32(plan.newCrc).u32(plan.newSize).u32(plan.newTimeStamp).u16(plan.updateReserved);
  out.u16(plan.candidateCount.value_or(static_cast<uint16_t>(plan.candidates.size())));
  out.u16(plan.updateFlags);
  if (regions) out.u32(plan.newRegion.start).u32(plan.newRegion.length);
  out.name(plan.name);
  for (const CandidatePlan& c : plan.candidates) {
    out.name(c.name).u32(c.sourceCrc).u32(c.sourceSize);
    for (uint32_t length : c.streamLength) out.u32(length);
    out.u16(c.tailPeriod).u8(c.deltaFlags).u8(c.blockSize);
    if (regions) out.u32(c.sourceRegion.start).u32(c.sourceRegion.length);
    if (c.writeStreams) {
      for (uint32_t length : c.streamLength) out.filler(length);
    }
  }
}

// An Update record `name` of two candidates: an older file `olderName`,
// then the record's own name, with the given stream lengths.
inline UpdatePlan twoCandidateUpdate(const std::string& name, const std::string& olderName,
                                     const std::array<uint32_t, 5>& olderStreams,
                                     const std::array<uint32_t, 5>& newerStreams) {
  UpdatePlan update;
  update.name = name;
  CandidatePlan older;
  older.name = olderName;
  older.streamLength = olderStreams;
  CandidatePlan newer;
  newer.streamLength = newerStreams;
  update.candidates = {older, newer};
  return update;
}

inline void appendNewFile(ByteWriter& out, std::string_view name, std::string_view data,
                          uint32_t newTimeStamp = 0x12345678) {
  out.u8(2).name(name).u32(static_cast<uint32_t>(data.size())).u32(newTimeStamp).u16(0x0BAD);
  out.raw(data);
}

inline void appendObsolete(ByteWriter& out, std::string_view name) { out.u8(3).name(name); }

class EngineFixture : public ::testing::Test {
 protected:
  EngineFixture() : context(passContext(program.context(), roots, record)) {}

  ~EngineFixture() override {
    closeContainer();
    if (!previousDirectory.empty()) {
      std::error_code ignored;
      std::filesystem::current_path(previousDirectory, ignored);
    }
  }

  // Makes `bytes` the container, open with the cursor at 0.
  void loadContainer(const Bytes& bytes, uint32_t introEndPosition = 0) {
    closeContainer();
    const auto file = scratch / "container.bin";
    std::filesystem::remove(file);
    writeFile(file, bytes);
    patch.containerFile = pool.openExisting(DosString(file.string()));
    ASSERT_NE(patch.containerFile, 0);
    patch.introEndPosition = introEndPosition;
  }

  void closeContainer() {
    if (patch.containerFile != 0) pool.closeFile(patch.containerFile);
    patch.containerFile = 0;
  }

  int32_t cursor() { return pool.filePosition(patch.containerFile); }
  void seek(uint32_t position) { pool.seekTo(patch.containerFile, position); }

  // A path inside the scratch directory, as the applier is given it.
  std::string path(std::string_view relative = {}) const {
    return relative.empty() ? scratch.path().string() : (scratch / relative).string();
  }

  // Runs the rest of the test with the scratch directory as the current
  // directory; the old one comes back when the test ends.
  void enterScratch() {
    if (previousDirectory.empty()) previousDirectory = std::filesystem::current_path();
    std::filesystem::current_path(scratch.path());
  }

  // How often message `code` appears in what was printed from byte `from`
  // of the output on. Line breaks are ignored, so a message that the word
  // wrapper broke still counts.
  int countMessage(MessageCode code, size_t from = 0) const {
    const DosString expanded = console.expandMessage(code);
    std::string text;
    for (char c : expanded.view()) {
      if (c != '\r') text += c;
    }
    std::string printed;
    for (char c : platform.output().substr(from)) {
      if (c != '\n') printed += c;
    }
    int count = 0;
    for (size_t at = printed.find(text); at != std::string::npos;
         at = printed.find(text, at + text.size())) {
      ++count;
    }
    return count;
  }

  ScratchDir scratch;
  ScriptedPlatform platform;
  ProgramState program{platform};
  FilePool& pool = program.pool;
  ConsoleWriter& console = program.console;
  Settings& settings = program.settings;
  PatchState& patch = program.patch;
  RootState roots;
  RecordState record;
  EngineContext context;
  std::filesystem::path previousDirectory;
};

}  // namespace ql::testsupport
