// Writes the seed corpora of the fuzz targets from the patch-format writer:
// valid containers, decoder steps and whole patch files, so that the fuzzer
// starts from inputs that reach deep into each reader.
//
// Usage: make_seeds <corpus directory>; writes container/, delta/, payload/,
// reference_view/.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "format/lzma_writer.h"
#include "format/payload_writer.h"
#include "common/little_endian.h"
#include "common/reference_transform.h"
#include "support/record_builders.h"
#include "support/sample_images.h"

namespace {

namespace fs = std::filesystem;
using namespace ql;
using namespace ql::builder;

Bytes textBytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Numbered versions of a small text file that differ here and there.
Bytes version(int n) {
  std::string text;
  for (int line = 0; line < 40; ++line) {
    text += "line " + std::to_string(line);
    if (line % 7 == n % 7) text += " changed in version " + std::to_string(n);
    text += "\n";
  }
  return textBytes(text);
}

// A small program with calls, an address taken and a pointer in its data.
Bytes sampleProgram() {
  Bytes code(0x400, 0x90);
  for (uint32_t at = 0; at + 5 <= code.size(); at += 0x40) {
    code[at] = 0xE8;
    putLittleEndian32(code.data() + at + 1, 0x200 - at - 5);
  }
  const uint8_t lea[] = {0x48, 0x8D, 0x05};
  std::copy(std::begin(lea), std::end(lea), code.begin() + 0x21);
  putLittleEndian32(code.data() + 0x24, 0x3010 - 0x1028);
  Bytes data(0x40, 0);
  testsupport::putLittleEndian64(data, 8, 0x1100);
  return testsupport::elfImage(code, data);
}

// A transform of the sample program, as a reference view seed: the
// transform's fields, the piece size, then the old file.
Bytes referenceViewSeed(uint16_t piece) {
  Bytes seed;
  seed.push_back(kExecutableElf64X86_64);
  for (uint32_t value : {0x5000u}) {
    for (int i = 0; i < 4; ++i) seed.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }
  const ReferenceRange ranges[] = {{0x1000, 0x100, 0}, {0x1100, 0x300, 0x20}, {0x3000, 0x40, 0x40}};
  seed.push_back(3);
  for (const ReferenceRange& range : ranges) {
    for (uint32_t value : {range.start, range.length, static_cast<uint32_t>(range.shift)}) {
      for (int i = 0; i < 4; ++i) seed.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
  }
  seed.push_back(static_cast<uint8_t>(piece));
  seed.push_back(static_cast<uint8_t>(piece >> 8));
  const Bytes program = sampleProgram();
  seed.insert(seed.end(), program.begin(), program.end());
  return seed;
}

void writeSeed(const fs::path& directory, const std::string& name, const Bytes& bytes) {
  fs::create_directories(directory);
  std::ofstream out(directory / name, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The sample containers: a chain update, new and obsolete files, two roots,
// excluded regions, and the update of the candidate the fuzz tree holds.
std::vector<ContainerModel> sampleModels() {
  const Bytes onDisk = textBytes("version one of the file\n");
  std::vector<ContainerModel> models;
  ContainerModel chain;
  chain.roots.push_back({});
  chain.roots[0].records = {makeUpdateRecord("A.TXT", {version(1), version(2), version(3)}, version(4))};
  models.push_back(chain);

  ContainerModel mixed;
  mixed.roots.push_back({});
  mixed.roots[0].records = {makeUpdateRecord("A.TXT", {onDisk}, version(2)),
                            makeNewFileRecord("SUB\\NEW.DAT", version(5), 0x58A36000),
                            makeNewFileRecord("EMPTY.DAT", {}), ObsoleteRecord{"OLD.TXT"}};
  models.push_back(mixed);

  ContainerModel twoRoots;
  twoRoots.roots.push_back({});
  twoRoots.roots.push_back({});
  twoRoots.roots[0].records = {makeUpdateRecord("A.TXT", {onDisk}, version(3))};
  twoRoots.roots[1].backupFolderName = "SAVED";
  twoRoots.roots[1].records = {makeNewFileRecord("B.TXT", version(6)), ObsoleteRecord{"C.TXT"}};
  models.push_back(twoRoots);

  ContainerModel regions;
  regions.roots.push_back({});
  RecordRegions excluded;
  excluded.newRegion = {4, 8};
  excluded.sourceRegions = {{0, 4}};
  regions.roots[0].records = {makeUpdateRecord("A.TXT", {onDisk}, version(7), excluded)};
  models.push_back(regions);

  EncodeOptions tails;
  tails.insertMode = InsertMode::Difference;
  tails.tailPeriod = 3;
  tails.blockSize = 16;
  tails.reachIntoOutput = false;
  ContainerModel optional;
  optional.roots.push_back({});
  UpdateRecord missing = makeUpdateRecord("GONE.TXT", {version(8)}, version(9), tails);
  missing.updateFlags |= kUpdateOptional;
  optional.roots[0].records = {missing, makeUpdateRecord("A.TXT", {onDisk}, version(10), tails)};
  models.push_back(optional);
  return models;
}

// A decoder step as fuzzDeltaDecoder reads it: parameters, then the source
// and the five streams.
Bytes deltaSeed(const Bytes& source, const Bytes& target, const EncodeOptions& options) {
  const EncodedDelta delta = encodeSimpleDelta(source, target, options);
  Bytes seed;
  appendU32(seed, delta.sourceSize);
  appendU32(seed, static_cast<uint32_t>(target.size()));
  appendU8(seed, delta.deltaFlags);
  appendU16(seed, delta.tailPeriod);
  appendU8(seed, delta.blockSize);
  appendU16(seed, 0);  // no excluded region
  appendU16(seed, 0);
  appendU16(seed, static_cast<uint16_t>(source.size()));
  for (int j = 0; j < kStreamCount; ++j) {
    appendU16(seed, static_cast<uint16_t>(delta.streams.stream(j).size()));
  }
  appendBytes(seed, source);
  for (int j = 0; j < kStreamCount; ++j) appendBytes(seed, delta.streams.stream(j));
  return seed;
}

// A regression input: a copy that reads the output it is writing could run
// on for 2^31 bytes from a delta of a few dozen; the step's output limit
// (its target length, here 2^24 so that four-byte numbers exist) stops it.
Bytes unboundedSelfCopySeed() {
  const Bytes source = textBytes("ABCDEFGH");
  DeltaParams params;
  params.deltaFlags = kDeltaReachesOutput;
  params.declaredLength = 1u << 24;
  DeltaStreamWriter writer(source, params);
  for (int i = 0; i < 128; ++i) writer.copy(0, 8);  // 1024 bytes of output
  writer.rawNumber(0x7FFFFF00);                    // copy length
  writer.rawNumber(0);                             // from the output's start
  const EncodedDelta delta = writer.finish();
  Bytes seed;
  appendU32(seed, static_cast<uint32_t>(source.size()));
  appendU32(seed, *params.declaredLength);
  appendU8(seed, delta.deltaFlags);
  appendU16(seed, delta.tailPeriod);
  appendU8(seed, delta.blockSize);
  appendU16(seed, 0);
  appendU16(seed, 0);
  appendU16(seed, static_cast<uint16_t>(source.size()));
  for (int j = 0; j < kStreamCount; ++j) {
    appendU16(seed, static_cast<uint16_t>(delta.streams.stream(j).size()));
  }
  appendBytes(seed, source);
  for (int j = 0; j < kStreamCount; ++j) appendBytes(seed, delta.streams.stream(j));
  return seed;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const fs::path corpus = argv[1];
  const std::vector<ContainerModel> models = sampleModels();
  for (size_t i = 0; i < models.size(); ++i) {
    const Bytes container = serialiseContainer(models[i]);
    for (uint8_t mode = 0; mode < 4; ++mode) {
      Bytes seed{mode};
      appendBytes(seed, container);
      writeSeed(corpus / "container", "seed-" + std::to_string(i) + "-" + std::to_string(mode), seed);
    }
  }

  std::vector<EncodeOptions> options(4);
  options[1].reachIntoOutput = false;
  options[2].insertMode = InsertMode::Difference;
  options[2].blockSize = 8;
  options[3].tailPeriod = 2;
  options[3].blockSize = 200;
  for (size_t i = 0; i < options.size(); ++i) {
    writeSeed(corpus / "delta", "seed-" + std::to_string(i),
              deltaSeed(version(1), version(static_cast<int>(i) + 2), options[i]));
  }
  writeSeed(corpus / "delta", "regression-unbounded-self-copy", unboundedSelfCopySeed());
  Bytes repeated(3000, 'x');
  writeSeed(corpus / "delta", "seed-repeat", deltaSeed(version(1), repeated, options[0]));

  const Bytes stub = textBytes("MZ fake program image for the payload locator");
  for (size_t i = 0; i < models.size(); ++i) {
    ContainerModel model = models[i];
    static const char kText[] = "Sample update\0\0Second line";
    model.text = Bytes(kText, kText + sizeof kText);
    if (i % 2 == 0) model.comment = textBytes("A comment");
    PayloadOptions stored;
    stored.compressed = i % 3 == 0;
    stored.noConfirmation = i == 1;
    writeSeed(corpus / "payload", "seed-" + std::to_string(i),
              attach(stub, buildPayload(model, stored)));
    // The same packed with LZMA in parts of 64 bytes, with the integrity
    // record that carries the codec section.
    PayloadOptions lzma;
    lzma.integrityRecord = true;
    lzma.noConfirmation = i == 1;
    lzma.packer = [](std::span<const uint8_t> data) {
      ql::builder::LzmaSettings settings;
      settings.preset = 1;
      settings.partSize = 64;
      return ql::builder::lzmaPackedPayload(data, settings);
    };
    writeSeed(corpus / "payload", "seed-lzma-" + std::to_string(i), attach(stub, buildPayload(model, lzma)));
  }
  // A patch whose update step carries a reference transform.
  {
    ContainerModel model;
    model.roots.push_back({});
    model.roots[0].records.push_back(makeUpdateRecord("A.EXE", {sampleProgram()}, sampleProgram()));
    auto& candidate = std::get<UpdateRecord>(model.roots[0].records[0]).candidates[0];
    CandidateTransform transform;
    transform.kind = kExecutableElf64X86_64;
    transform.sourceSize = candidate.sourceSize;
    transform.targetSize = candidate.sourceSize;
    transform.newImageSpan = 0x3040;
    transform.ranges = {{0x1000, 0x400, 0}, {0x3000, 0x40, 0}};
    candidate.transform = transform;
    PayloadOptions options;
    options.integrityRecord = true;
    options.extensionBlock = encodeReferenceTransformsExtension(stepTransformsOf(model));
    writeSeed(corpus / "payload", "seed-transform", attach(stub, buildPayload(model, options)));
    candidate.transform->ranges.clear();
    candidate.transform->insertFilter = kInsertFilterX86;
    options.extensionBlock = encodeReferenceTransformsExtension(stepTransformsOf(model));
    writeSeed(corpus / "payload", "seed-code-filter", attach(stub, buildPayload(model, options)));
  }
  for (uint16_t piece : {1, 700, 4096}) {
    writeSeed(corpus / "reference_view", "seed-" + std::to_string(piece), referenceViewSeed(piece));
  }
  return 0;
}
