/*
 * Turns an archive on disk into a folder tree and a map of file hashes, and keeps such maps as
 * text. Unpack opens the archive, makes the target folder and lets the archive reader push entries
 * from a FileSource into a DiskSink, which hashes the bytes as it writes them. The map is handed
 * out only when the whole archive was read; otherwise the tree is removed. ParseHashes reads back
 * what FormatHashes wrote, and FileSha256 gives a hash in the form the sink records, so the two
 * can be compared as strings.
 */
#include "install/runtime_unpack.h"

#include <optional>
#include <set>

#include "base/path.h"
#include "base/text.h"
#include "platform/file.h"
#include "platform/sha256.h"
#include "platform/tree.h"

namespace quorvane::install {
namespace {

class FileSource : public archive::Source {
 public:
  explicit FileSource(platform::InputFile f) : f_(std::move(f)) {}
  uint64_t Size() const override { return f_.Size(); }
  Status ReadAt(uint64_t offset, char* buf, size_t n) override { return f_.ReadExactly(static_cast<int64_t>(offset), buf, n); }

 private:
  platform::InputFile f_;
};

// Writes entries below a fresh folder. The reader has checked every name and placement, so
// only folders this sink made lie on the way to a new entry; files are still created
// exclusively and without following links, in case something else raced in.
class DiskSink : public archive::Sink {
 public:
  explicit DiskSink(std::string root) : root_(std::move(root)) {}

  Status Folder(const archive::Entry& e) override { return makeFolders(e.path, true); }

  Status BeginFile(const archive::Entry& e) override {
    if (auto st = makeFolders(e.path, false); !st) return st;
    // Owner read and write are added to the archive's mode, so 0444 becomes 0644 and 0555 becomes
    // 0755.
    auto f = platform::OutputFile::Create(join(e.path), e.mode | 0600);
    if (!f) return Fail(f.error());
    file_.emplace(std::move(*f));
    hash_.emplace();
    current_ = e.path;
    return Ok();
  }

  // Needs a successful BeginFile first: hash_ and file_ are empty between files and are
  // dereferenced here without a check.
  Status Write(std::string_view data) override {
    hash_->Update(data);
    return file_->Write(data);
  }

  Status EndFile() override {
    // The hash is recorded only after a successful close, so a file whose close failed gets no
    // entry.
    auto st = file_->Close();
    file_.reset();
    if (!st) return st;
    hashes_[current_] = hash_->HexDigest();
    hash_.reset();
    return Ok();
  }

  Status Link(const archive::Entry& e) override {
    if (auto st = makeFolders(e.path, false); !st) return st;
    if (e.kind == archive::Kind::kSymlink) return platform::MakeSymlink(e.link, join(e.path));
    // A hard link becomes a copy of the earlier file: nothing in the tree shares an inode.
    auto in = platform::InputFile::Open(join(e.link));
    if (!in) return Fail(in.error());
    archive::Entry copy = e;
    copy.mode = 0644;
    if (auto st = BeginFile(copy); !st) return st;
    std::string buf(256 * 1024, '\0');
    // A file of 600 KiB goes through as 256, 256 and 88 KiB; an empty one skips the loop and still
    // gets its hash from EndFile.
    for (uint64_t at = 0; at < in->Size();) {
      size_t n = std::min<uint64_t>(buf.size(), in->Size() - at);
      if (auto st = in->ReadExactly(at, buf.data(), n); !st) return st;
      if (auto st = Write(std::string_view(buf.data(), n)); !st) return st;
      at += n;
    }
    return EndFile();
  }

  FileHashes Take() { return std::move(hashes_); }

 private:
  std::string join(const std::string& rel) const { return Utf8((FsPath(root_) / FsPath(rel)).make_preferred()); }

  // The folders on the way to path (and path itself when self).
  Status makeFolders(const std::string& path, bool self) {
    size_t end = self ? path.size() : path.rfind('/');
    if (end == std::string::npos || end == 0) return Ok();
    // For pkg/bin/tool without self, end is 7, so i stops at 3 and 7 and makes pkg, then pkg/bin.
    // A parent has to exist before its child, hence front to back.
    for (size_t i = 0; i <= end; ++i) {
      if (i != end && path[i] != '/') continue;
      std::string rel = path.substr(0, i);
      if (made_.contains(rel)) continue;
      if (auto st = platform::MakeFolder(join(rel)); !st) return st;
      made_.insert(rel);
    }
    return Ok();
  }

  std::string root_;
  std::set<std::string> made_;
  std::optional<platform::OutputFile> file_;
  std::optional<platform::Sha256> hash_;
  std::string current_;
  FileHashes hashes_;
};

}  // namespace

archive::Limits UnpackLimits() {
  archive::Limits l;
  l.windows_names = platform::WindowsNames();
  return l;
}

Result<FileHashes> Unpack(const std::string& archive_path, ArchiveKind kind, const std::string& target,
                          const archive::Limits& limits) {
  auto in = platform::InputFile::Open(archive_path);
  if (!in) return Fail(in.error());
  FileSource src(std::move(*in));
  // Past this point the folder is this call's own and may be deleted on failure. A target that
  // already exists makes this step fail, and the early return leaves it untouched.
  if (auto st = platform::MakePrivateFolder(target); !st) return Fail(st.error());
  FileHashes hashes;
  Status st;
  {
    DiskSink sink(target);
    st = kind == ArchiveKind::kZip ? archive::ReadZip(src, sink, limits) : archive::ReadTarGz(src, sink, limits);
    hashes = sink.Take();
  }  // a file still open would keep Windows from removing it
  if (!st) {
    (void)platform::RemoveTree(target);  // the unpacking's error is the one to report
    return Fail(st.error());
  }
  return hashes;
}

std::string FormatHashes(const FileHashes& hashes) {
  std::string out;
  for (const auto& [path, sum] : hashes) out += sum + "  " + path + "\n";
  return out;
}

Result<FileHashes> ParseHashes(std::string_view text) {
  FileHashes out;
  for (const std::string& line : text::Split(text, '\n')) {
    if (line.empty()) continue;
    // 64 hash characters, two spaces and at least one path character make 67. Testing the length
    // first keeps substr from throwing on a short line.
    if (line.size() < 67 || line.substr(64, 2) != "  ") return Fail("damaged list of file hashes");
    // A path listed twice keeps the later hash.
    out[line.substr(66)] = line.substr(0, 64);
  }
  return out;
}

Result<std::string> FileSha256(const std::string& path) {
  auto in = platform::InputFile::Open(path);
  if (!in) return Fail(in.error());
  platform::Sha256 h;
  std::string buf(256 * 1024, '\0');
  for (uint64_t at = 0; at < in->Size();) {
    size_t n = std::min<uint64_t>(buf.size(), in->Size() - at);
    if (auto st = in->ReadExactly(at, buf.data(), n); !st) return Fail(st.error());
    h.Update(std::string_view(buf.data(), n));
    at += n;
  }
  return h.HexDigest();
}

}  // namespace quorvane::install
