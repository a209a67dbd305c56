/*
 * Opens regular files for reading at an offset, and creates new files for writing, with each
 * descriptor held by an Fd inside an Impl. A failed step returns an Error naming the operation and
 * path, and destroying the half-built object closes its descriptor. Output files are always made
 * fresh: O_EXCL refuses a name that is already taken.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include "platform/posix/fd.h"

namespace quorvane::platform {
namespace {

std::unexpected<Error> sysFail(const std::string& op, const std::string& path, int err) {
  return Fail(op + " " + path + ": " + std::strerror(err));
}

}  // namespace

struct InputFile::Impl {
  posix::Fd fd;
};

InputFile::InputFile() : impl_(std::make_unique<Impl>()) {}
InputFile::InputFile(InputFile&&) noexcept = default;
InputFile& InputFile::operator=(InputFile&&) noexcept = default;
InputFile::~InputFile() = default;

Result<InputFile> InputFile::Open(const std::string& path) {
  InputFile f;
  f.path_ = path;
  f.impl_->fd.reset(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!f.impl_->fd.ok()) return sysFail("open", path, errno);
  struct stat st;
  if (fstat(f.impl_->fd.get(), &st) != 0) return sysFail("stat", path, errno);
  // Checked on the open descriptor, so the type and size belong to the file that will be read even
  // if the path changes hands.
  if (!S_ISREG(st.st_mode)) return Fail("open " + path + ": not a regular file");
  f.size_ = uint64_t(st.st_size);
  return f;
}

// pread leaves the file position alone, so reads at different offsets don't disturb each other.
// The result may be less than n, and 0 means the offset is at or past the end.
Result<size_t> InputFile::ReadSome(int64_t offset, char* buf, size_t n) const {
  if (offset < 0) return Fail("read " + path_ + ": negative offset");
  for (;;) {
    ssize_t got = ::pread(impl_->fd.get(), buf, n, off_t(offset));
    if (got >= 0) return size_t(got);
    if (errno != EINTR) return sysFail("read", path_, errno);
  }
}

struct OutputFile::Impl {
  posix::Fd fd;
};

OutputFile::OutputFile() : impl_(std::make_unique<Impl>()) {}
OutputFile::OutputFile(OutputFile&&) noexcept = default;
OutputFile& OutputFile::operator=(OutputFile&&) noexcept = default;
OutputFile::~OutputFile() = default;

Result<OutputFile> OutputFile::Create(const std::string& path, uint32_t mode) {
  OutputFile f;
  f.path_ = path;
  // The mask drops set-id and sticky bits: a mode of 04755 becomes 0755. A umask of 077 would cut
  // that to 0700 here, and the fchmod below brings it back to 0755.
  f.impl_->fd.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 0777));
  if (!f.impl_->fd.ok()) return sysFail("create", path, errno);
  // the umask must not take the owner's rights or the executable bits that the entry asks for
  if (fchmod(f.impl_->fd.get(), mode & 0777) != 0) return sysFail("chmod", path, errno);
  return f;
}

Result<OutputFile> OutputFile::CreateTemp(const std::string& folder, std::string_view prefix) {
  static std::mt19937_64 rng{std::random_device{}()};
  for (int i = 0; i < 100; ++i) {
    std::string path = folder + "/" + std::string(prefix) + std::to_string(rng() % 10000000000ULL);
    OutputFile f;
    f.path_ = path;
    f.impl_->fd.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (f.impl_->fd.ok()) return f;
    // Only a taken name is worth another draw; an error such as a missing folder would repeat all
    // 100 times.
    if (errno != EEXIST) return sysFail("create", path, errno);
  }
  return Fail("create a temporary file in " + folder + ": no free name");
}

Status OutputFile::Write(std::string_view bytes) {
  if (!posix::WriteAll(impl_->fd.get(), bytes)) return sysFail("write", path_, errno);
  return Ok();
}

Status OutputFile::Close() {
  // A second Close is Ok: the first one gave up the descriptor whatever its result. Call it before
  // destruction, since the destructor drops close's error.
  if (!impl_->fd.ok()) return Ok();
  int r = impl_->fd.Close();
  if (r != 0) return sysFail("close", path_, errno);
  return Ok();
}

}  // namespace quorvane::platform
