/*
 * Reads, lists, renames and removes files relative to a folder held open by descriptor, so a path
 * swapped for a link midway cannot lead an operation elsewhere. CarefulDir::Open walks down from
 * the root one element at a time, and Folder goes one level further; OpenFile then hands out a
 * CarefulFile with its own descriptor. Names are checked to be single elements before use, and
 * anything but a regular file is refused. Each object owns its descriptor and closes it when
 * destroyed.
 */
#include "platform/careful.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/posix/fd.h"
#include "platform/shared.h"

namespace quorvane::platform {

namespace shared {
const char kRefusedInElement[] = "\\";
}  // namespace shared

namespace {

using posix::Fd;

// Sorts errno into causes a caller can test for: ENOENT wraps kMissing, while ELOOP (O_NOFOLLOW
// met a link) and ENOTDIR (O_DIRECTORY met something else) wrap kNotRegular. Other errors carry
// just the system's text.
std::unexpected<Error> fail(const std::string& what, int err) {
  if (err == ENOENT) return Fail(Error::WithCause(what + ": " + kMissing.message(), kMissing));
  if (err == ELOOP || err == ENOTDIR) return Fail(Error::WithCause(what + ": " + kNotRegular.message(), kNotRegular));
  return Fail(what + ": " + std::strerror(err));
}

std::unexpected<Error> notRegular(const std::string& what) {
  return Fail(Error::WithCause(what + ": " + kNotRegular.message(), kNotRegular));
}

CarefulEntry entryOf(const std::string& name, const struct stat& st) {
  CarefulEntry e;
  e.name = name;
  e.size = st.st_size;
  // Keeps the fraction: 5 s and 250000000 ns become 5.25 s.
  e.mtime = timefmt::Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  return e;
}

// O_NOFOLLOW guards only the last element of a path, so "a/b" could pass through a link at a, and
// ".." would leave the held folder. Both are refused.
bool plainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

// Opens a regular file in the held folder for reading; never a link, FIFO or device
// (O_NONBLOCK so that opening a FIFO cannot hang us).
Result<Fd> openRegular(int dir, const std::string& name, const std::string& what, struct stat* st) {
  Fd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return fail(what, errno);
  // The type is checked on the opened descriptor rather than by name, so the file cannot be
  // exchanged between check and use.
  if (::fstat(fd.get(), st) != 0) return fail(what, errno);
  if (!S_ISREG(st->st_mode)) return notRegular(what);
  return fd;
}

}  // namespace

Result<CarefulDir> CarefulDir::Open(const std::string& root, const std::string& rel) {
  auto elems = shared::Elements(rel, shared::kRefusedInElement);
  if (!elems) return std::unexpected(elems.error());
  const std::string what = shared::Joined(root, rel);
  // The root is opened without O_NOFOLLOW: a link there is followed, and only the elements below
  // it must be real folders.
  Fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return fail(what, errno);
  for (const auto& e : *elems) {
    Fd next(::openat(dir.get(), e.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return fail(what, errno);
    // Each element is opened relative to the one before: for a and then b, b is looked up in the
    // very folder opened as a, even if that has been renamed since.
    dir = std::move(next);
  }
  // release gives the descriptor up to the CarefulDir, whose destructor closes it.
  return CarefulDir(what, dir.release());
}

// The source is left with -1, so its destructor does not close the descriptor that now belongs to
// this object.
CarefulDir::CarefulDir(CarefulDir&& o) noexcept : what_(std::move(o.what_)), handle_(std::exchange(o.handle_, -1)) {}

CarefulDir& CarefulDir::operator=(CarefulDir&& o) noexcept {
  // Without this check a self-move would close the descriptor it is about to keep.
  if (this != &o) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    what_ = std::move(o.what_);
    handle_ = std::exchange(o.handle_, -1);
  }
  return *this;
}

CarefulDir::~CarefulDir() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Result<CarefulDir> CarefulDir::Folder(const std::string& name) const {
  const std::string what = what_ + "/" + name;
  if (!plainName(name)) return Fail(what + ": not a plain name");
  int fd = ::openat(static_cast<int>(handle_), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(what, errno);
  return CarefulDir(what, fd);
}

Result<std::vector<CarefulEntry>> CarefulDir::List(std::vector<std::string>* folders) const {
  const int dir = static_cast<int>(handle_);
  // closedir closes the descriptor given to fdopendir; a duplicate keeps handle_ open for later
  // calls.
  int fd = ::dup(dir);
  if (fd < 0) return fail(what_, errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return fail(what_, errno);
  }
  ::rewinddir(d);  // the duplicate shares its position with the held descriptor
  std::vector<CarefulEntry> out;
  while (struct dirent* ent = ::readdir(d)) {
    std::string name = ent->d_name;
    if (name == "." || name == ".." || name == kKeepName) continue;
    struct stat st{};
    // An entry that vanished since readdir named it is skipped, not reported as an error.
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Links are not followed by the fstatat above, so a link to a folder appears in neither list.
    if (S_ISDIR(st.st_mode) && folders != nullptr) folders->push_back(name);
    if (!S_ISREG(st.st_mode)) continue;
    out.push_back(entryOf(name, st));
  }
  ::closedir(d);
  // readdir promises no order; sorting by name makes the result repeatable.
  std::sort(out.begin(), out.end(), [](const CarefulEntry& a, const CarefulEntry& b) { return a.name < b.name; });
  if (folders != nullptr) std::sort(folders->begin(), folders->end());
  return out;
}

Result<CarefulFile> CarefulDir::OpenFile(const std::string& name) const {
  const std::string what = what_ + "/" + name;
  if (!plainName(name)) return Fail(what + ": not a plain name");
  struct stat st{};
  auto fd = openRegular(static_cast<int>(handle_), name, what, &st);
  if (!fd) return std::unexpected(fd.error());
  return CarefulFile(what, fd->release());
}

Result<CarefulEntry> CarefulDir::Stat(const std::string& name) const {
  const std::string what = what_ + "/" + name;
  if (!plainName(name)) return Fail(what + ": not a plain name");
  struct stat st{};
  if (::fstatat(static_cast<int>(handle_), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(what, errno);
  if (!S_ISREG(st.st_mode)) return notRegular(what);
  return entryOf(name, st);
}

Result<std::string> CarefulDir::Read(const std::string& name, size_t cap) const {
  const std::string what = what_ + "/" + name;
  if (!plainName(name)) return Fail(what + ": not a plain name");
  struct stat st{};
  auto fd = openRegular(static_cast<int>(handle_), name, what, &st);
  if (!fd) return std::unexpected(fd.error());
  const int fdv = fd->get();
  // Hands ReadCapped the size seen at opening and a reader that retries interrupted calls; the
  // reader gives 0 at the end of the file.
  return shared::ReadCapped(what, st.st_size, cap, [&](char* buf, size_t n) -> Result<size_t> {
    for (;;) {
      ssize_t got = ::read(fdv, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return fail(what, errno);
    }
  });
}

Status CarefulDir::Remove(const std::string& name) const {
  const std::string what = what_ + "/" + name;
  if (!plainName(name)) return Fail(what + ": not a plain name");
  const int dir = static_cast<int>(handle_);
  struct stat st{};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // A file already gone counts as removed, so removing twice succeeds; the same holds if it
    // vanishes before unlinkat.
    if (errno == ENOENT) return Ok();
    return fail(what, errno);
  }
  if (!S_ISREG(st.st_mode)) return notRegular(what);
  // unlinkat in the held folder removes the name itself, never what a link names.
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) return fail(what, errno);
  return Ok();
}

Status CarefulDir::Rename(const std::string& name, const std::string& new_name) const {
  const std::string what = what_ + "/" + name;
  if (!plainName(name)) return Fail(what + ": not a plain name");
  if (!plainName(new_name)) return Fail(what + ": bad new name " + new_name);
  const int dir = static_cast<int>(handle_);
  struct stat st{};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(what, errno);
  if (!S_ISREG(st.st_mode)) return notRegular(what);
  // The new name may be free or a regular file, which renameat replaces in one step; a link or
  // folder there is refused. Reusing st is fine, as the source has been checked by now.
  if (::fstatat(dir, new_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode))
    return notRegular(what + " -> " + new_name);
  if (::renameat(dir, name.c_str(), dir, new_name.c_str()) != 0) return fail(what, errno);
  return Ok();
}

CarefulFile::CarefulFile(CarefulFile&& o) noexcept : what_(std::move(o.what_)), handle_(std::exchange(o.handle_, -1)) {}

CarefulFile& CarefulFile::operator=(CarefulFile&& o) noexcept {
  if (this != &o) {
    if (handle_ >= 0) ::close(static_cast<int>(handle_));
    what_ = std::move(o.what_);
    handle_ = std::exchange(o.handle_, -1);
  }
  return *this;
}

CarefulFile::~CarefulFile() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}

Result<CarefulEntry> CarefulFile::Stat() const {
  struct stat st{};
  if (::fstat(static_cast<int>(handle_), &st) != 0) return fail(what_, errno);
  // OpenFile built what_ as folder, slash and plain name, so the part after the last slash is the
  // name: "logs/a.txt" gives "a.txt". It stays the name used at opening, even after a rename.
  auto slash = what_.find_last_of('/');
  return entryOf(what_.substr(slash + 1), st);
}

Result<size_t> CarefulFile::ReadSome(int64_t offset, char* buf, size_t n) const {
  if (offset < 0) return Fail("read " + what_ + ": negative offset");
  for (;;) {
    // pread leaves the descriptor's position alone, so calls do not affect one another. It may
    // give fewer than n bytes, and 0 at or past the end.
    ssize_t got = ::pread(static_cast<int>(handle_), buf, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return fail(what_, errno);
  }
}

Status MakePrivateDir(const std::string& path) {
  // Creates only the last folder; a missing parent fails with kMissing. One that already exists
  // goes on to the same steps.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail("mkdir " + path, errno);
  Fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return fail(path, errno);
  // Sets exactly 0700 whatever the umask was, and narrows a folder that existed with wider rights.
  // Going through the descriptor keeps the change off a link's target.
  if (::fchmod(fd.get(), 0700) != 0) return fail("chmod " + path, errno);
  return Ok();
}

}  // namespace quorvane::platform
