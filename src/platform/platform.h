// The DOS machine that the applier believes it runs on.
//
// Everything the applier needs from an operating system goes through this
// interface: the file services, the environment, standard output, the BIOS
// keyboard and timer, and the process exit. Each host (POSIX, DOS, Windows)
// has its own layer; the tests use a scripted double that can play a DOS host
// or a host with long names.
//
// Paths handed to the file services are DOS paths: "\" or "/" separate the
// components and a leading drive prefix such as "C:" may be present. The
// layer maps them onto the host; a path it cannot take (too long, or not
// representable) makes the operation fail as if the file were missing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/patch_format.h"
#include "platform/target_limits.h"

namespace ql {

// Both routes end on standard output. Fresh is written out at once. Whether
// Shared holds text back depends on the host (see HostKind).
enum class OutputRoute : uint8_t { Shared, Fresh };

// What kind of host the applier runs on, as far as names and the Shared
// route are concerned.
//
// Dos: the file system takes only 8.3 names, so the applier refuses
// command-line paths and its own path that break the rule (message 42) and
// warns about such names in a patch (message 41). The Shared route buffers
// up to 128 bytes while standard output is not a character device, and is
// flushed when the buffer is full, by flushOutput and at exit.
//
// LongNames (Windows) and PosixNames (POSIX): any name the file services
// can map is taken, and neither message is printed. The Shared route is
// written through at once whatever standard output is, so that redirected
// output reads in the order a terminal shows it. On PosixNames the paths and
// names that messages show use "/", the separator a POSIX user reads; the
// program's own paths keep "\" on every host.
enum class HostKind : uint8_t { Dos, LongNames, PosixNames };

// Host text is written byte for byte. Latin-1 text (the translated intro
// texts of a patch) may be re-encoded for the terminal's character set.
enum class TextCharset : uint8_t { Host, Latin1 };

// The corrected view's record of changes (see Platform::viewRecordArea):
// for each block of the source its first change and their count, and for
// each change its place in the block and the amount added.
struct ViewRecordArea {
  uint32_t blockFirst[kViewRecordedBlocks];
  uint16_t blockCount[kViewRecordedBlocks];
  uint16_t changePlace[kViewRecordedChanges];
  uint32_t changeAmount[kViewRecordedChanges];
};

// One block that a helper scanned ahead of the corrected view
// (engine/scan_ahead.h): the block's number and its changes, in the form
// of the record's; not usable when the block could not be read or its
// changes did not fit.
struct ScannedBlock {
  uint32_t block;
  uint16_t count;
  bool usable;
  uint16_t changePlace[kScanAheadChanges];
  uint32_t changeAmount[kScanAheadChanges];
};

// A small source scanned whole: each helper's changes, one block after
// the other, and for each block where its changes begin and how many
// there are.
struct ScannedSource {
  uint32_t blockFirst[kWholeScanBlocks];
  uint16_t blockCount[kWholeScanBlocks];
  uint16_t changePlace[kScanAheadLanes][kWholeScanChanges];
  uint32_t changeAmount[kScanAheadLanes][kWholeScanChanges];
};

// The blocks the helpers keep ready, lent by the host beside the record.
struct ScanAheadArea {
  ScannedBlock lanes[kScanAheadLanes][kScanAheadDepth];
  ScannedSource whole;
};

// What a host's one-call inflate of a whole payload came to (see
// Platform::inflateWhole).
enum class WholeInflate : uint8_t { Unsupported, Inflated, Corrupt, NoRoom };

// A place where a raw deflate stream can be taken up afresh: `streamOffset`
// bytes into the stream a block starts on a byte boundary, and no match
// from there on reaches back before it; its output starts `outputOffset`
// bytes into the whole. Our builder compresses a large container in parts
// joined like this, and says where they meet.
struct InflateRestart {
  uint32_t streamOffset = 0;
  uint32_t outputOffset = 0;
};

// What the caller knows of a stream that a host may use to inflate it
// faster: its restarts (ascending in both offsets, none at 0), and the raw
// CRC-32 register that the whole output must come to. The restarts come
// from the patch, so a host that inflates the parts side by side checks
// the joined output against `expectedCrc` and, if it differs, inflates the
// stream again in one piece: a wrong restart can then cost time, never
// change the bytes.
//
// With an LZMA payload (`codec` kPayloadCodecLzma) the restarts are where
// its parts start, each part a raw LZMA stream of its own that ends at
// the part's length, with or without the end marker, decoded with `properties` (the 5 bytes of lc/lp/pb and
// dictionary size); they are then no hint but the stream's layout.
struct InflatePlan {
  const InflateRestart* restarts = nullptr;
  uint32_t restartCount = 0;
  uint32_t expectedCrc = 0;
  uint8_t codec = 0;
  const uint8_t* properties = nullptr;
};

// What one step of a PayloadDecoder came to.
enum class DecodeStep : uint8_t { More, PartEnded, Damaged };

// A decoder of a payload codec other than raw deflate, which a host offers
// where it links one (the DOS host does not). The container stage drives
// it part by part through its own buffers, so that it looks at the
// interrupt per chunk and writes through the file pool.
class PayloadDecoder {
 public:
  // Gets ready for parts of at most `largestPart` bytes of output with the
  // codec's `properties`; false when they are not the codec's or the memory
  // for them cannot be had. The host may allocate here.
  virtual bool begin(const uint8_t* properties, uint32_t largestPart) = 0;
  // Starts a part of `outputLength` bytes that needs nothing from the ones
  // before it.
  virtual void startPart(uint32_t outputLength) = 0;
  // Decodes from `input` into `output`, at most `outputRoom` bytes;
  // `used` and `produced` receive how far it went. PartEnded: the part's
  // whole output is out and its stream has ended. Damaged: the stream does
  // not decode, or goes on past the part's length.
  virtual DecodeStep decode(const uint8_t* input, uint32_t inputLength, uint32_t& used, uint8_t* output,
                            uint32_t outputRoom, uint32_t& produced) = 0;
  // Gives back what begin took.
  virtual void end() = 0;

