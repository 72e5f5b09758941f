// Holds a file open the way a running program often does, for reading
// without delete sharing, so that nobody can move or delete it, until told
// to let go:
//
//   ql_hold_file FILE READY RELEASE
//
// It opens FILE, then creates the file READY, and closes FILE as soon as
// RELEASE exists (or after a minute). Exit status 0, or 1 when FILE does not
// open.
#include <windows.h>

namespace {

bool exists(const wchar_t* path) { return GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES; }

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 4) return 2;
  HANDLE held = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (held == INVALID_HANDLE_VALUE) return 1;
  HANDLE ready = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (ready != INVALID_HANDLE_VALUE) CloseHandle(ready);
  for (int waited = 0; waited < 60000 && !exists(argv[3]); waited += 20) Sleep(20);
  CloseHandle(held);
  return 0;
}
