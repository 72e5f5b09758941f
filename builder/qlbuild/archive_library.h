// libarchive, loaded the first time an input is an archive: most builds
// read directories, and the library with what it pulls in (libxml2, ICU,
// nettle and the compressors) takes over a MiB of every run's memory and a
// millisecond of its start when it is linked.
#pragma once

#include <archive.h>
#include <archive_entry.h>

namespace ql::qlbuild {

// The calls qlbuild makes, each a pointer of the function's own type.
#define QL_ARCHIVE_CALLS(CALL)                                                                            \
  CALL(archive_entry_filetype)                                                                            \
  CALL(archive_entry_hardlink)                                                                            \
  CALL(archive_entry_mtime)                                                                               \
  CALL(archive_entry_pathname)                                                                            \
  CALL(archive_entry_pathname_utf8)                                                                       \
  CALL(archive_entry_perm)                                                                                \
  CALL(archive_entry_size)                                                                                \
  CALL(archive_entry_size_is_set)                                                                         \
  CALL(archive_error_string)                                                                              \
  CALL(archive_format)                                                                                    \
  CALL(archive_read_data)                                                                                 \
  CALL(archive_read_free)                                                                                 \
  CALL(archive_read_new)                                                                                  \
  CALL(archive_read_next_header)                                                                          \
  CALL(archive_read_open)                                                                                 \
  CALL(archive_read_open_filename)                                                                        \
  CALL(archive_read_support_filter_all)                                                                   \
  CALL(archive_read_support_format_all)

struct ArchiveLibrary {
#define QL_ARCHIVE_POINTER(name) decltype(&::name) name = nullptr;
  QL_ARCHIVE_CALLS(QL_ARCHIVE_POINTER)
#undef QL_ARCHIVE_POINTER
};

// The library's calls, loaded on the first use; a BuildError when the
// library or one of its calls cannot be found.
const ArchiveLibrary& archiveLibrary();

}  // namespace ql::qlbuild