 protected:
  ~PayloadDecoder() = default;
};

// What became of a file's mode or extended attributes (see
// Platform::copyFileMode, copyExtendedAttributes).
enum class AttributeCopy : uint8_t { Copied, SomeLost, Refused };

// What a makeDirectory came to: made, or refused (it exists, or the run may
// not make it there), or failed for want of room on the disk (no free
// blocks or inodes).
enum class DirectoryMade : uint8_t { Made, Refused, NoRoom };

// DOS attribute bits that the applier looks at.
inline constexpr uint8_t kAttributeReadOnly = 0x01;
inline constexpr uint8_t kAttributeDirectory = 0x10;

class Platform {
 public:
  virtual ~Platform() = default;

  // --- Host. ---

  virtual HostKind hostKind() const = 0;

  // --- File services. Handles are host handles (>= 0); -1 means failure. ---

  // Opens an existing regular file for reading only. Directories and special
  // files do not open.
  virtual int openReadOnly(const char* path) = 0;
  // Creates a new, empty file open for reading and writing. Refuses a name
  // that exists in any form (also a dangling symlink).
  virtual int createExclusive(const char* path) = 0;
  // Returns the number of bytes moved (possibly fewer than asked), or -1.
  virtual int32_t readBytes(int handle, void* buffer, uint32_t count) = 0;
  virtual int32_t writeBytes(int handle, const void* buffer, uint32_t count) = 0;
  // Positions beyond the end are allowed; negative ones are not.
  virtual bool seekTo(int handle, int64_t position) = 0;
  // A hint that a read at `position` is coming soon, so that a host which
  // holds the file in memory can start fetching those bytes; it changes
  // nothing any call returns. Hosts without such a thing ignore it, and
  // where kHostPrefetches is clear it is never given.
  virtual void prefetchBytes(int, int64_t) {}
  // Size and position in bytes, or -1 when they cannot be told.
  virtual int64_t fileSize(int handle) = 0;
  virtual int64_t filePosition(int handle) = 0;
  virtual bool closeHandle(int handle) = 0;
  // Sets the modification time of an open file from a DOS packed local date
  // and time (time in the low 16 bits, date in the high 16 bits).
  virtual bool setFileTime(int handle, uint32_t dosDateTime) = 0;
  // Makes an open file's content durable. The host may only start the
  // sync and return before the data is on the disk; the handle may be
  // closed at once all the same. A failure seen at once is returned here.
  virtual bool syncHandle(int handle) = 0;
  // Makes the entries of a directory (the names renamed into or out of it)
  // durable, with the same leave to finish later.
  virtual bool syncDirectory(const char* path) = 0;
  // Waits until every sync asked for so far is done. False when any of them
  // failed since the previous call. Hosts that sync at once have nothing to
  // wait for.
  virtual bool finishSyncs() { return true; }

