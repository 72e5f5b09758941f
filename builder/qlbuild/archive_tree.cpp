// Release archives read with libarchive as the trees they unpack to.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>

#include "qlbuild/archive_library.h"
#include "qlbuild/build_error.h"
#include "qlbuild/dos_time.h"
#include "qlbuild/input_tree.h"
#include "qlbuild/name_rules.h"
#include "qlbuild/shown_name.h"

namespace ql::qlbuild {

namespace fs = std::filesystem;

namespace {

enum class MemberKind { File, Directory, Link, Special };

// One member as extraction would leave it. Files' contents lie in the spool.
struct Member {
  MemberKind kind = MemberKind::File;
  fs::path content;
  uint64_t size = 0;
  time_t mtime = 0;
  uint8_t executeBits = 0;
};

// By name with "/" separators, no "." or empty components. A later member
// of the same name replaces an earlier one, as it does on extraction.
using Members = std::map<std::string, Member>;

// Frees the reader whatever way the reading ends.
struct Reader {
  archive* handle = archiveLibrary().archive_read_new();
  Reader() {
    archiveLibrary().archive_read_support_filter_all(handle);
    archiveLibrary().archive_read_support_format_all(handle);
  }
  ~Reader() { archiveLibrary().archive_read_free(handle); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
};

std::string failure(archive* handle) {
  const char* text = archiveLibrary().archive_error_string(handle);
  return text != nullptr ? text : "unreadable archive";
}

// An archive's names may be absolute, climb with "..", or carry a drive
// prefix; extracting such a member would write outside the tree, so the
// archive is refused. "./" and repeated "/" are what tar writes for the
// same name and mean nothing.
std::string normalName(const std::string& raw, const fs::path& archive) {
  const auto refuse = [&](const char* why) {
    throw BuildError("unsafe name " + quotedName(raw) + " in " + archive.string() + ": " + why);
  };
  if (!raw.empty() && (raw[0] == '/' || raw[0] == '\\')) refuse("absolute");
  if (raw.size() >= 2 && raw[1] == ':' && std::isalpha(static_cast<unsigned char>(raw[0]))) {
    refuse("drive letter");
  }
  std::string name;
  size_t start = 0;
  while (start <= raw.size()) {
    size_t end = raw.find('/', start);
    if (end == std::string::npos) end = raw.size();
    const std::string part = raw.substr(start, end - start);
    if (part == "..") refuse("\"..\" leaves the tree");
    if (!part.empty() && part != ".") name += (name.empty() ? "" : "/") + part;
    start = end + 1;
  }
  return name;
}

// The member's name as libarchive gives it, UTF-8 where it can.
std::string entryName(archive_entry* entry) {
  const char* utf8 = archiveLibrary().archive_entry_pathname_utf8(entry);
  const char* name = utf8 != nullptr ? utf8 : archiveLibrary().archive_entry_pathname(entry);
  return name != nullptr ? name : "";
}

// What the members of one archive may come to together: no more than a
// patch can hold. An archive says its members' sizes before their data, so
// one that declares more (a small archive can declare terabytes) is
// refused before anything is spooled; what is spooled counts as well, for
// members whose size is not declared or is declared wrong.
struct SpoolBudget {
  uint64_t declared = 0;
  uint64_t spooled = 0;
};

BuildError tooLargeForAPatch(const fs::path& archive, uint64_t bytes) {
  return BuildError(archive.string() + " holds files of " + std::to_string(bytes) +
                    " bytes or more together, more than a patch can hold (" + std::to_string(kMaxFileLength) +
                    " bytes)");
}

// Refuses a member whose declared size passes what one file or the
// archive's files together may be, before its data is read.
void checkDeclaredSize(archive_entry* entry, const fs::path& archive, const std::string& what, SpoolBudget& budget) {
  if (!archiveLibrary().archive_entry_size_is_set(entry)) return;
  const uint64_t size = static_cast<uint64_t>(std::max<la_int64_t>(archiveLibrary().archive_entry_size(entry), 0));
  if (size > kMaxFileSize) throw BuildError(what + " is 2 GiB or larger, more than a patch can hold");
  budget.declared += size;
  if (budget.declared > kMaxFileLength) throw tooLargeForAPatch(archive, budget.declared);
}

// Copies the current member's data into `to`, holes of a sparse member
// as zeros; returns its length.
uint64_t spoolData(archive* handle, const fs::path& to, const fs::path& archive, const std::string& what,
                   SpoolBudget& budget) {
  FILE* out = std::fopen(to.c_str(), "wb");
  if (out == nullptr) throw BuildError("cannot write " + to.string(), kExitWriteFailed);
  char buffer[1 << 16];
  uint64_t total = 0;
  la_ssize_t got = 0;
  bool written = true;
  while ((got = archiveLibrary().archive_read_data(handle, buffer, sizeof buffer)) > 0) {
    written = written && std::fwrite(buffer, 1, static_cast<size_t>(got), out) == static_cast<size_t>(got);
    total += static_cast<uint64_t>(got);
    if (total > kMaxFileSize || budget.spooled + total > kMaxFileLength) break;
  }
  written = std::fclose(out) == 0 && written;
  if (got < 0) throw BuildError("cannot read " + what + ": " + failure(handle));
  if (!written) throw BuildError("cannot write " + to.string(), kExitWriteFailed);
  if (total > kMaxFileSize) throw BuildError(what + " is 2 GiB or larger, more than a patch can hold");
  budget.spooled += total;
  if (budget.spooled > kMaxFileLength) throw tooLargeForAPatch(archive, budget.spooled);
  return total;
}

// One header's member, or none for the archive's own top (".").
void takeMember(archive* handle, archive_entry* entry, const fs::path& archive, ArchiveSpool& spool,
                Members& members, SpoolBudget& budget) {
  const std::string name = normalName(entryName(entry), archive);
  if (name.empty()) return;
  const std::string what = archive.string() + ": " + shownName(name);
  if (const char* link = archiveLibrary().archive_entry_hardlink(entry); link != nullptr) {
    const auto target = members.find(normalName(link, archive));
    if (target == members.end() || target->second.kind != MemberKind::File) {
      throw BuildError(what + " is a hard link to " + quotedName(link) + ", which the archive holds no file of before it");
    }
    members[name] = target->second;
    return;
  }
  Member member;
  member.mtime = archiveLibrary().archive_entry_mtime(entry);
  switch (archiveLibrary().archive_entry_filetype(entry)) {
    case AE_IFREG:
      checkDeclaredSize(entry, archive, what, budget);
      member.content = spool.nextFile();
      member.size = spoolData(handle, member.content, archive, what, budget);
      member.executeBits = static_cast<uint8_t>(archiveLibrary().archive_entry_perm(entry) & 0111);
      break;
    case AE_IFDIR:
      member.kind = MemberKind::Directory;
      break;
    case AE_IFLNK:
      member.kind = MemberKind::Link;
      break;
    default:
      member.kind = MemberKind::Special;
      break;
  }
  members[name] = member;
}

// Every member of an open archive, up to its end.
void readMembers(archive* handle, const fs::path& archive, ArchiveSpool& spool, Members& members,
                 SpoolBudget& budget) {
  archive_entry* entry = nullptr;
  int status = ARCHIVE_OK;
  while ((status = archiveLibrary().archive_read_next_header(handle, &entry)) == ARCHIVE_OK || status == ARCHIVE_WARN) {
    takeMember(handle, entry, archive, spool, members, budget);
  }
  if (status != ARCHIVE_EOF) throw BuildError("cannot read " + archive.string() + ": " + failure(handle));
}

// libarchive reads the data member of a Debian package as an archive of
// its own, straight out of the outer one.
struct NestedSource {
  archive* outer = nullptr;
  char buffer[1 << 16];
};

la_ssize_t readNested(archive*, void* data, const void** block) {
  auto* source = static_cast<NestedSource*>(data);
  *block = source->buffer;
  return archiveLibrary().archive_read_data(source->outer, source->buffer, sizeof source->buffer);
}

// A Debian package is an ar archive that starts with "debian-binary"; its
// tree is the "data.tar*" member.
void readDebianData(archive* outer, archive_entry* first, const fs::path& archive, ArchiveSpool& spool,
                    Members& members, SpoolBudget& budget) {
  if (entryName(first) != "debian-binary") {
    throw BuildError(archive.string() + " is an ar archive, but not a Debian package");
  }
  archive_entry* entry = nullptr;
  while (archiveLibrary().archive_read_next_header(outer, &entry) == ARCHIVE_OK) {
    if (entryName(entry).rfind("data.tar", 0) != 0) continue;
    Reader inner;
    NestedSource source;
    source.outer = outer;
    if (archiveLibrary().archive_read_open(inner.handle, &source, nullptr, readNested, nullptr) != ARCHIVE_OK) {
      throw BuildError("cannot read the data of " + archive.string() + ": " + failure(inner.handle));
    }
    readMembers(inner.handle, archive, spool, members, budget);
    return;
  }
  throw BuildError(archive.string() + " holds no data member (data.tar)");
}

void readArchive(const fs::path& archive, ArchiveSpool& spool, Members& members) {
  Reader reader;
  if (archiveLibrary().archive_read_open_filename(reader.handle, archive.c_str(), 1 << 16) != ARCHIVE_OK) {
    throw BuildError("cannot read " + archive.string() + " as an archive: " + failure(reader.handle));
  }
  archive_entry* first = nullptr;
  const int status = archiveLibrary().archive_read_next_header(reader.handle, &first);
  if (status == ARCHIVE_EOF) return;
  if (status != ARCHIVE_OK && status != ARCHIVE_WARN) {
    throw BuildError("cannot read " + archive.string() + " as an archive: " + failure(reader.handle));
  }
  SpoolBudget budget;
  if ((archiveLibrary().archive_format(reader.handle) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_AR) {
    readDebianData(reader.handle, first, archive, spool, members, budget);
    return;
  }
  takeMember(reader.handle, first, archive, spool, members, budget);
  readMembers(reader.handle, archive, spool, members, budget);
}

// The tree inside the archive: below `prefix`, or below the one top
// directory that holds every member, or the whole archive.
Members chooseTree(const Members& all, const std::optional<std::string>& prefix, const fs::path& archive,
                   std::string& description) {
  std::string top;
  if (prefix) {
    top = normalName(*prefix, archive);
  } else {
    for (const auto& [name, member] : all) {
      const std::string first = name.substr(0, name.find('/'));
      const bool directory = name != first || member.kind == MemberKind::Directory;
      if (!directory || (!top.empty() && first != top)) {
        top.clear();
        break;
      }
      top = first;
    }
  }
  description = "archive";
  if (top.empty()) return all;
  Members chosen;
  for (const auto& [name, member] : all) {
    if (name.size() > top.size() && name.compare(0, top.size(), top) == 0 && name[top.size()] == '/') {
      chosen[name.substr(top.size() + 1)] = member;
    }
  }
  if (prefix && chosen.empty()) throw BuildError(archive.string() + " holds nothing in " + quotedName(*prefix));
  description += prefix ? ", the tree in \"" + top + "\"" : ", top directory \"" + top + "\" stripped";
  return chosen;
}

// A member below a symbolic link would be extracted through the link,
// wherever it points; no patch is made from such an archive.
void refuseMembersBelowLinks(const Members& members, const fs::path& archive) {
  for (const auto& [name, member] : members) {
    for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
      const auto parent = members.find(name.substr(0, slash));
      if (parent != members.end() && parent->second.kind != MemberKind::Directory) {
        throw BuildError("unsafe name " + quotedName(name) + " in " + archive.string() +
                         ": below the symbolic link or file " + quotedName(parent->first));
      }
    }
  }
}

// The model of the directory scan: files by record name, the directories
// (also those only implied by a member's name) and the links.
InputTree modelOf(const Members& members, const fs::path& archive, std::vector<std::string>& warnings) {
  InputTree tree;
  for (const auto& [name, member] : members) {
    const fs::path relative(name);
    for (fs::path parent = relative.parent_path(); !parent.empty(); parent = parent.parent_path()) {
      tree.shape.directories.insert(recordName(parent));
    }
    const std::string record = recordName(relative);
    switch (member.kind) {
      case MemberKind::File:
        tree.files[record] = ScannedFile{member.content, member.size, dosTimeStamp(member.mtime), member.executeBits};
        break;
      case MemberKind::Directory:
        tree.shape.directories.insert(record);
        break;
      case MemberKind::Link:
        tree.shape.links.insert(record);
        warnings.push_back("skipping symbolic link " + archive.string() + ": " + shownName(name));
        break;
      case MemberKind::Special:
        warnings.push_back("skipping special file " + archive.string() + ": " + shownName(name));
        break;
    }
  }
  return tree;
}

}  // namespace

InputTree readArchiveTree(const fs::path& archive, const std::optional<std::string>& prefix, ArchiveSpool& spool,
                          std::vector<std::string>& warnings) {
  Members all;
  readArchive(archive, spool, all);
  std::string description;
  const Members chosen = chooseTree(all, prefix, archive, description);
  refuseMembersBelowLinks(chosen, archive);
  InputTree tree = modelOf(chosen, archive, warnings);
  tree.description = description;
  return tree;
}

}  // namespace ql::qlbuild
