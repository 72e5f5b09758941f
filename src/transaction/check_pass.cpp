#include "container/payload.h"
#include "dosfs/bulk_copy.h"
#include "dosfs/file_presence.h"
#include "dosfs/path_helpers.h"
#include "dosfs/temp_file.h"
#include "engine/container_copy.h"
#include "engine/crc32.h"
#include "engine/delta_decoder.h"
#include "transaction/record_paths.h"
#include "transaction/transaction_passes.h"

namespace ql {
namespace {

MessageCode copyFile(TransactionContext& context, const DosString& from, const DosString& to);
FileHandle openIntermediateFile(TransactionContext& context, const DosString& folder,
                                DosString& path);

constexpr uint32_t kCopyChunk = 2048;

// The check pass changes nothing outside the temporary folder, so it may end
// at any moment; long work looks at this between its chunks.
bool interruptPending(TransactionContext& context) {
  return context.platform.pendingInterrupt() != 0;
}

bool sizeMatches(int32_t size, uint32_t expected) {
  return size >= 0 && static_cast<uint32_t>(size) == expected;
}

// Size first, so that a file of the wrong size costs no read. A checksum
// that an interrupt cut short is no match.
bool fileMatches(FilePool& pool, FileHandle file, uint32_t size, uint32_t crc,
                 const ExcludedRegion& region) {
  return sizeMatches(pool.fileSize(file), size) &&
         crcFile(pool, file, region.start, region.length) == crc &&
         pool.platform().pendingInterrupt() == 0;
}

// Opens `path` and tells whether it holds the new version of the record.
bool holdsNewVersion(TransactionContext& context, const FileRecord& record,
                     const DosString& path) {
  const FileHandle file = context.pool.openExisting(path);
  if (file == 0) return false;
  const bool matches = fileMatches(context.pool, file, record.update.newSize,
                                   record.update.newCrc, record.newRegion);
  context.pool.closeFile(file);
  return matches;
}

// The files one rebuild step holds open. Whatever happens, finish() leaves
// no stream file behind and closes everything.
struct StepFiles {
  FilePool& pool;
  FileHandle source = 0;
  FileHandle output = 0;
  DeltaStreams streams;