  virtual bool deleteFile(const char* path) = 0;
  // Moves a file; refuses an existing destination.
  virtual bool renameFile(const char* from, const char* to) = 0;
  // Gives an existing file a second name (a hard link); refuses an existing
  // name. False where the file system has none, as on DOS.
  virtual bool linkFile(const char* existing, const char* newName) {
    (void)existing;
    (void)newName;
    return false;
  }
  // Moves a file over an existing one in one step, so that the destination
  // name never stands empty. False where the host cannot do that, as on DOS.
  virtual bool replaceFile(const char* from, const char* to) {
    (void)from;
    (void)to;
    return false;
  }
  // Creates a file like createExclusive for a file the run reaches only
  // through its handle. The host may drop the name at once, so that a
  // process that dies leaves nothing behind; on DOS it stays until erased.
  virtual int createTemporary(const char* path) { return createExclusive(path); }
  // True when createTemporary drops the name at once: the name is then free
  // for anyone else, and nothing of ours is ever erased by it.
  virtual bool dropsTemporaryNames() const { return false; }
  // A read-only view of the bytes [start, start + length) of the open file
  // `handle`, as a handle of its own to a file of `length` bytes: reads,
  // seeks and its size are those of such a file, every write fails, and
  // closeHandle closes the view alone. It must not outlive `handle`, whose
  // bytes there must not change meanwhile. -1 where the host has no such
  // views; the caller copies the bytes into a file then. Asked only where
  // kHostSlicesFiles is set.
  virtual int openSlice(int /*handle*/, int64_t /*start*/, uint32_t /*length*/) { return -1; }
  virtual bool getAttributes(const char* path, uint8_t* attributes) = 0;
  virtual bool setAttributes(const char* path, uint8_t attributes) = 0;
  virtual DirectoryMade makeDirectory(const char* path) = 0;
  // Marks `path`, a folder inside a locked directory (a backup folder), as
  // one that only this program writes to: where the host has links, none
  // is followed at any level below it, and the host makes it open to the
  // run's own user alone. Hosts without links ignore it.
  virtual void keepFolderPrivate(const char*) {}
  // Removes a directory with everything in it, never following a link out
  // of it. Only for a temporary folder that a run of some patch made and
  // left: false where the host does not do this, as on DOS.
  virtual bool removeFolderTree(const char*) { return false; }
  virtual bool removeDirectory(const char* path) = 0;

