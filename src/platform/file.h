// Files read and written in pieces: archives, downloads, unpacked entries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane::platform {

// A file open for reading at any offset. Open never follows a link at the path itself.
class InputFile {
 public:
  static Result<InputFile> Open(const std::string& path);
  InputFile(InputFile&&) noexcept;
  InputFile& operator=(InputFile&&) noexcept;
  ~InputFile();
  uint64_t Size() const { return size_; }
  // Up to n bytes at offset; 0 at the end of the file.
  [[nodiscard]] Result<size_t> ReadSome(int64_t offset, char* buf, size_t n) const;
  // Exactly n bytes at offset; fewer is an error.
  [[nodiscard]] Status ReadExactly(int64_t offset, char* buf, size_t n) const;

 private:
  struct Impl;
  InputFile();
  std::unique_ptr<Impl> impl_;
  uint64_t size_ = 0;
  std::string path_;
};

// A new file open for writing: created exclusively (never over an existing file or
// through a link). Close reports the error of the last writes.
class OutputFile {
 public:
  // mode: POSIX permission bits (Windows ignores them).
  static Result<OutputFile> Create(const std::string& path, uint32_t mode = 0644);
  // A new file in folder named prefix followed by a random number.
  static Result<OutputFile> CreateTemp(const std::string& folder, std::string_view prefix);
  OutputFile(OutputFile&&) noexcept;
  OutputFile& operator=(OutputFile&&) noexcept;
  ~OutputFile();  // closes, ignoring errors
  const std::string& path() const { return path_; }
  Status Write(std::string_view bytes);
  Status Close();

 private:
  struct Impl;
  OutputFile();
  std::unique_ptr<Impl> impl_;
  std::string path_;
};

}  // namespace quorvane::platform
