#include "format/container_writer.h"

#include <stdexcept>
#include <type_traits>

namespace ql::builder {

// Indexed access in stored order keeps loops over the five streams in step
// with the order of the `streamLength` fields.
Bytes& DeltaStreams::stream(int j) {
  switch (j) {
    case 0: return numberBytes;
    case 1: return flagBitsA;
    case 2: return flagBitsB;
    case 3: return insertBytes;
    case 4: return tailBytes;
  }
  throw std::out_of_range("delta stream index");
}

// The const form shares the one mapping from index to stream.
const Bytes& DeltaStreams::stream(int j) const { return const_cast<DeltaStreams*>(this)->stream(j); }

// The lengths a candidate stores unless a test overrides them.
std::array<uint32_t, kStreamCount> DeltaStreams::lengths() const {
  std::array<uint32_t, kStreamCount> result{};
  for (int j = 0; j < kStreamCount; ++j) result[j] = static_cast<uint32_t>(stream(j).size());
  return result;
}

namespace {

// Both regions are a start and a length, in that order.
void appendRegion(Bytes& out, const ExcludedRegion& region) {
  appendU32(out, region.start);
  appendU32(out, region.length);
}

// Candidate layout: name, 32-byte entry, optional region, the five streams.
// The streams are written as given even when `streamLength` is overridden, so
// a test can make the stored lengths lie about the data behind them.
void appendCandidate(Bytes& out, const SourceCandidate& candidate, bool hasRegions, size_t recordStart,
                     RecordLayout* layout) {
  appendCountedName(out, candidate.candidateName);
  appendU32(out, candidate.sourceCrc);
  appendU32(out, candidate.sourceSize);
  const auto lengths = candidate.streamLength.value_or(candidate.streams.lengths());
  for (uint32_t length : lengths) appendU32(out, length);
  appendU16(out, candidate.tailPeriod);
  appendU8(out, candidate.deltaFlags);
  appendU8(out, candidate.blockSize);
  if (hasRegions) appendRegion(out, candidate.sourceRegion);
  if (layout) layout->streamsPositions.push_back(out.size() - recordStart);
  for (int j = 0; j < kStreamCount; ++j) appendBytes(out, candidate.streams.stream(j));
}

// Update layout: kind, 18-byte header, optional `newRegion`, name, candidates.
void appendUpdate(Bytes& out, const UpdateRecord& record, size_t recordStart, RecordLayout* layout) {
  const bool hasRegions = (record.updateFlags & kUpdateHasRegions) != 0;
  appendU8(out, kRecordUpdate);
  appendU32(out, record.newCrc);
  appendU32(out, record.newSize);
  appendU32(out, record.newTimeStamp);
  appendU16(out, record.updateReserved);
  if (!record.candidateCount && record.candidates.size() > 0x7FFF) {
    throw std::invalid_argument("more candidates than candidateCount can hold");
  }
  appendU16(out, record.candidateCount.value_or(static_cast<uint16_t>(record.candidates.size())));
  appendU16(out, record.updateFlags);
  if (hasRegions) appendRegion(out, record.newRegion);
  appendCountedName(out, record.fileName);
  for (const auto& candidate : record.candidates) appendCandidate(out, candidate, hasRegions, recordStart, layout);
}

// NewFile layout: kind, name, 10-byte header, the content stored as is.
void appendNewFile(Bytes& out, const NewFileRecord& record, size_t recordStart, RecordLayout* layout) {
  appendU8(out, kRecordNewFile);
  appendCountedName(out, record.fileName);
  appendU32(out, record.dataSize.value_or(static_cast<uint32_t>(record.data.size())));
  appendU32(out, record.newTimeStamp);
  appendU16(out, record.newFileReserved);
  if (layout) layout->dataPosition = out.size() - recordStart;
  appendBytes(out, record.data);
}

}  // namespace

// One dispatch point so that containers and single-record tests share the
// exact same byte layout.
void appendRecord(Bytes& out, const Record& record, RecordLayout* layout) {
  const size_t start = out.size();
  if (layout) *layout = RecordLayout{};
  std::visit(
      [&](const auto& r) {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, UpdateRecord>) {
          appendUpdate(out, r, start, layout);
        } else if constexpr (std::is_same_v<T, NewFileRecord>) {
          appendNewFile(out, r, start, layout);
        } else if constexpr (std::is_same_v<T, ObsoleteRecord>) {
          appendU8(out, kRecordObsolete);
          appendCountedName(out, r.fileName);
        } else if constexpr (std::is_same_v<T, EndRecord>) {
          appendU8(out, kRecordEnd);
        } else {
          appendBytes(out, r.bytes);
        }
      },
      record);
  if (layout) layout->size = out.size() - start;
}

// Convenience for tests that look at one record by itself.
Bytes serialiseRecord(const Record& record, RecordLayout* layout) {
  Bytes out;
  appendRecord(out, record, layout);
  return out;
}

// The root list comes first and the bodies follow in list order, each one
// right behind the End record of the one before; with one root this is the
// entry directly followed by its body.
Bytes serialiseContainer(const ContainerModel& model, ContainerLayout* layout) {
  Bytes out;
  ContainerLayout local;
  ContainerLayout& where = layout ? *layout : local;
  where = ContainerLayout{};

  appendBytes(out, model.text);
  appendBytes(out, model.comment);
  where.introEndPosition = out.size();

  for (size_t i = 0; i < model.roots.size(); ++i) {
    const Root& root = model.roots[i];
    const bool last = i + 1 == model.roots.size();
    where.rootEntryPositions.push_back(out.size());
    appendU8(out, root.rootKind);
    appendU8(out, root.rootFlags.value_or(last ? 0 : kMoreRoots));
  }

  for (const Root& root : model.roots) {
    where.rootBodyPositions.push_back(out.size());
    appendCountedName(out, root.backupFolderName);
    auto& positions = where.recordPositions.emplace_back();
    auto& layouts = where.records.emplace_back();
    for (const Record& record : root.records) {
      positions.push_back(out.size());
      appendRecord(out, record, &layouts.emplace_back());
    }
    if (root.appendEnd) {
      positions.push_back(out.size());
      appendRecord(out, EndRecord{}, &layouts.emplace_back());
    }
  }

  appendBytes(out, model.trailingBytes);
  return out;
}

}  // namespace ql::builder