  // True when the host's file services take the relative name `name`
  // (components separated by "\" or "/") for a file of that very name.
  // Windows reads some names as a device (CON, aux.txt), drops a trailing
  // dot or space, or takes "?" and "*" as a pattern: a patch that names
  // such a file cannot be applied there.
  virtual bool holdsName(const char* name) {
    (void)name;
    return true;
  }
  // True when something of any kind (a file, a directory, a link, also a
  // dangling one, a device) stands at the name; links are not followed.
  virtual bool nameTaken(const char* path) = 0;
  // True when the path is a directory itself, not a link to one.
  virtual bool isRealDirectory(const char* path) = 0;
  // True when both names lead to one and the same file (links are not
  // followed): removing one would remove the other.
  virtual bool sameFile(const char* first, const char* second) = 0;
  // Gives `path` the permission bits of `model` and, where the host allows
  // it (the applier runs with the right to), its owner and group. Only
  // with `privileges`, and only from a model that is a regular file itself,
  // come its owner and set-ID bits; a model that is a link gives at most
  // the permission bits of the file it leads to. SomeLost when set-ID bits
  // could not go with the owner; Refused when nothing could be given. Hosts
  // without such things succeed at once.
  virtual AttributeCopy copyFileMode(const char* model, const char* path, bool privileges) = 0;
  // Gives `path` the extended attributes of `model` (the file a link
  // leads to): its access control list, security label, capabilities (only
  // with `privileges`, from a model that is no link, and where copyFileMode
  // could copy the owner too) and user attributes, and none it lacks of
  // those that grant access. Refused when the access list or the label cannot be given,
  // which would leave the file open to others or closed to its users;
  // SomeLost when another attribute could not be. Called after
  // copyFileMode. Hosts without such things copy nothing and succeed.
  virtual AttributeCopy copyExtendedAttributes(const char*, const char*, bool /*privileges*/) {
    return AttributeCopy::Copied;
  }
  // Opens an existing regular file for reading like openReadOnly, but
  // never through a link at its own name: for a change made through the
  // handle (its time stamp), which must land on the file at that name.
  virtual int openOwnName(const char* path) { return openReadOnly(path); }
  // True when `path` names a link or a file with more than one name: in a
  // temporary folder that another run left, no file this program made.
  virtual bool foreignName(const char*) { return false; }
  // Notes what `path` (record `recordIndex`'s target) is now, links not
  // followed: which file, or that there is none.
  virtual void noteTarget(uint32_t, const char*) {}
  // True when `path` is still what noteTarget found for the record (the
  // same file, unchanged since, or still none). Hosts that cannot tell
  // say true.
  virtual bool targetUnchanged(uint32_t, const char*) { return true; }
  // Where the run has the right to change any file (root): true when
  // `path`, or a directory on the way to it, could be changed by another
  // user (it is theirs, or open to their writes), so that what the run does
  // there another could redirect elsewhere. `directory` receives the first
  // such directory (in DOS form, cut to `capacity`). A path that does not
  // exist yet is judged by the directories it would be made in. False on
  // hosts without users.
  virtual bool writableByOthers(const char*, char* /*directory*/, size_t /*capacity*/) {
    return false;
  }
  // Adds the execute bits `bits` (the host's mode & 0111) to `path`, as far
  // as the host's file-creation mask lets them through.
  virtual bool addExecuteBits(const char* path, uint8_t bits) = 0;
  // Takes the exclusive lock of a directory, so that two runs never work on
  // one directory at once; nothing is written into it. Returns a lock
  // handle (>= 0); kLockBusy when another process holds it and `wait` is
  // false; -1 when the directory cannot be locked at all. With `wait` it
  // waits for the other process, and gives up with -1 as soon as an
  // interrupt is pending (see pendingInterrupt). The lock ends with the
  // process at the latest.
  // kLockRefused when another user changed the directory while it was
  // being locked (a level of its path turned into a link), or could (the
  // directory is a link that stands where others may write, or, for a run
  // as root, a level is another user's): the run must not work on it.
  static constexpr int kLockBusy = -2;
  static constexpr int kLockRefused = -3;
  virtual int lockDirectory(const char* path, bool wait) = 0;
  virtual void unlockDirectory(int lock) = 0;

  // Inflates the raw deflate stream that lies in `source`'s bytes [start,
  // start + length) (it may end before them) into `output`, an open, empty
  // file, in one call, where the host can do that faster than the
  // applier's buffered loop. The result must come to exactly `outputLength`
  // bytes; a stream that does not end, or ends at another length, is
  // Corrupt. Inflated: `output` holds the bytes, its position at their end,
  // and `crc` their raw CRC-32 register (from 0xFFFFFFFF, not inverted).
  // NoRoom: the disk cannot take them. Unsupported leaves `output` empty
  // and untouched, and the caller inflates it the buffered way. `plan` may
  // help, and the result must not depend on it.
  virtual WholeInflate inflateWhole(int /*source*/, int64_t /*start*/, uint32_t /*length*/,
                                    int /*output*/, uint32_t /*outputLength*/,
                                    const InflatePlan& /*plan*/, uint32_t* /*crc*/) {
    return WholeInflate::Unsupported;
  }

  // Room for the corrected view's record of what correcting each block of
  // a source changed (engine/reference_view.h), kept by the host for the
  // whole run and off the stack, which two megabytes would overrun where
  // the stack limit is small. Null where the host lends none: the view then
  // scans a block again whenever it reads it again. One view uses it at a
  // time, and each starts by emptying it.
  virtual ViewRecordArea* viewRecordArea() { return nullptr; }

