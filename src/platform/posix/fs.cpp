#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace quorvane::platform {

const Error kExists{"file exists"};

namespace {

std::unexpected<Error> sysFail(const std::string& op, const std::string& path, int err) {
  return Fail(op + " " + path + ": " + std::strerror(err));
}

// A descriptor closed on scope exit unless released by Close.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }
  int Close() {
    int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

// Writes all bytes, resuming after short writes and interrupts.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

Status writeAndClose(Fd& fd, const std::string& path, std::string_view bytes) {
  if (!writeAll(fd.get(), bytes)) return sysFail("write", path, errno);
  if (fd.Close() != 0) return sysFail("close", path, errno);
  return Ok();
}

}  // namespace

Status RenameReplace(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return sysFail("rename", from + " " + to, errno);
  return Ok();
}

Status CreateExclusive(const std::string& path, std::string_view content) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd.ok()) {
    if (errno == EEXIST) return Fail("open " + path, kExists);
    return sysFail("open", path, errno);
  }
  // A file left without its content would pass for someone else's: remove it.
  auto s = writeAndClose(fd, path, content);
  if (!s) ::unlink(path.c_str());
  return s;
}

Status SetFileTimes(const std::string& path, timefmt::Time t) {
  auto ns = t.time_since_epoch().count();
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns / 1000000000);
  ts.tv_nsec = static_cast<long>(ns % 1000000000);
  if (ts.tv_nsec < 0) {
    ts.tv_nsec += 1000000000;
    ts.tv_sec -= 1;
  }
  timespec times[2] = {ts, ts};
  if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) return sysFail("chtimes", path, errno);
  return Ok();
}

Result<timefmt::Time> ModTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return sysFail("stat", path, errno);
  auto ns = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  return timefmt::Time(std::chrono::duration_cast<std::chrono::nanoseconds>(ns));
}

Status MakeDirs(const std::string& path) {
  if (path.empty()) return Ok();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail("mkdir " + path + ": not a directory");
  }
  // Parents first; a missing parent is the only reason to recurse.
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  if (auto slash = trimmed.rfind('/'); slash != std::string::npos && slash > 0) {
    if (auto s = MakeDirs(trimmed.substr(0, slash)); !s) return s;
  }
  if (::mkdir(trimmed.c_str(), 0755) != 0 && errno != EEXIST) return sysFail("mkdir", path, errno);
  return Ok();
}

Status AppendOnce(const std::string& path, std::string_view bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
  if (!fd.ok()) return sysFail("open", path, errno);
  // One write call: with O_APPEND the kernel places it whole at the end.
  ssize_t n;
  do {
    n = ::write(fd.get(), bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return sysFail("write", path, errno);
  if (static_cast<size_t>(n) != bytes.size()) return Fail("write " + path + ": short write");
  if (fd.Close() != 0) return sysFail("close", path, errno);
  return Ok();
}

Status WriteFile(const std::string& path, std::string_view bytes) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.ok()) return sysFail("open", path, errno);
  return writeAndClose(fd, path, bytes);
}

Result<std::string> ReadFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return sysFail("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysFail("read", path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Status RemoveFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sysFail("remove", path, errno);
  return Ok();
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace quorvane::platform