  void finish() {
    if (source != 0) pool.closeFile(source);
    if (output != 0) pool.closeFile(output);
    source = output = 0;
    for (FileHandle& stream : streams.file) {
      if (stream == 0) continue;
      pool.closeFile(stream);
      pool.eraseClosed(stream);
      stream = 0;
    }
  }
};

// Gives the decoder the candidate's five streams, each as a file of its own
// at its first byte. Where the host can, a stream is a view of the
// container's bytes (the container never changes once unpacked): a large
// delta's streams are hundreds of megabytes, and copying them cost a tenth
// of the run. Otherwise it is copied from the container into a new
// temporary file and rewound. An empty stream gets no file: the decoder
// finds nothing in handle 0 just as in an empty file (its size and position
// read as unknown, every read of it fails), and a patch of many small files
// would otherwise make and delete thousands of them. A stream that runs
// past the container's end is copied, and the copy fails.
// The container's cursor ends behind the streams either way.
MessageCode unpackStreams(TransactionContext& context, const SourceCandidate& candidate,
                          DeltaStreams& streams) {
  int64_t at = candidate.streamsPosition;
  const int64_t containerSize =
      kHostSlicesFiles ? context.pool.fileSize(context.patch.containerFile) : 0;
  for (int j = 0; j < kStreamCount; ++j) {
    streams.file[j] = 0;
    const uint32_t streamLength = candidate.entry.streamLength[j];
    if (streamLength == 0) continue;
    // Where the host has views, a stream is read where it lies.
    if constexpr (kHostSlicesFiles) {
      if (at + streamLength <= containerSize) {
        streams.file[j] = context.pool.openSlice(context.patch.containerFile, at, streamLength);
      }
      if (streams.file[j] != 0) {
        at += streamLength;
        continue;
      }
    }
    if (context.pool.seekTo(context.patch.containerFile, at) != 0) return msg::InternalFileError;
    at += streamLength;
    streams.file[j] = createTempFile(context.pool);
    if (streams.file[j] == 0) return msg::TempContainerFull;
    const int32_t length = static_cast<int32_t>(candidate.entry.streamLength[j]);
    if (candidate.entry.streamLength[j] > INT32_MAX ||
        !copyContainerToFile(context, length, streams.file[j])) {
      return interruptPending(context) ? msg::Interrupted : msg::TempContainerFull;
    }
    if (context.pool.seekTo(streams.file[j], 0) != 0) return msg::TempContainerFull;
  }
  return context.pool.seekTo(context.patch.containerFile, at) != 0 ? msg::InternalFileError : msg::Ok;
}

// Decodes one step, through the view that its transform makes of its
// source where the patch gives it one; the table of the map lives here for
// the step.
// A template, so that a host without the view never compiles the use of a
// link it does not have.
template <class Step>
MessageCode decodeStep(TransactionContext& context, [[maybe_unused]] uint32_t recordIndex,
                       [[maybe_unused]] int index, Step& step, DeltaResult& result) {
  if constexpr (kHostTransformsReferences) {
    StepTransform transform;
    const MessageCode loaded = loadStepTransform(context, recordIndex, static_cast<uint32_t>(index), transform);
    if (loaded != msg::Ok) return loaded;
    step.transform = &transform;
    return decodeDelta(context.pool, step, result);
  } else {
    return decodeDelta(context.pool, step, result);
  }
}

// One step of the chain: candidate `index`'s delta applied to the open
// source, written to a new intermediate file or, for the last candidate, to
// the staged file. `outputPath` receives the name of what was written.
MessageCode runStep(TransactionContext& context, int16_t rootIndex, uint32_t recordIndex,
                    const FileRecord& record, int index, StepFiles& files, DosString& outputPath) {
  const SourceCandidate& candidate = record.candidates[index];
  const bool last = index + 1 == record.update.candidateCount;
  FilePool& pool = context.pool;
  if (last) {
    outputPath = stagedPath(context.roots, rootIndex, record);
    makeDirectoriesAlong(pool, outputPath);
    files.output = pool.createNew(outputPath);
  } else {
    files.output = openIntermediateFile(
        context, context.roots.table[rootIndex].rootTempFolder, outputPath);
  }
  if (files.output == 0) return msg::DiskFull;
  const MessageCode unpacked = unpackStreams(context, candidate, files.streams);
  if (unpacked != msg::Ok) return unpacked;

  DeltaStep step;
  step.source = files.source;
  step.output = files.output;
  step.streams = files.streams;
  step.candidate = &candidate.entry;
  step.targetLength = last ? record.update.newSize : record.candidates[index + 1].entry.sourceSize;
  // The step's version has exactly the target length; more output is waste.
  step.outputLimit = step.targetLength;
  // newCrc leaves out the bytes of newRegion, so the running checksum of the
  // last step does too.
  if (last) step.outputRegion = record.newRegion;
  DeltaResult result;
  MessageCode code = decodeStep(context, recordIndex, index, step, result);
  if (code == msg::Ok && last &&
      (result.crcRegister != record.update.newCrc || result.bytesWritten != record.update.newSize)) {
    code = msg::ChecksumMismatch;
  }
  // A staged file is on the disk before the apply pass renames it into place
  // (finishJournal waits for this sync).
  if (code == msg::Ok && last && !pool.syncFile(files.output)) code = msg::DiskFull;
  return code;
}

// Opens and verifies the first input of a chain: the candidate in the source
// directory, or else its copy in the backup folder. Returns 0 when neither
// is this version.
FileHandle openMatchingCandidate(TransactionContext& context, const SourceCandidate& candidate) {
  FilePool& pool = context.pool;
  const DosString& sourceDir = context.roots.currentSourceDir;
  DosString input = joinPath(sourceDir, candidate.candidateName);
  FileHandle file = pool.openExisting(input);
  // A candidate missing from the source directory is not looked for in the
  // backup folder.
  if (file == 0) return 0;
  for (bool backupTried = false;;) {
    if (fileMatches(pool, file, candidate.entry.sourceSize, candidate.entry.sourceCrc,
                    candidate.sourceRegion)) {
      return file;
    }
    pool.closeFile(file);
    if (backupTried) return 0;
    backupTried = true;
    input = joinPath(joinPath(sourceDir, context.roots.backupFolderName), candidate.candidateName);
    file = pool.openExisting(input);
    if (file == 0) return 0;
  }
}

// Finds the first candidate that is on disk and applies its delta and every
// later one. `chainRan` tells whether any candidate matched.
MessageCode runCandidateChain(TransactionContext& context, int16_t rootIndex, uint32_t recordIndex,
                              const FileRecord& record, bool& chainRan) {
  FilePool& pool = context.pool;
  DosString previousOutput;
  chainRan = false;
  for (int i = 0; i < record.update.candidateCount; ++i) {
    StepFiles files{pool, 0, 0, {}};
    // A long chain may stop between steps; nothing outside the temporary
    // folder has changed, and its last intermediate file goes too.
    if (chainRan && context.platform.pendingInterrupt() != 0) {
      pool.deleteFile(previousOutput);
      return msg::Interrupted;
    }
    if (chainRan) {
      files.source = pool.openExisting(previousOutput);
      if (files.source == 0) {
        pool.deleteFile(previousOutput);
        return msg::InternalFileError;
      }
    } else {
      files.source = openMatchingCandidate(context, record.candidates[i]);
      if (files.source == 0 && interruptPending(context)) return msg::Interrupted;
      if (files.source == 0) continue;
    }
    DosString output;
    const MessageCode code = runStep(context, rootIndex, recordIndex, record, i, files, output);
    files.finish();
    // The previous intermediate file has been consumed; a failed step's own
    // intermediate output is of no use either. A staged file stays for the
    // cleanup pass.
    if (chainRan) pool.deleteFile(previousOutput);
    const bool last = i + 1 == record.update.candidateCount;
    if (code != msg::Ok && !last && !output.empty()) pool.deleteFile(output);
    chainRan = true;
    if (code != msg::Ok) return code;
    previousOutput = output;
  }
  return msg::Ok;
}

// Decides where the new version comes from and stages it; `staged` tells
// whether a staged file was made.
MessageCode checkUpdate(TransactionContext& context, int16_t rootIndex, uint32_t recordIndex,
                        const FileRecord& record, bool& staged) {
  ConsoleWriter& console = context.console;
  if (holdsNewVersion(context, record, targetPath(context.roots, record))) {
    console.printMessage(msg::AlreadyUpdated);
    return msg::Ok;
  }
  if (interruptPending(context)) return msg::Interrupted;
  const DosString inSource = joinPath(context.roots.currentSourceDir, record.name);
  const bool inSourceIsNew = holdsNewVersion(context, record, inSource);
  if (interruptPending(context)) return msg::Interrupted;
  if (inSourceIsNew) {
    console.printMessage(msg::PresentInSource);
    staged = true;
    return copyFile(context, inSource, stagedPath(context.roots, rootIndex, record));
  }
  bool chainRan = false;
  const MessageCode code = runCandidateChain(context, rootIndex, recordIndex, record, chainRan);
  if (code != msg::Ok) return code;
  if (chainRan) {
    staged = true;
    console.printMessage(msg::StepOk);
    return msg::Ok;
  }
  console.printMessage(msg::NoMatchingSource);
  const uint16_t flags = record.update.updateFlags;
  if ((flags & kUpdateOptional) == 0) return msg::CannotCreateNewFile;
  if ((flags & kUpdateQuietOptional) == 0) console.printMessage(msg::OptionalFileWarning);
  return msg::Ok;
}

// Copies a whole file into a new file (msg::Ok, msg::InternalFileError,
// msg::DiskFull, msg::Interrupted).
MessageCode copyFile(TransactionContext& context, const DosString& from, const DosString& to) {
  FilePool& pool = context.pool;
  const FileHandle source = pool.openExisting(from);
  if (source == 0) return msg::InternalFileError;
  makeDirectoriesAlong(pool, to);
  int32_t remaining = pool.fileSize(source);
  const FileHandle copy = pool.createNew(to);
  if (copy == 0) {
    pool.closeFile(source);
    return msg::DiskFull;
  }
  MessageCode result = msg::Ok;
  uint8_t buffer[kCopyChunk];
  // A read that comes up short would leave a hole in the staged copy; after
  // a failed write the copy is of no use, so nothing more is written.
  switch (copyBytes(pool, source, copy, remaining, buffer, kCopyChunk)) {
    case CopyOutcome::ReadFailed:
      result = msg::InternalFileError;
      break;
    case CopyOutcome::WriteFailed:
      result = msg::DiskFull;
      break;
    case CopyOutcome::Interrupted:
      result = msg::Interrupted;
      break;
    case CopyOutcome::Copied:
      break;
  }
  if (result == msg::Ok && !pool.syncFile(copy)) result = msg::DiskFull;
  pool.closeFile(source);
  pool.closeFile(copy);
  return result;
}

// Writes a NewFile record's content to its staged file (msg::Ok,
// msg::InternalFileError, msg::DiskFull, msg::Interrupted).
MessageCode extractNewFile(TransactionContext& context, int16_t rootIndex,
                           const FileRecord& record) {
  FilePool& pool = context.pool;
  const DosString staged = stagedPath(context.roots, rootIndex, record);
  makeDirectoriesAlong(pool, staged);
  // Content copied from anywhere else would be staged as the new file.
  if (pool.seekTo(context.patch.containerFile, record.dataPosition) != 0) {
    return msg::InternalFileError;
  }
  const FileHandle file = pool.createNew(staged);
  if (file == 0) return msg::DiskFull;
  const uint32_t size = record.newFile.dataSize;
  const bool copied = size <= INT32_MAX &&
                      copyContainerToFile(context, static_cast<int32_t>(size), file) &&
                      pool.syncFile(file);
  pool.closeFile(file);
  if (!copied) return interruptPending(context) ? msg::Interrupted : msg::DiskFull;
  context.console.printMessage(msg::StepOk);
  return msg::Ok;
}

// Deletes and creates the next intermediate file in `folder`; `path`
// receives its name. Returns the handle, 0 on failure.
FileHandle openIntermediateFile(TransactionContext& context, const DosString& folder,
                                DosString& path) {
  uint8_t& toggle = context.transaction.intermediateToggle;
  path = joinPath(folder, kIntermediateNames[toggle ? 0 : 1]);
  context.pool.deleteFile(path);
  const FileHandle file = context.pool.createNew(path);
  toggle = toggle ? 0 : 1;
  return file;
}

}  // namespace

// Every record staged is noted under its index, so that the apply pass
// knows which records it has a staged file to place for. A patch with more
// records than the table holds is refused before anything is staged.
MessageCode TransactionPasses::checkRecord(int16_t rootIndex, uint32_t recordIndex,
                                           const FileRecord& record) {
  if (!recordFits(recordIndex)) return msg::InternalFileError;
  const DosString target = targetPath(context_.roots, record);
  // What the target is now is what the apply pass expects to move.
  if constexpr (kHostLinksFiles) context_.pool.platform().noteTarget(recordIndex, target.c_str());
  // A backup folder that is a file or a link is found before anything
  // moves, not by the apply pass halfway.
  if (present(context_.pool, target) &&
      makeRealBackupDirectories(context_, record, false) != BackupPlace::Ready) {
    return msg::BackupAccessDenied;
  }
  bool staged = false;
  MessageCode code = msg::Ok;
  switch (record.kind) {
    case RecordKind::Update:
      context_.console.printMessage(msg::PreparingUpdate);
      code = checkUpdate(context_, rootIndex, recordIndex, record, staged);
      break;
    case RecordKind::NewFile:
      context_.console.printMessage(msg::PreparingUpdate);
      if (context_.transaction.placedBefore.test(recordIndex)) {
        context_.console.printMessage(msg::AlreadyUpdated);
        break;
      }
      code = extractNewFile(context_, rootIndex, record);
      staged = true;
      break;
    default:
      break;
  }
  if (code == msg::Ok && staged) context_.transaction.staged.markStaged(recordIndex);
  return code;
}

}  // namespace ql
