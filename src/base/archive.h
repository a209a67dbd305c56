// Zip and gzip-compressed tar readers over zlib, with the checks that keep an archive inside
// its target folder. No OS calls: the bytes come from a Source, the entries go to a Sink.
//
// The rule that is easy to get wrong: an entry name is checked as text before it is ever
// joined to a folder (a joined "D:x" or "//srv/x" replaces the folder), and no entry may
// pass through a link that an earlier entry made ("a -> ." then "a/b -> .." would let "b/f"
// escape). Every refusal is an error that ends the reading; the caller removes what was
// written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane::archive {

struct Limits {
  uint64_t max_total = uint64_t(1) << 30;  // bytes unpacked, all entries together
  uint64_t max_ratio = 200;                // unpacked bytes per archive byte (bombs)
  uint64_t max_entries = 200000;
  // Windows: "\" also separates names, names match without regard to letter case, and
  // links are refused (the runtimes there come as zip files without any).
  bool windows_names = false;
};

// The archive's bytes.
class Source {
 public:
  virtual ~Source() = default;
  virtual uint64_t Size() const = 0;
  // Exactly n bytes at offset; an error when that is not possible.
  virtual Status ReadAt(uint64_t offset, char* buf, size_t n) = 0;
};

class MemorySource : public Source {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  uint64_t Size() const override { return bytes_.size(); }
  Status ReadAt(uint64_t offset, char* buf, size_t n) override;

 private:
  std::string_view bytes_;
};

enum class Kind { kFolder, kFile, kSymlink, kHardlink };

struct Entry {
  Kind kind = Kind::kFile;
  std::string name;  // as the archive gives it, for messages
  std::string path;  // checked: relative, "/"-separated, no empty, "." or ".." elements
  uint32_t mode = 0644;  // permission bits only (at most 0777)
  uint64_t size = 0;     // kFile: the data's length
  // kSymlink: the target text verbatim (already checked to stay inside);
  // kHardlink: the checked path of the earlier file it names.
  std::string link;
};

// Receives the entries in archive order. A file's data arrives in Write calls between
// BeginFile and EndFile. An error from any call ends the reading with that error.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Status Folder(const Entry& e) = 0;
  virtual Status BeginFile(const Entry& e) = 0;
  virtual Status Write(std::string_view data) = 0;
  virtual Status EndFile() = 0;
  virtual Status Link(const Entry& e) = 0;  // kSymlink or kHardlink
};

// The entry name as a checked relative path ("/"-separated, "." elements dropped), or the
// error that refuses it: a root, drive or colon, a ".." element, a backslash (other than as
// a separator under windows_names), a control character, a Windows device name (CON, NUL,
// COM1, ...), an element ending in a dot or blank, or nothing left.
[[nodiscard]] Result<std::string> CheckName(std::string_view name, const Limits& limits);

// Reads a zip archive: the central directory first, every entry checked (names, overlapping
// or duplicate entries, sizes, the caps) before the first byte is written; then the data of
// each entry, its length and CRC-32 checked. Stored and deflated entries only; no
// encryption; zip64 sizes are understood.
[[nodiscard]] Status ReadZip(Source& src, Sink& sink, const Limits& limits = {});

// Reads a gzip-compressed tar archive (ustar, GNU long names, pax path/linkpath/size) from
// its start, entry by entry, until its end marker; the gzip stream must end properly.
// Devices and FIFOs are refused; other special kinds are skipped.
[[nodiscard]] Status ReadTarGz(Source& src, Sink& sink, const Limits& limits = {});

}  // namespace quorvane::archive
