/*
 * Opens files for reading and creates new ones for writing, each over a Win32 handle held in a
 * private Impl. Reads take an explicit offset, so the caller tracks its own position, while the
 * path is kept for error messages. Both ways of creating a file go through one helper that refuses
 * a name already in use, so existing content is not overwritten. Close reports a failure that the
 * destructor has no way to return.
 */
#include "platform/file.h"

#include <windows.h>

#include <random>

#include "platform/windows/handle.h"
#include "platform/windows/longpath.h"
#include "platform/windows/wide.h"

namespace quorvane::platform {
namespace {

std::unexpected<Error> sysFail(const std::string& op, const std::string& path, DWORD code) {
  return Fail(op + " " + path + ": " + win::ErrorText(code));
}

HANDLE createNew(const std::string& path) {
  // CREATE_NEW makes the check for a free name and the creation one step, so two processes cannot
  // both get the same name.
  return CreateFileW(win::LongPath(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                     FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
}

}  // namespace

struct InputFile::Impl {
  win::Handle h;
};

InputFile::InputFile() : impl_(std::make_unique<Impl>()) {}
InputFile::InputFile(InputFile&&) noexcept = default;
// Moving leaves the source with a null impl_, so afterwards it may only be assigned to or
// destroyed.
InputFile& InputFile::operator=(InputFile&&) noexcept = default;
InputFile::~InputFile() = default;

Result<InputFile> InputFile::Open(const std::string& path) {
  InputFile f;
  f.path_ = path;
  f.impl_->h.reset(CreateFileW(win::LongPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                               OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!f.impl_->h.ok()) return sysFail("open", path, GetLastError());
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(f.impl_->h.get(), &info)) return sysFail("open", path, GetLastError());
  // The open flag yields a link itself rather than its target, which is why the reparse attribute
  // can show up here.
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
    return Fail("open " + path + ": not a regular file");
  f.size_ = uint64_t(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
  return f;
}

Result<size_t> InputFile::ReadSome(int64_t offset, char* buf, size_t n) const {
  if (offset < 0) return Fail("read " + path_ + ": negative offset");
  OVERLAPPED ov{};
  ov.Offset = DWORD(uint64_t(offset));
  ov.OffsetHigh = DWORD(uint64_t(offset) >> 32);
  // One call reads at most 1 GiB, so got may be less than n and callers must loop.
  DWORD want = n > 0x40000000 ? 0x40000000 : DWORD(n), got = 0;
  if (!ReadFile(impl_->h.get(), buf, want, &got, &ov)) {
    DWORD code = GetLastError();
    // With an explicit offset, a read starting at or past the end fails with this code; callers
    // see 0 bytes instead.
    if (code == ERROR_HANDLE_EOF) return size_t{0};
    return sysFail("read", path_, code);
  }
  return size_t{got};
}

struct OutputFile::Impl {
  win::Handle h;
};

OutputFile::OutputFile() : impl_(std::make_unique<Impl>()) {}
OutputFile::OutputFile(OutputFile&&) noexcept = default;
OutputFile& OutputFile::operator=(OutputFile&&) noexcept = default;
OutputFile::~OutputFile() = default;

Result<OutputFile> OutputFile::Create(const std::string& path, uint32_t) {
  OutputFile f;
  f.path_ = path;
  f.impl_->h.reset(createNew(path));
  if (!f.impl_->h.ok()) return sysFail("create", path, GetLastError());
  return f;
}

Result<OutputFile> OutputFile::CreateTemp(const std::string& folder, std::string_view prefix) {
  static std::mt19937_64 rng{std::random_device{}()};
  std::string sep = folder.ends_with('\\') || folder.ends_with('/') ? "" : "\\";
  for (int i = 0; i < 100; ++i) {
    std::string path = folder + sep + std::string(prefix) + std::to_string(rng() % 10000000000ULL);
    OutputFile f;
    f.path_ = path;
    f.impl_->h.reset(createNew(path));
    if (f.impl_->h.ok()) return f;
    DWORD code = GetLastError();
    // Only a taken name is worth another draw; other errors end the loop at once.
    if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) return sysFail("create", path, code);
  }
  return Fail("create a temporary file in " + folder + ": no free name");
}

Status OutputFile::Write(std::string_view bytes) {
  return win::WriteAll(impl_->h.get(), path_, bytes);
}

Status OutputFile::Close() {
  // Closing a second time succeeds without doing anything.
  if (!impl_->h.ok()) return Ok();
  if (!impl_->h.Close()) return sysFail("close", path_, GetLastError());
  return Ok();
}

}  // namespace quorvane::platform
