#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace quorvane::platform {
namespace {

std::unexpected<Error> sysFail(const std::string& op, const std::string& path, int err) {
  return Fail(op + " " + path + ": " + std::strerror(err));
}

}  // namespace

struct InputFile::Impl {
  int fd = -1;
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
};

InputFile::InputFile() : impl_(std::make_unique<Impl>()) {}
InputFile::InputFile(InputFile&&) noexcept = default;
InputFile& InputFile::operator=(InputFile&&) noexcept = default;
InputFile::~InputFile() = default;

Result<InputFile> InputFile::Open(const std::string& path) {
  InputFile f;
  f.path_ = path;
  f.impl_->fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (f.impl_->fd < 0) return sysFail("open", path, errno);
  struct stat st;
  if (fstat(f.impl_->fd, &st) != 0) return sysFail("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Fail("open " + path + ": not a regular file");
  f.size_ = uint64_t(st.st_size);
  return f;
}

Result<size_t> InputFile::ReadSome(int64_t offset, char* buf, size_t n) const {
  if (offset < 0) return Fail("read " + path_ + ": negative offset");
  for (;;) {
    ssize_t got = ::pread(impl_->fd, buf, n, off_t(offset));
    if (got >= 0) return size_t(got);
    if (errno != EINTR) return sysFail("read", path_, errno);
  }
}

struct OutputFile::Impl {
  int fd = -1;
  ~Impl() {
    if (fd >= 0) ::close(fd);
  }
};

OutputFile::OutputFile() : impl_(std::make_unique<Impl>()) {}
OutputFile::OutputFile(OutputFile&&) noexcept = default;
OutputFile& OutputFile::operator=(OutputFile&&) noexcept = default;
OutputFile::~OutputFile() = default;

Result<OutputFile> OutputFile::Create(const std::string& path, uint32_t mode) {
  OutputFile f;
  f.path_ = path;
  f.impl_->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777);
  if (f.impl_->fd < 0) return sysFail("create", path, errno);
  // the umask must not take the owner's rights or the executable bits that the entry asks for
  if (fchmod(f.impl_->fd, mode & 0777) != 0) return sysFail("chmod", path, errno);
  return f;
}

Result<OutputFile> OutputFile::CreateTemp(const std::string& folder, std::string_view prefix) {
  static std::mt19937_64 rng{std::random_device{}()};
  for (int i = 0; i < 100; ++i) {
    std::string path = folder + "/" + std::string(prefix) + std::to_string(rng() % 10000000000ULL);
    OutputFile f;
    f.path_ = path;
    f.impl_->fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (f.impl_->fd >= 0) return f;
    if (errno != EEXIST) return sysFail("create", path, errno);
  }
  return Fail("create a temporary file in " + folder + ": no free name");
}

Status OutputFile::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(impl_->fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return sysFail("write", path_, errno);
    }
    bytes.remove_prefix(size_t(n));
  }
  return Ok();
}

Status OutputFile::Close() {
  if (impl_->fd < 0) return Ok();
  int r = ::close(impl_->fd);
  impl_->fd = -1;
  if (r != 0) return sysFail("close", path_, errno);
  return Ok();
}

}  // namespace quorvane::platform