  // Helper threads, where kHostScansAhead: work the engine hands off and
  // could do itself, so that a host may refuse it (one processor, no thread
  // left) and nothing changes but the time. startHelper runs
  // `work(context)` on a new thread that takes no signals, and is false
  // when none started; joinHelpers waits until every helper started has
  // returned. A helper with nothing to do calls pauseHelper, which gives
  // its processor away for a moment. scanAheadArea is the helpers' room,
  // like viewRecordArea's, or null.
  virtual bool startHelper(void (*work)(void* context), void* context) {
    (void)work;
    (void)context;
    return false;
  }
  virtual void joinHelpers() {}
  virtual void pauseHelper() {}
  virtual ScanAheadArea* scanAheadArea() { return nullptr; }
  // Reads `count` bytes at `position` of an open file without moving its
  // position and without its cache, so that a helper may read a file the
  // main thread is using; true when all of them came.
  virtual bool readAt(int handle, int64_t position, void* buffer, uint32_t count) {
    (void)handle;
    (void)position;
    (void)buffer;
    (void)count;
    return false;
  }

  // The decoder of payload codec `codec` (kPayloadCodecLzma), or null when
  // the host has none: a patch packed with it is then refused.
  virtual PayloadDecoder* payloadDecoder(uint8_t /*codec*/) { return nullptr; }

  // The length of the program image whose first bytes are `head`, as the
  // host's executable format tells it, or 0 when it cannot be told. A
  // payload always lies behind the image, never inside it.
  virtual uint32_t programImageLength(const uint8_t* head, uint32_t count) {
    (void)head;
    (void)count;
    return 0;
  }
  // Where the payload ends in a program file of `fileSize` bytes whose first
  // bytes are `head`: the file's end, or, where the host's programs carry a
  // signature appended behind everything, where that begins. 0 when the
  // file cannot hold a payload.
  virtual uint32_t payloadEnd(const uint8_t* head, uint32_t count, uint32_t fileSize) {
    (void)head;
    (void)count;
    return fileSize;
  }

  // --- Environment. ---

  // The value of an environment variable, or "" when it is unset.
  virtual const char* environment(const char* name) = 0;
  // The host's own directory for temporary files, as a DOS path.
  virtual const char* hostTempDirectory() = 0;

  // --- Standard output. ---

  virtual void writeOutput(OutputRoute route, const char* bytes, size_t count,
                           TextCharset charset) = 0;
  // A line break on the given route.
  virtual void writeLineBreak(OutputRoute route) = 0;
  // Writes out whatever the Shared route still holds. The console calls it
  // before it reads the keyboard (the question, the key wait), so that a
  // prompt is visible before the program waits; a host that holds nothing
  // back does nothing here.
  virtual void flushOutput() = 0;

  // --- BIOS keyboard and timer. ---

  // True when a keystroke is waiting to be read.
  virtual bool keyWaiting() = 0;
  // Waits for a keystroke and returns its character code. With no keyboard
  // left (end of input) it returns a carriage return at once.
  virtual uint8_t readKey() = 0;
  // True once no key can ever come: standard input has reached its end and
  // every key read before it has been taken. A BIOS keyboard never ends.
  virtual bool inputEnded() = 0;
  // Pauses for one to two timer ticks of 1/18.2 s.
  virtual void pauseTick() = 0;

  // --- Process. ---

  // The signal (SIGINT, SIGTERM or SIGHUP) that asked the run to end, or 0.
  // A signal only ever sets this; the run looks at it at safe points and
  // ends itself there, and never while files are being moved into place.
  virtual int pendingInterrupt() = 0;

  // Flushes standard output, restores the terminal and ends the process with
  // the low byte of the status. `lineOpen` tells that the console writer's
  // last line has no line end yet: on a terminal the layer ends that line, so
  // that the shell's prompt does not stick to the last message; redirected
  // output is left exactly as it was written.
  [[noreturn]] virtual void exitProcess(int status, bool lineOpen) = 0;
};

}  // namespace ql
