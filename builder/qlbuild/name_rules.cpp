/*
 * Decides from names and sizes alone whether scanned trees can become a patch for a target system.
 * validateTreeNames merges the names of the trees into one sorted set, puts each through the
 * character, Windows and DOS path checks, and then compares its folded form with those before it.
 * A refusal leaves as a BuildError at the first bad name, while a warning goes to the callback and
 * the loop goes on. certainRecordCount walks a merged set of the same kind, but counts instead of
 * refusing.
 */
#include "qlbuild/name_rules.h"

#include <cctype>
#include <cstdio>
#include <map>
#include <set>

#include "common/run_journal_format.h"
#include "qlbuild/build_error.h"
#include "qlbuild/shown_name.h"
#include "common/windows_names.h"
#include "shell/dos_name.h"

namespace ql::qlbuild {

namespace {

// The byte must come in unsigned: as a signed char, bytes from 128 up would be negative and count
// as below 32.
bool isControlCharacter(unsigned char c) { return c < 32 || c == 127; }

// DOS and Windows compare names without regard to case.
std::string folded(const std::string& name) {
  std::string upper = name;
  for (char& c : upper) c = foldedCase(c);
  return upper;
}

const char* systemName(TargetSystem target) { return target == TargetSystem::Dos ? "DOS" : "Windows"; }

// The DOS applier run in the package's directory stages a file as
// ".\PATCH0.TMP\NAME" and backs it up as ".\BACKUP\NAME"; the longer of the
// two must fit the DOS limit.
void refuseLongDosPath(const std::string& name, const std::string& backupFolder) {
  const std::string tempFolder = std::string(kTempFolderPrefix) + "0" + kTempFolderSuffix;
  const std::string folder = backupFolder.size() > tempFolder.size() ? backupFolder : tempFolder;
  const std::string path = ".\\" + folder + "\\" + name;
  // With PATCH0.TMP (10 characters) against BACKUP (6), the part before the name is 13 characters,
  // so at a limit of 127 a name of 114 passes and one of 115 is refused.
  if (path.size() > kDosPathLimit) {
    throw BuildError(quotedName(name) + " is too long for DOS: its path " + quotedName(path) + " has " +
                     std::to_string(path.size()) + " characters, DOS takes at most " +
                     std::to_string(kDosPathLimit));
  }
}

// What is wrong with a component that Windows cannot hold.
const char* windowsFault(const std::string& component) {
  if (windows_names::isDeviceName(component.data(), component.size())) return "is a device name on Windows";
  if (!component.empty() && (component.back() == '.' || component.back() == ' ')) {
    return "ends in a dot or a space, which Windows drops";
  }
  // Reached by elimination, so the text is right only for a component that was already refused.
  return "holds one of < > : \" | ? *, which Windows does not take in a name";
}

// Win32 would take such a name for a device, cut it, or read it as a
// pattern: the applier could neither make the file nor find it.
void refuseNonWindowsName(const std::string& name, const char* what) {
  // The result is the component's offset plus one, which leaves 0 for a name without fault. In
  // a\nul\b a result of 3 takes the text from offset 2 up to the backslash at 5, which is nul.
  const size_t refused = refusedWindowsComponent(name.data(), name.size());
  if (refused == 0) return;
  const size_t end = name.find('\\', refused - 1);
  const std::string component = name.substr(refused - 1, end == std::string::npos ? end : end - (refused - 1));
  throw BuildError(std::string(what) + " " + quotedName(name) + " cannot be held by Windows: " +
                   (component == name ? "it" : quotedName(component)) + " " + windowsFault(component));
}

}  // namespace

void refuseControlCharacters(const std::string& name, const char* what) {
  for (unsigned char c : name) {
    if (isControlCharacter(c)) {
      throw BuildError(std::string(what) + " " + quotedName(name) +
                       " holds a control character: the applier prints names as they are");
    }
  }
}

void refuseNamesTargetCannotHold(const std::string& name, const char* what, TargetSystem target) {
  refuseControlCharacters(name, what);
  if (target == TargetSystem::Windows) refuseNonWindowsName(name, what);
}

void validateTreeNames(const std::vector<const ScannedTree*>& trees, const std::string& backupFolder,
                       TargetSystem target, const std::function<void(const std::string&)>& warn) {
  std::set<std::string> names;
  for (const ScannedTree* tree : trees) {
    for (const auto& [name, file] : *tree) names.insert(name);
  }
  std::map<std::string, std::string> seen;
  for (const std::string& name : names) {
    refuseNamesTargetCannotHold(name, "name", target);
    if (target == TargetSystem::Dos) {
      refuseLongDosPath(name, backupFolder);
      if (!isDosName(name)) warn(quotedName(name) + " breaks the DOS 8.3 rule: this patch cannot be applied on DOS");
    }
    // The set holds each spelling once, so a failed insertion means two different names that fold
    // alike, and the iterator points at the earlier one. README sorts before ReadMe, so the second
    // is the one that fails here.
    const auto [it, inserted] = seen.emplace(folded(name), name);
    if (inserted) continue;
    if (target == TargetSystem::Posix) {
      warn(quotedName(it->second) + " and " + quotedName(name) + " are one file on DOS");
    } else {
      throw BuildError(quotedName(it->second) + " and " + quotedName(name) + " differ only in case: they are one file on " +
                       systemName(target));
    }
  }
}

size_t certainRecordCount(const std::vector<ScannedTree>& oldTrees, const ScannedTree& newTree) {
  std::set<std::string> names;
  for (const auto& [name, file] : newTree) names.insert(name);
  for (const ScannedTree& tree : oldTrees) {
    for (const auto& [name, file] : tree) names.insert(name);
  }
  size_t count = 0;
  for (const std::string& name : names) {
    const auto fresh = newTree.find(name);
    // A name gone from the new tree needs a record, and without old trees so does every name.
    bool certain = fresh == newTree.end() || oldTrees.empty();
    for (const ScannedTree& tree : oldTrees) {
      // This also guards the line below: fresh may be dereferenced only for a name the new tree
      // has, and for others certain is already true here.
      if (certain) break;
      const auto old = tree.find(name);
      // A file of 100 bytes in the new tree and 90 in one old tree counts; with 100 in all of them
      // it does not.
      certain = old == tree.end() || old->second.size != fresh->second.size;
    }
    if (certain) ++count;
  }
  return count;
}

}  // namespace ql::qlbuild
