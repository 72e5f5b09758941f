// The locked trees, reached from held directory descriptors.
//
// Once a tree is locked, no call of the POSIX layer hands the kernel a path
// that leads into it from the working directory: a name swapped for a link
// a moment after it was looked at would take the call elsewhere. The tree
// is opened once, level by level from "/" without following a link, and
// every path below it is walked from that descriptor one directory at a
// time; the call then names only the last component, relative to the
// descriptor of the directory that holds it.
//
// Inside the run's temporary folders (PATCHn.TMP) and the backup folders,
// no link is followed at any level. Elsewhere in a tree a link to a
// directory is followed only where it stands in a directory that no other
// user can change, and only to a directory of the same kind: there nobody
// but the run's own user and root could have put it. The temporary folder
// a run makes is held by its descriptor from then on.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "platform/target_limits.h"

namespace ql {

// Where a path leads: the descriptor of the directory that holds its last
// component, and that component. A path outside every locked tree keeps
// its whole host form, relative to the working directory. Closes what the
// walk opened when it goes.
class HostName {
 public:
  HostName() = default;
  ~HostName();
  HostName(const HostName&) = delete;
  HostName& operator=(const HostName&) = delete;

  // The directory to name `leaf` in (AT_FDCWD outside the trees).
  int directory() const { return directory_; }
  const char* leaf() const { return leaf_; }
  // The whole host path, as the caller spelt it.
  const char* host() const { return host_; }
  // Inside a temporary or backup folder: no link is followed, also not at
  // the last component.
  bool strict() const { return strict_; }
  // The path is a locked tree or a held folder itself; `held` is its
  // descriptor.
  int held() const { return held_; }

 private:
  friend class TreeAnchors;
  char host_[kMaxPathLength + 1] = {};
  const char* leaf_ = host_;
  int directory_ = -100;  // AT_FDCWD
  bool ownsDirectory_ = false;
  bool strict_ = false;
  int held_ = -1;
};

// Whether a directory (its status) can be changed by nobody but the run's
// own user and root.
bool privateDirectory(const struct stat& status);

// Whether a user other than root may change the entries of a directory
// (its status), on the way to the entry `below` (null: the directory is
// where the run works itself).
bool othersMayChange(const struct stat& directory, const struct stat* below);

class TreeAnchors {
 public:
  static constexpr int kMaxAnchors = 64;

  TreeAnchors() = default;
  ~TreeAnchors();
  TreeAnchors(const TreeAnchors&) = delete;
  TreeAnchors& operator=(const TreeAnchors&) = delete;

  // Opens the tree at `host` (resolved once, then walked from "/" without
  // following a link) for reading, and holds it. -1 when it cannot be
  // found; -2 when a level is not what its resolution found (a link put
  // there meanwhile).
  int openTree(const char* host);
  // Lets go of the tree whose descriptor `openTree` gave (and of the
  // folders held in it).
  void closeTree(int descriptor);
  // From here on, no link is followed at any level below `host`; the
  // folder, once it is found to be a directory of the run's user, is held.
  void keepPrivate(const char* host);

  // Maps a DOS path; false when it cannot be taken (too long, a ".." or a
  // refused link on the way inside a tree, a level that is no directory).
  bool resolve(const char* dosPath, HostName& name);

  // Whether `name` is one of the folders that only this program writes to:
  // one a run makes there is open to its user alone.
  bool isPrivateFolder(const HostName& name) const;
  // Called after `name` was made as a directory: a temporary folder is
  // held from now on, and every directory this run made is remembered by
  // its device and inode.
  void noteMade(const HostName& name);
  // Whether `name`, outside the trees, is a locked tree or a directory on
  // the way to one, as the run spells their paths.
  bool onTheWayToTree(const HostName& name) const;
  // Whether this run made the directory `name` (by device and inode).
  bool madeByThisRun(const HostName& name) const;
  // Called after `name` was removed: a folder held at it is let go.
  void noteRemoved(const HostName& name);

 private:
  struct Anchor {
    char* path = nullptr;  // host form, without a trailing "/"
    size_t length = 0;
    int descriptor = -1;   // -1: a private folder not found yet
    bool tree = false;     // a locked tree (else a folder inside one)
    bool strict = false;
  };
  struct Identity {
    dev_t device;
    ino_t inode;
  };

  Anchor* longestMatch(const char* host, bool withDescriptor);
  bool add(const char* host, int descriptor, bool tree, bool strict);
  void drop(Anchor& anchor);
  bool walk(const Anchor& from, HostName& name, size_t strictFrom);
  void holdFolder(Anchor& folder, int directory, const char* leaf);

  Anchor anchors_[kMaxAnchors];
  static constexpr int kMaxMade = 256;
  Identity made_[kMaxMade] = {};
  int madeCount_ = 0;
};

}  // namespace ql
