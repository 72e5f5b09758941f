// The message catalogue: the 44 texts the applier can show, addressed by
// their number. A failing operation returns the number of its message, and
// that number also becomes the exit status; 0 is success and has no text.
#pragma once

#include <cstdint>

namespace ql {

using MessageCode = uint8_t;

namespace msg {
inline constexpr MessageCode Ok = 0;
inline constexpr MessageCode PatchCorrupted = 1;
inline constexpr MessageCode TooManyParameters = 4;
inline constexpr MessageCode ReplaceAccessDenied = 7;
inline constexpr MessageCode BackupAccessDenied = 8;
inline constexpr MessageCode TempFolderAccessDenied = 9;
inline constexpr MessageCode ChecksumMismatch = 10;
inline constexpr MessageCode NoPatchFile = 11;
inline constexpr MessageCode CannotOpenPatch = 12;
inline constexpr MessageCode UnreadablePatch = 13;
inline constexpr MessageCode PreparingUpdate = 17;
inline constexpr MessageCode PleaseWait = 18;
inline constexpr MessageCode PatchApplicable = 20;
inline constexpr MessageCode PatchApplied = 21;
inline constexpr MessageCode PressAnyKey = 22;
inline constexpr MessageCode CommentFollows = 23;
inline constexpr MessageCode ApplyQuestion = 25;
inline constexpr MessageCode ApplyDenied = 26;
inline constexpr MessageCode Usage = 27;
inline constexpr MessageCode IllegalOption = 28;
inline constexpr MessageCode YesNoPrompt = 30;
inline constexpr MessageCode CheckingPatch = 31;
inline constexpr MessageCode NoMatchingSource = 32;
inline constexpr MessageCode OptionalFileWarning = 33;
inline constexpr MessageCode CannotCreateNewFile = 34;
inline constexpr MessageCode AlreadyUpdated = 35;
inline constexpr MessageCode PresentInSource = 36;
inline constexpr MessageCode StepOk = 37;
inline constexpr MessageCode InternalFileError = 38;
inline constexpr MessageCode DiskFull = 39;
inline constexpr MessageCode TempContainerFull = 40;
inline constexpr MessageCode NotDosFilenames = 41;
inline constexpr MessageCode LongFilenames = 42;
inline constexpr MessageCode RegistryRootUnsupported = 43;
inline constexpr MessageCode SystemDirRootUnsupported = 44;
// Beyond the catalogue, on hosts with long names only (kHostTakesLongPaths):
// a path that a record needs is longer than the host takes.
inline constexpr MessageCode PathTooLong = 45;
// Not a catalogue message: the run was asked to end by a signal and is
// unwinding to the cleanup; the entry ends it with 128 + the signal.
inline constexpr MessageCode Interrupted = 255;
}  // namespace msg

inline constexpr MessageCode kLastMessageCode = 44;

// The raw text of message `code` (1 to 44, and msg::PathTooLong on hosts
// with long names), placeholders unexpanded.
const char* messageText(MessageCode code);

// The texts the applier shows beyond the numbered catalogue, kept beside it
// so that every text of the program stands in one place.
enum class FixedText : uint8_t {
  Banner,             // the first line of every run
  CurrentDirectory,   // a placeholder whose value is "." or ".\"
  KeyTaken,           // the end of the key wait
  Interrupted,        // a run that an interrupt ended before anything changed
  InterruptHeldBack,  // an interrupt that came while files were moved
  AttributesLost,     // hosts that keep extended attributes (kHostKeepsFileMetadata)
  PathTooLong,        // msg::PathTooLong, on hosts with long names (kHostTakesLongPaths)
};

const char* fixedText(FixedText text);

}  // namespace ql
