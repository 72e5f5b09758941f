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
// Beyond the catalogue, on hosts with users and links only: a run as root
// would work in a directory (%m) that another user may change, or a tree
// was changed or could be changed by another user while it was locked.
inline constexpr MessageCode SharedDirectory = 46;
// Beyond the catalogue, on hosts with links only: a file or directory (%m)
// changed between the check and its use; the run stops before it moves it.
inline constexpr MessageCode TreeChanged = 47;
// Beyond the catalogue too: a name in the patch that the host's file
// services would read as another (Platform::holdsName).
inline constexpr MessageCode NameNotHeld = 48;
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
  SharedDirectory,    // msg::SharedDirectory, on hosts with users and links (kHostLinksFiles)
  TreeChanged,        // msg::TreeChanged, on hosts with links (kHostLinksFiles)
  NameNotHeld,        // msg::NameNotHeld, on hosts with long names (kHostTakesLongPaths)
  SetIdLost,          // hosts that keep file modes (kHostKeepsFileModes)
  ForeignStagedName,  // a link or second name in an earlier run's folder (kHostLinksFiles)
};

const char* fixedText(FixedText text);

}  // namespace ql
