#pragma once
// Which file a path names. A download records the identity of the file it made,
// and later counts a file at its path as its own only when that file shows the
// same identity: an inode number alone proves nothing (a freed number goes to the
// next new file at once), so the file's birth time is part of it where the file
// system keeps one. Paths are read without following a symbolic link.
#include <cstdint>
#include <string>

namespace nimbrel {

// One file as the file system tells it apart.
struct FileKey {
  int64_t device = -1;  // st_dev; -1 when unknown
  int64_t inode = -1;   // st_ino; -1 when unknown
  int64_t birth = -1;   // birth time, ns since 1970; -1 where the file system keeps none
  bool known() const { return device >= 0 && inode >= 0; }
  bool operator==(const FileKey& other) const {
    return device == other.device && inode == other.inode && birth == other.birth;
  }
  bool operator!=(const FileKey& other) const { return !(*this == other); }
};

// What is at a path, or behind an open descriptor.
struct FileFacts {
  bool regular = false;       // a regular file (a symbolic link at the path is not followed)
  bool symbolicLink = false;  // the path itself is a symbolic link
  uint64_t links = 0;         // hard links to the file's data
  int64_t size = 0;           // bytes
  int64_t modified = 0;       // modification time, ns since 1970
  FileKey identity;
  // The file's system numbers its files anew at each mount and keeps no identity
  // that outlives one (FAT, exFAT): only its size and times tell a file there.
  bool renumbered = false;
};

// The facts of what is at path, its last component not followed. false (errno
// set, ENOENT when nothing is there) when it cannot be read.
bool describe_path(const std::string& path, FileFacts* facts);
// The facts of the open file fd. false (errno set) when it cannot be read.
bool describe_descriptor(int fd, FileFacts* facts);

// Tests: every file system counts as one that numbers its files anew at each
// mount (true), or each as it is (false).
void set_every_file_system_renumbered(bool renumbered);

// True when now is the file recorded names: on a file system with stable inode
// numbers, the same device, inode number and birth time. False where either side
// lacks a birth time, and on a file system that renumbers its files (its callers
// then judge by what else they recorded).
bool names_same_file(const FileKey& recorded, const FileFacts& now);

// True when a download may count the file as its own at all: a regular file (not a
// symbolic link, not a folder) that is the only link to its data, so that nothing
// written into it shows up under another name.
bool alone_at_its_path(const FileFacts& facts);

}  // namespace nimbrel
