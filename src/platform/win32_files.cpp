// The Win32 layer's files and directories: the handle table, reads and
// writes, names, attributes and the directory locks.
#include <cstring>

#include "common/pe_image.h"
#include "common/windows_names.h"
#include "platform/win32_layer.h"

namespace ql {

using win32::toHandle;
using win32::withWidePath;
using win32::withWidePaths;

namespace {

// True when the name itself is a reparse point. Wine shows a host's
// symbolic link to a directory this way, and only this way: a handle
// opened on it reports the directory it leads to.
bool isReparsePoint(const wchar_t* path) {
  const DWORD attributes = GetFileAttributesW(path);
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace

// The lowest free entry of the handle table, or -1 when all are taken.
int Win32Platform::freeSlot() const {
  for (int slot = 0; slot < kMaxHandles; ++slot) {
    if (handles_[slot] == nullptr) return slot;
  }
  return -1;
}

// The Win32 handle behind one of the program's handles, or nullptr.
void* Win32Platform::fileOf(int handle) const {
  return handle >= 0 && handle < kMaxHandles ? handles_[handle] : nullptr;
}

int Win32Platform::openReadOnly(const char* path) {
  const int slot = freeSlot();
  if (slot < 0) return -1;
  HANDLE file = INVALID_HANDLE_VALUE;
  withWidePath(path, [&](const wchar_t* wide) {
    // Sharing everything keeps the run from standing in another program's
    // way, as a POSIX open does; directories do not open without
    // FILE_FLAG_BACKUP_SEMANTICS. A reparse point (a junction or a link)
    // is opened itself, not what it leads to, and then refused: what the
    // run reads is the file at the name, never one elsewhere.
    if (isReparsePoint(wide)) return false;
    file = CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    return file != INVALID_HANDLE_VALUE;
  });
  if (file == INVALID_HANDLE_VALUE) return -1;
  BY_HANDLE_FILE_INFORMATION information;
  if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &information) ||
      (information.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    CloseHandle(file);
    return -1;
  }
  handles_[slot] = file;
  return slot;
}

int Win32Platform::createExclusive(const char* path) {
  const int slot = freeSlot();
  if (slot < 0) return -1;
  HANDLE file = INVALID_HANDLE_VALUE;
  withWidePath(path, [&](const wchar_t* wide) {
    // CREATE_NEW refuses every existing name, a reparse point too.
    file = CreateFileW(wide, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    return file != INVALID_HANDLE_VALUE;
  });
  if (file == INVALID_HANDLE_VALUE) return -1;
  handles_[slot] = file;
  return slot;
}

int32_t Win32Platform::readBytes(int handle, void* buffer, uint32_t count) {
  HANDLE file = fileOf(handle);
  if (file == nullptr) return -1;
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < count) {
    DWORD moved = 0;
    if (!ReadFile(file, bytes + done, count - done, &moved, nullptr)) {
      return done > 0 ? static_cast<int32_t>(done) : -1;
    }
    if (moved == 0) break;  // end of file
    done += moved;
  }
  return static_cast<int32_t>(done);
}

int32_t Win32Platform::writeBytes(int handle, const void* buffer, uint32_t count) {
  HANDLE file = fileOf(handle);
  if (file == nullptr) return -1;
  const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
  uint32_t done = 0;
  while (done < count) {
    DWORD moved = 0;
    if (!WriteFile(file, bytes + done, count - done, &moved, nullptr) ||
        moved == 0) {
      return done > 0 ? static_cast<int32_t>(done) : -1;
    }
    done += moved;
  }
  return static_cast<int32_t>(done);
}

bool Win32Platform::seekTo(int handle, int64_t position) {
  HANDLE file = fileOf(handle);
  if (file == nullptr || position < 0) return false;
  LARGE_INTEGER distance;
  distance.QuadPart = position;
  return SetFilePointerEx(file, distance, nullptr, FILE_BEGIN) != 0;
}

int64_t Win32Platform::fileSize(int handle) {
  HANDLE file = fileOf(handle);
  if (file == nullptr) return -1;
  LARGE_INTEGER size;
  return GetFileSizeEx(file, &size) ? size.QuadPart : -1;
}

int64_t Win32Platform::filePosition(int handle) {
  HANDLE file = fileOf(handle);
  if (file == nullptr) return -1;
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  LARGE_INTEGER position;
  return SetFilePointerEx(file, zero, &position, FILE_CURRENT)
             ? position.QuadPart
             : -1;
}

bool Win32Platform::closeHandle(int handle) {
  HANDLE file = fileOf(handle);
  if (file == nullptr) return false;
  const bool closed = CloseHandle(file) != 0;
  handles_[handle] = nullptr;
  return closed;
}

bool Win32Platform::setFileTime(int handle, uint32_t dosDateTime) {
  HANDLE file = fileOf(handle);
  if (file == nullptr) return false;
  FILETIME local;
  FILETIME universal;
  if (!DosDateTimeToFileTime(static_cast<WORD>(dosDateTime >> 16),
                             static_cast<WORD>(dosDateTime & 0xFFFF), &local) ||
      !LocalFileTimeToFileTime(&local, &universal)) {
    return false;
  }
  return SetFileTime(file, nullptr, nullptr, &universal) != 0;
}

bool Win32Platform::syncHandle(int handle) {
  HANDLE file = fileOf(handle);
  if (file == nullptr) return false;
  return FlushFileBuffers(file) != 0;
}

// NTFS journals its directory entries, and Win32 offers no flush of a
// directory to a program without administrator rights; a rename is as
// durable as the file system makes it.
bool Win32Platform::syncDirectory(const char* path) {
  return withWidePath(path, [](const wchar_t* wide) {
    const DWORD attributes = GetFileAttributesW(wide);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
  });
}

bool Win32Platform::deleteFile(const char* path) {
  return withWidePath(path, [](const wchar_t* wide) { return DeleteFileW(wide) != 0; });
}

bool Win32Platform::renameFile(const char* from, const char* to) {
  // Without MOVEFILE_REPLACE_EXISTING an existing name is refused, and
  // without MOVEFILE_COPY_ALLOWED the move stays on its volume. A file held
  // open by another program without delete sharing cannot be moved.
  return withWidePaths(from, to, [](const wchar_t* wideFrom, const wchar_t* wideTo) {
    return MoveFileExW(wideFrom, wideTo, 0) != 0;
  });
}

namespace {

// True when nothing keeps the file at `path` from being replaced by a move:
// it is no directory, not read-only (MoveFileExW refuses to replace such a
// file), and no other program holds it open without delete sharing.
bool replaceableInPlace(const wchar_t* path) {
  const DWORD attributes = GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES ||
      (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_READONLY)) != 0) {
    return false;
  }
  HANDLE file = CreateFileW(path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

}  // namespace

// A file another program holds open, or a read-only one, gets no link: the
// replace that follows would fail, while the two renames tell such a file
// with the message of a move that is refused.
bool Win32Platform::linkFile(const char* existing, const char* newName) {
  return withWidePaths(existing, newName, [](const wchar_t* wideExisting, const wchar_t* wideNew) {
    return replaceableInPlace(wideExisting) && CreateHardLinkW(wideNew, wideExisting, nullptr) != 0;
  });
}

// Only a file is moved, and only over a file: MoveFileExW would also move a
// directory. MOVEFILE_WRITE_THROUGH returns once the move is on the disk.
bool Win32Platform::replaceFile(const char* from, const char* to) {
  return withWidePaths(from, to, [](const wchar_t* wideFrom, const wchar_t* wideTo) {
    const DWORD fromAttributes = GetFileAttributesW(wideFrom);
    const DWORD toAttributes = GetFileAttributesW(wideTo);
    if (fromAttributes == INVALID_FILE_ATTRIBUTES || (fromAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        (toAttributes != INVALID_FILE_ATTRIBUTES && (toAttributes & FILE_ATTRIBUTE_DIRECTORY))) {
      return false;
    }
    return MoveFileExW(wideFrom, wideTo, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
  });
}

bool Win32Platform::getAttributes(const char* path, uint8_t* attributes) {
  return withWidePath(path, [&](const wchar_t* wide) {
    const DWORD found = GetFileAttributesW(wide);
    if (found == INVALID_FILE_ATTRIBUTES) return false;
    // The low bits are the DOS attributes themselves.
    *attributes = static_cast<uint8_t>(found & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                                FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_DIRECTORY |
                                                FILE_ATTRIBUTE_ARCHIVE));
    return true;
  });
}

bool Win32Platform::setAttributes(const char* path, uint8_t attributes) {
  return withWidePath(path, [&](const wchar_t* wide) {
    const DWORD found = GetFileAttributesW(wide);
    // A link has no attributes of its own worth changing: they would be the
    // target's, which may lie outside the package.
    if (found == INVALID_FILE_ATTRIBUTES || (found & FILE_ATTRIBUTE_REPARSE_POINT)) return false;
    DWORD wanted = attributes & (FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                 FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE);
    if (wanted == 0) wanted = FILE_ATTRIBUTE_NORMAL;
    return SetFileAttributesW(wide, wanted) != 0;
  });
}

DirectoryMade Win32Platform::makeDirectory(const char* path) {
  DWORD error = ERROR_SUCCESS;
  const bool made = withWidePath(path, [&](const wchar_t* wide) {
    if (CreateDirectoryW(wide, nullptr) != 0) return true;
    error = GetLastError();
    return false;
  });
  if (made) return DirectoryMade::Made;
  return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL ? DirectoryMade::NoRoom
                                                                     : DirectoryMade::Refused;
}

bool Win32Platform::removeDirectory(const char* path) {
  return withWidePath(path, [](const wchar_t* wide) { return RemoveDirectoryW(wide) != 0; });
}

namespace {

// What Windows knows of the file at a name, without following a link; false
// when nothing can be opened there.
bool identityOf(const wchar_t* path, BY_HANDLE_FILE_INFORMATION* information) {
  HANDLE file = CreateFileW(path, FILE_READ_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                            nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool known = GetFileInformationByHandle(file, information) != 0;
  CloseHandle(file);
  return known;
}

// Appends the eight hex digits of `value`.
wchar_t* appendHex(wchar_t* out, DWORD value) {
  for (int shift = 28; shift >= 0; shift -= 4) {
    *out++ = L"0123456789abcdef"[(value >> shift) & 0xF];
  }
  *out = L'\0';
  return out;
}

// The name of a directory's lock: the same for every spelling of its path.
bool lockNameOf(const char* dosPath, wchar_t* name, const wchar_t* space) {
  BY_HANDLE_FILE_INFORMATION information;
  const bool known = withWidePath(dosPath, [&](const wchar_t* wide) {
    return identityOf(wide, &information) &&
           (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  });
  if (!known) return false;
  wchar_t* end = name;
  for (const wchar_t* c = space; *c != L'\0'; ++c) *end++ = *c;
  for (const wchar_t* c = L"quillon-lock-"; *c != L'\0'; ++c) *end++ = *c;
  end = appendHex(end, information.dwVolumeSerialNumber);
  end = appendHex(end, information.nFileIndexHigh);
  appendHex(end, information.nFileIndexLow);
  return true;
}

}  // namespace

bool Win32Platform::holdsName(const char* name) {
  return refusedWindowsComponent(name, std::strlen(name)) == 0;
}

bool Win32Platform::nameTaken(const char* path) {
  return withWidePath(path, [](const wchar_t* wide) {
    // The attributes of a link are its own: a dangling one counts too.
    return GetFileAttributesW(wide) != INVALID_FILE_ATTRIBUTES;
  });
}

bool Win32Platform::isRealDirectory(const char* path) {
  return withWidePath(path, [](const wchar_t* wide) {
    const DWORD attributes = GetFileAttributesW(wide);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
  });
}

// Hard links and other spellings of one path share the volume and file
// index.
bool Win32Platform::sameFile(const char* first, const char* second) {
  BY_HANDLE_FILE_INFORMATION a;
  BY_HANDLE_FILE_INFORMATION b;
  return withWidePath(first, [&](const wchar_t* wide) { return identityOf(wide, &a); }) &&
         withWidePath(second, [&](const wchar_t* wide) { return identityOf(wide, &b); }) &&
         a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

// A mutex of the Global namespace also keeps out runs in other sessions; a
// Local one serves where Global objects cannot be made. A mutex whose owner
// died is handed over abandoned, which is as good as free.
int Win32Platform::lockDirectory(const char* path, bool wait) {
  int slot = -1;
  for (int i = 0; i < kMaxLocks && slot < 0; ++i) {
    if (locks_[i] == nullptr) slot = i;
  }
  wchar_t name[96];
  if (slot < 0 || !lockNameOf(path, name, L"Global\\")) return -1;
  HANDLE mutex = CreateMutexW(nullptr, FALSE, name);
  if (mutex == nullptr && lockNameOf(path, name, L"Local\\")) {
    mutex = CreateMutexW(nullptr, FALSE, name);
  }
  if (mutex == nullptr) return -1;
  // A wait looks at the interrupt every 20 ms, so that Ctrl-C ends it.
  DWORD result = WaitForSingleObject(mutex, wait ? 20 : 0);
  while (wait && result == WAIT_TIMEOUT && pendingInterrupt() == 0) {
    result = WaitForSingleObject(mutex, 20);
  }
  if (wait && result == WAIT_TIMEOUT) result = WAIT_FAILED;
  if (result != WAIT_OBJECT_0 && result != WAIT_ABANDONED) {
    CloseHandle(mutex);
    return result == WAIT_TIMEOUT ? kLockBusy : -1;
  }
  locks_[slot] = mutex;
  return slot;
}

void Win32Platform::unlockDirectory(int lock) {
  if (lock < 0 || lock >= kMaxLocks || locks_[lock] == nullptr) return;
  ReleaseMutex(toHandle(locks_[lock]));
  CloseHandle(toHandle(locks_[lock]));
  locks_[lock] = nullptr;
}

uint32_t Win32Platform::programImageLength(const uint8_t* head, uint32_t count) {
  PeLayout layout;
  return readPeLayout(head, count, layout) ? layout.imageLength : 0;
}

uint32_t Win32Platform::payloadEnd(const uint8_t* head, uint32_t count, uint32_t fileSize) {
  PeLayout layout;
  return readPeLayout(head, count, layout) ? appendedDataEnd(layout, fileSize) : fileSize;
}

}  // namespace ql
