// File operations for the privileged side (the helper runs as SYSTEM / root) in folders
// that the developer's processes can write. None of them follows a link or reparse point:
// `root` is a folder the privileged side trusts (the data folder, the home folder), and
// every element of `rel` below it is opened without following, so a folder swapped for a
// link or junction, or a file swapped for one, is refused rather than followed. Reads are
// bounded, deletes go through the handle that was checked (Windows) or the checked folder
// (POSIX), and only regular files are read, renamed or deleted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "platform/fs.h"

namespace quorvane::platform {

// The error (as a cause) for a link, reparse point, folder, device or other non-file.
extern const Error kNotRegular;
// The error (as a cause) of a read whose file is larger than the cap.
extern const Error kTooLarge;
// The error (as a cause) when the file or a folder on the way does not exist.
extern const Error kMissing;

struct CarefulEntry {
  std::string name;  // file name only
  int64_t size = 0;
  timefmt::Time mtime{};
};

// `rel` is "/"-separated, relative, without "." or ".." elements (refused otherwise).

// The whole file, at most cap bytes; a larger file fails with kTooLarge and nothing is read.
[[nodiscard]] Result<std::string> CarefulRead(const std::string& root, const std::string& rel, size_t cap);
// Size and modification time of a regular file (kNotRegular for anything else).
[[nodiscard]] Result<CarefulEntry> CarefulStat(const std::string& root, const std::string& rel);
// The regular files directly in the folder rel ("" for root itself), in byte order of
// their names; links, folders and other entries are left out. A missing folder: kMissing.
// With folders given, the names of the plain sub-folders (never links, junctions or other
// reparse points) go there, in the same order.
[[nodiscard]] Result<std::vector<CarefulEntry>> CarefulList(const std::string& root, const std::string& rel,
                                                            std::vector<std::string>* folders = nullptr);
class CarefulDir;
// A regular file held open for positional reads, opened as CarefulRead opens it (no link
// or reparse point anywhere below root). Others may go on writing, renaming and deleting it.
class CarefulFile {
 public:
  [[nodiscard]] static Result<CarefulFile> Open(const std::string& root, const std::string& rel);
  CarefulFile(CarefulFile&& o) noexcept;
  CarefulFile& operator=(CarefulFile&& o) noexcept;
  CarefulFile(const CarefulFile&) = delete;
  CarefulFile& operator=(const CarefulFile&) = delete;
  ~CarefulFile();
  // Size and modification time now (through the open handle).
  [[nodiscard]] Result<CarefulEntry> Stat() const;
  // Up to n bytes at offset; 0 at the end of the file.
  [[nodiscard]] Result<size_t> ReadSome(int64_t offset, char* buf, size_t n) const;
  // Exactly n bytes at offset; fewer is an error.
  [[nodiscard]] Status ReadExactly(int64_t offset, char* buf, size_t n) const;

 private:
  friend class CarefulDir;
  CarefulFile(std::string what, intptr_t handle) : what_(std::move(what)), handle_(handle) {}
  std::string what_;
  intptr_t handle_;
};

// A folder held open, itself and never what a link or reparse point names, so that what is
// opened, listed, renamed or deleted in it is found relative to it, never by a full path
// again. Windows: held without delete sharing (it cannot be renamed or removed meanwhile),
// and every open below it is checked to have landed in it (the handle's final path).
class CarefulDir {
 public:
  // root is trusted; each element of rel ("" for root itself) is opened from the one
  // before it.
  [[nodiscard]] static Result<CarefulDir> Open(const std::string& root, const std::string& rel);
  CarefulDir(CarefulDir&& o) noexcept;
  CarefulDir& operator=(CarefulDir&& o) noexcept;
  CarefulDir(const CarefulDir&) = delete;
  CarefulDir& operator=(const CarefulDir&) = delete;
  ~CarefulDir();
  // A plain sub-folder (one name, no separator).
  [[nodiscard]] Result<CarefulDir> Folder(const std::string& name) const;
  // As CarefulList, of this folder.
  [[nodiscard]] Result<std::vector<CarefulEntry>> List(std::vector<std::string>* folders = nullptr) const;
  [[nodiscard]] Result<CarefulFile> OpenFile(const std::string& name) const;
  [[nodiscard]] Result<CarefulEntry> Stat(const std::string& name) const;
  [[nodiscard]] Result<std::string> Read(const std::string& name, size_t cap) const;
  [[nodiscard]] Status Remove(const std::string& name) const;
  [[nodiscard]] Status Rename(const std::string& name, const std::string& new_name) const;
  // The folder as it was named, for messages.
  const std::string& what() const { return what_; }

 private:
  friend class CarefulFile;
  CarefulDir(std::string what, intptr_t handle) : what_(std::move(what)), handle_(handle) {}
  std::string what_;
  intptr_t handle_;
  mutable std::wstring final_;  // Windows: the folder's final path, taken once
};

// The file each user-writable folder holds from the install on, owned by the system
// account, which users can neither delete nor rename: the folder is never empty, so it can
// never be turned into a mount point. Listings of those folders leave it out.
inline constexpr char kKeepName[] = ".quorvane-keep";

// Deletes a regular file; a missing one is not an error. A link is never deleted (nor its
// target): kNotRegular.
[[nodiscard]] Status CarefulRemove(const std::string& root, const std::string& rel);
// Renames a regular file to another name in the same folder, replacing a regular file of
// that name (a link or folder there is refused with kNotRegular).
[[nodiscard]] Status CarefulRename(const std::string& root, const std::string& rel, const std::string& new_name);

// Creates the folder (its parent must exist) so that only the system account and
// administrators can reach it (POSIX: mode 0700 for the owner, root), and fixes the access
// of an existing one. A link in its place is refused.
[[nodiscard]] Status MakePrivateDir(const std::string& path);

// Replaces path whole, flushed to the disk before the rename, so a crash leaves either the
// old or the new bytes, never a torn file.
[[nodiscard]] inline Status WriteDurable(const std::string& path, std::string_view bytes) {
  return WriteAtomic(path, bytes, Durability::kFlushed);
}

}  // namespace quorvane::platform
