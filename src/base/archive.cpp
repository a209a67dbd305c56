/*
 * Reads zip and tar.gz archives from a Source and feeds their entries to a Sink, refusing names,
 * links and sizes that would reach outside the target folder or grow past the limits. A file
 * reaches the sink as BeginFile, its Writes and EndFile; the first error ends the reading. A zip
 * has a directory, so its names and places are checked before the sink is first called. A tar.gz
 * is one stream, so each entry is checked just before it is handed on, and a later failure leaves
 * earlier entries already delivered. Both formats share CheckName for single names and Tracker for
 * conflicts between entries.
 */
#include "base/archive.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/text.h"

namespace quorvane::archive {
namespace {

constexpr size_t kChunk = 256 * 1024;
constexpr uint64_t kRatioSlack = 1 << 20;  // small archives of small files are never bombs

std::unexpected<Error> refuse(std::string_view name, std::string_view why) {
  return Fail("archive entry " + text::Quote(name) + ": " + std::string(why) + ": refused");
}
std::unexpected<Error> leaves(std::string_view name) {
  return Fail("archive entry " + text::Quote(name) + " leaves the folder");
}
std::unexpected<Error> linkOutside(std::string_view name) {
  return Fail("archive link " + text::Quote(name) + " points outside the folder");
}


Status checkRatio(uint64_t total, uint64_t archive_size, const Limits& limits) {
  // With a max_ratio of 100, an archive of 1,000 bytes may expand to 100,000 + 1,048,576 bytes.
  if (total > limits.max_ratio * archive_size + kRatioSlack)
    return Fail("archive expands more than " + std::to_string(limits.max_ratio) + " times its size: refused");
  return Ok();
}

Status checkTotal(uint64_t total, uint64_t archive_size, const Limits& limits) {
  if (total > limits.max_total)
    return Fail("archive unpacks to more than " + std::to_string(limits.max_total) + " bytes: refused");
  return checkRatio(total, archive_size, limits);
}

// Windows finds a device by the part before the first dot, in any case and with trailing blanks
// ignored, so "NUL.txt" and "com1 .log" both count. CheckName asks this whatever windows_names
// says, so such names are refused on each system.
bool isDeviceName(std::string_view element) {
  std::string_view base = element.substr(0, element.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string up = text::ToLower(base);
  for (const char* d : {"con", "prn", "aux", "nul", "conin$", "conout$"})
    if (up == d) return true;
  if (up.size() >= 4 && (up.starts_with("com") || up.starts_with("lpt"))) {
    std::string_view rest = std::string_view(up).substr(3);
    if (rest.size() == 1 && rest[0] >= '0' && rest[0] <= '9') return true;
    // the superscript digits one, two and three count as digits there
    if (rest == "\xc2\xb9" || rest == "\xc2\xb2" || rest == "\xc2\xb3") return true;
  }
  return false;
}

// Built byte by byte, so neither the host's byte order nor the alignment of p matters; the casts
// to uint8_t keep bytes from 0x80 up from being sign-extended. The bytes 50 4b give 0x4b50.
uint16_t le16(const char* p) { return uint16_t(uint8_t(p[0]) | uint8_t(p[1]) << 8); }
uint32_t le32(const char* p) { return uint32_t(le16(p)) | uint32_t(le16(p + 2)) << 16; }
uint64_t le64(const char* p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }

// Where every entry so far has gone: refuses duplicates, entries below a file or a link,
// and links that pass through (or would redirect) another link.
class Tracker {
 public:
  explicit Tracker(const Limits& limits) : limits_(limits) {}

  // Expects e.path as CheckName returned it: relative, with no empty, "." or ".." elements. For a
  // hard link it also rewrites e.link, so it must run before the sink sees the entry.
  Status Add(Entry& e) {
    if (++entries_ > limits_.max_entries)
      return Fail("archive has more than " + std::to_string(limits_.max_entries) + " entries: refused");
    // Looks up each parent in turn: "a/b/c" checks "a", then "a/b". Parents not yet seen are noted
    // as implicit folders, so a later file or link called "a" is refused as an overlap.
    for (size_t i = e.path.find('/'); i != std::string::npos; i = e.path.find('/', i + 1)) {
      std::string key = fold(e.path.substr(0, i));
      auto it = seen_.find(key);
      if (it == seen_.end()) {
        seen_.emplace(key, What{Is::kImplicitFolder, e.path.substr(0, i)});
      } else if (it->second.is == Is::kFile) {
        return refuse(e.name, "lies inside the file " + text::Quote(it->second.path));
      } else if (it->second.is == Is::kLink) {
        return refuse(e.name, "goes through the link " + text::Quote(it->second.path));
      }
    }
    std::string key = fold(e.path);
    if (auto it = seen_.find(key); it != seen_.end()) {
      // Archives may list a folder after its contents. That is accepted once; the place then
      // becomes a stated folder, and a second entry for it is refused like any other duplicate.
      if (it->second.is == Is::kImplicitFolder && e.kind == Kind::kFolder) {
        it->second.is = Is::kFolder;
        return Ok();
      }
      return refuse(e.name, "appears twice or overlaps an earlier entry");
    }
    Is is = e.kind == Kind::kFolder ? Is::kFolder : e.kind == Kind::kFile ? Is::kFile : Is::kLink;
    if (e.kind == Kind::kSymlink || e.kind == Kind::kHardlink) {
      // An earlier link's target was followed as text while this place was not a link. With "x"
      // pointing to "d/f" already accepted, a link "d" arriving now would send "x" somewhere that
      // was never checked.
      if (auto t = through_.find(key); t != through_.end())
        return refuse(e.name, "would redirect the earlier link " + text::Quote(t->second));
      if (e.kind == Kind::kSymlink) {
        if (auto st = resolve(e); !st) return st;
      } else {
        // A hard link's target counts from the top of the archive, not from the link's folder as a
        // symlink's does, so it goes through the same name check as an entry.
        auto target = CheckName(e.link, limits_);
        if (!target) return Fail("archive hard link " + text::Quote(e.name) + " points outside the folder");
        auto t = seen_.find(fold(*target));
        if (target->empty() || t == seen_.end() || t->second.is != Is::kFile)
          return refuse(e.name, "a hard link to no earlier file of the archive");
        // The sink gets the normalised target, the same spelling under which the earlier file was
        // written.
        e.link = *target;
        is = Is::kFile;  // written as a copy: later entries see a file there
      }
      // Under Windows names no link gets through; the checks above still run first, so their more
      // exact messages win.
      if (limits_.windows_names) return refuse(e.name, "is a link");
    }
    seen_.emplace(key, What{is, e.path});
    return Ok();
  }

 private:
  enum class Is { kImplicitFolder, kFolder, kFile, kLink };
  struct What {
    Is is;
    std::string path;
  };

  // Windows names ignore case, so "Lib" and "lib" must share one key there, or one could overwrite
  // the other unnoticed. The paths kept for messages stay unfolded.
  std::string fold(std::string_view p) const { return limits_.windows_names ? text::ToLower(p) : std::string(p); }

  // Follows the target's elements from the link's folder as text: it must never climb out
  // of the tree, and never pass through a link (whose own target the text cannot see).
  Status resolve(const Entry& e) {
    const std::string& t = e.link;
    if (t.empty()) return refuse(e.name, "a link without a target");
    // The explicit length 3 puts the NUL into the searched set; a plain literal would end before
    // it.
    if (t.front() == '/' || t.find_first_of(std::string_view(":\\\0", 3)) != std::string::npos)
      return linkOutside(e.name);
    std::vector<std::string> stack = text::Split(e.path, '/');
    // The target counts from the folder that holds the link. For "a/b/l" with target "../c/f" the
    // stack goes a/b, a, a/c, a/c/f, and "a" and "a/c" are noted as steps. "../../../f" would need
    // to pop an empty stack and is refused.
    stack.pop_back();
    std::vector<std::string> parts = text::Split(t, '/');
    for (size_t i = 0; i < parts.size(); ++i) {
      const std::string& p = parts[i];
      if (p.empty() || p == ".") {
        if (i + 1 < parts.size() || stack.empty()) continue;
      } else if (p == "..") {
        if (stack.empty()) return linkOutside(e.name);
        stack.pop_back();
      } else {
        stack.push_back(p);
      }
      // The last element is not looked up: a link may point to a file, to another link or to
      // something that comes later. Only the steps on the way there must not be files or links.
      if (i + 1 == parts.size() || stack.empty()) continue;
      std::string at = fold(text::Join(stack, "/"));
      if (auto it = seen_.find(at); it != seen_.end() && (it->second.is == Is::kLink || it->second.is == Is::kFile))
        return refuse(e.name, "a link through " + text::Quote(it->second.path));
      through_.emplace(at, e.path);
    }
    return Ok();
  }

  const Limits& limits_;
  uint64_t entries_ = 0;
  std::unordered_map<std::string, What> seen_;
  std::unordered_map<std::string, std::string> through_;  // folder steps of link targets
};

// Checks an entry, hands it to the tracker and, for everything but file data, to the sink.
Status place(Entry& e, Tracker& tracker, Sink& sink, const Limits& limits) {
  auto path = CheckName(e.name, limits);
  if (!path) return Fail(path.error());
  if (path->empty()) {
    if (e.kind == Kind::kFolder) return Ok();  // "./": the target folder itself
    return refuse(e.name, "names the folder itself");
  }
  // From here on the checked path is what counts; e.name stays as the archive had it, for
  // messages.
  e.path = std::move(*path);
  // The tracker comes before the sink, so a refused entry is never handed on, and a hard link's
  // target is already normalised when Link is called.
  if (auto st = tracker.Add(e); !st) return st;
  switch (e.kind) {
    case Kind::kFolder: return sink.Folder(e);
    case Kind::kFile: return sink.BeginFile(e);
    default: return sink.Link(e);
  }
}

// ---- zip ----

struct ZipEntry {
  std::string name;
  uint16_t made_by = 0, flags = 0, method = 0;
  uint32_t crc = 0, attrs = 0;
  // Sizes and offset come from the central directory, with zip64 values put in by zip64Sizes.
  // offset is where the local header starts, while data stays 0 until locate has run.
  uint64_t csize = 0, usize = 0, offset = 0;
  uint64_t data = 0;  // start of the data, after the local header
};

std::unexpected<Error> zipFail(std::string_view what) { return Fail("zip: " + std::string(what)); }

struct Directory {
  uint64_t offset = 0, size = 0, count = 0;
};

Result<Directory> findDirectory(Source& src) {
  uint64_t size = src.Size();
  if (size < 22) return zipFail("too short for a zip archive");
  // The end record has 22 fixed bytes and a comment whose length is a 16-bit number, so it must
  // start within the last 22 + 65,535 bytes.
  uint64_t tail = std::min<uint64_t>(size, 22 + 65535);
  std::string buf(tail, '\0');
  if (auto st = src.ReadAt(size - tail, buf.data(), tail); !st) return Fail(st.error());
  // Searches backwards from the last place where a whole record fits. The test comes before the
  // decrement, so the unsigned index reaches 0 without wrapping: with tail 22 the body runs once,
  // with i = 0.
  for (size_t i = tail - 22 + 1; i-- > 0;) {
    const char* p = buf.data() + i;
    if (le32(p) != 0x06054b50) continue;
    if (i + 22 + le16(p + 20) != tail) continue;  // its comment must reach the end
    uint64_t eocd = size - tail + i;
    Directory d{le32(p + 16), le32(p + 12), le16(p + 10)};
    // Both disk numbers must be 0, and the entries on this disk must equal the entries in total.
    if (le16(p + 4) != 0 || le16(p + 6) != 0 || le16(p + 8) != le16(p + 10))
      return zipFail("archives in several parts are not supported");
    uint64_t end = eocd;
    // A field with all bits set means that the real value is in the zip64 record, found through
    // the 20-byte locator just before this one. Without a locator the numbers are taken as they
    // stand, since 65,535 entries is also a valid count.
    if ((d.offset == 0xffffffff || d.size == 0xffffffff || d.count == 0xffff) && eocd >= 20) {
      char loc[20];
      if (auto st = src.ReadAt(eocd - 20, loc, 20); !st) return Fail(st.error());
      if (le32(loc) == 0x07064b50) {
        uint64_t at = le64(loc + 8);
        char rec[56];
        if (at > size - 56 || !src.ReadAt(at, rec, 56) || le32(rec) != 0x06064b50)
          return zipFail("damaged zip64 end record");
        d = Directory{le64(rec + 48), le64(rec + 40), le64(rec + 32)};
        end = at;
      }
    }
    // The directory must fill the space up to the end record exactly: with the record at 1000 and
    // offset 900, only size 100 passes. The offset is compared first so that the subtraction
    // cannot wrap.
    if (d.offset > end || d.size != end - d.offset) return zipFail("the central directory is not where the end record says");
    return d;
  }
  return zipFail("no end of central directory (not a zip archive, or truncated)");
}

// Walks the extra field's records, each an id, a length and a body; fewer than 4 bytes left at the
// end are ignored.
Status zip64Sizes(std::string_view extra, ZipEntry& z) {
  while (extra.size() >= 4) {
    uint16_t id = le16(extra.data()), len = le16(extra.data() + 2);
    if (len > extra.size() - 4) return zipFail("damaged extra field of " + text::Quote(z.name));
    std::string_view body = extra.substr(4, len);
    if (id == 1) {
      auto take = [&](uint64_t& v) -> bool {
        if (body.size() < 8) return false;
        v = le64(body.data());
        body.remove_prefix(8);
        return true;
      };
      // The zip64 body holds only the values whose 32-bit field is all ones, in this fixed order.
      // If just the offset is, the first 8 bytes are the offset, so taking values without looking
      // at the fields would mix them up.
      if ((z.usize == 0xffffffff && !take(z.usize)) || (z.csize == 0xffffffff && !take(z.csize)) ||
          (z.offset == 0xffffffff && !take(z.offset)))
        return zipFail("damaged zip64 field of " + text::Quote(z.name));
    }
    extra.remove_prefix(4 + len);
  }
  return Ok();
}

Result<std::vector<ZipEntry>> readDirectory(Source& src, const Directory& d, const Limits& limits) {
  // Count and size are the archive's own claims, so both are limited before memory is set aside
  // for them.
  if (d.count > limits.max_entries)
    return Fail("archive has more than " + std::to_string(limits.max_entries) + " entries: refused");
  if (d.size > (uint64_t(64) << 20)) return zipFail("central directory too large");
  std::string cd(d.size, '\0');
  if (auto st = src.ReadAt(d.offset, cd.data(), cd.size()); !st) return Fail(st.error());
  std::vector<ZipEntry> out;
  size_t pos = 0;
  for (uint64_t i = 0; i < d.count; ++i) {
    if (cd.size() - pos < 46 || le32(cd.data() + pos) != 0x02014b50) return zipFail("damaged central directory");
    const char* p = cd.data() + pos;
    ZipEntry z;
    z.made_by = le16(p + 4);
    z.flags = le16(p + 8);
    z.method = le16(p + 10);
    z.crc = le32(p + 16);
    z.csize = le32(p + 20);
    z.usize = le32(p + 24);
    size_t n = le16(p + 28), m = le16(p + 30), k = le16(p + 32);
    z.attrs = le32(p + 38);
    z.offset = le32(p + 42);
    // Name, extra field and comment follow the 46 fixed bytes. pos never passes the end, so these
    // subtractions cannot wrap.
    if (cd.size() - pos - 46 < n + m + k) return zipFail("damaged central directory");
    z.name.assign(p + 46, n);
    if (auto st = zip64Sizes(std::string_view(p + 46 + n, m), z); !st) return Fail(st.error());
    pos += 46 + n + m + k;
    out.push_back(std::move(z));
  }
  // The stated count of entries must use up the directory to the last byte; leftovers mean that
  // count and contents disagree.
  if (pos != cd.size()) return zipFail("damaged central directory");
  return out;
}

// Reads each local header, and refuses entries whose data overlap each other or the
// directory (the trick of bombs that reuse one compressed stream).
Status locate(Source& src, std::vector<ZipEntry>& entries, uint64_t cd_offset) {
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (auto& z : entries) {
    char h[30];
    // The tests run left to right: the offset is known to be at most cd_offset before it is
    // subtracted, and the signature is looked at only once the header has been read.
    if (z.offset > cd_offset || cd_offset - z.offset < 30 || !src.ReadAt(z.offset, h, 30) || le32(h) != 0x04034b50)
      return zipFail("no local header for " + text::Quote(z.name));
    // The lengths are read from the local header, because its extra field may be longer or shorter
    // than the directory's; using the directory's would misplace the data.
    uint64_t n = le16(h + 26), m = le16(h + 28);
    z.data = z.offset + 30 + n + m;
    if (z.data > cd_offset || z.csize > cd_offset - z.data)
      return zipFail("the data of " + text::Quote(z.name) + " runs past its place");
    std::string local(n, '\0');
    if (auto st = src.ReadAt(z.offset + 30, local.data(), n); !st) return st;
    // The names and places checked later come from the directory, so a local header telling
    // another story is refused.
    if (local != z.name || le16(h + 8) != z.method)
      return zipFail("the local header of " + text::Quote(z.name) + " differs from the directory");
    // Each range runs from the local header to the end of the compressed data.
    ranges.emplace_back(z.offset, z.data + z.csize);
  }
  // Once sorted by start, comparing neighbours is enough: 0 to 100 followed by 90 to 200 is
  // refused, while a start at exactly 100 passes. Gaps are allowed.
  std::sort(ranges.begin(), ranges.end());
  for (size_t i = 1; i < ranges.size(); ++i)
    if (ranges[i].first < ranges[i - 1].second) return zipFail("entries overlap: refused");
  return Ok();
}

// What the entry is: from the Unix mode when a Unix system made the archive.
Result<Entry> zipEntry(const ZipEntry& z) {
  Entry e;
  e.name = z.name;
  e.size = z.usize;
  e.kind = z.name.ends_with('/') ? Kind::kFolder : Kind::kFile;
  uint32_t mode = z.attrs >> 16;
  // The high byte of made_by is the system, 3 for Unix, which keeps the file mode in the upper 16
  // bits of the attributes. Otherwise only a trailing slash tells a folder from a file.
  if ((z.made_by >> 8) == 3 && mode != 0) {
    uint32_t type = mode & 0170000;
    if (type == 0040000) e.kind = Kind::kFolder;
    else if (type == 0120000) return refuse(z.name, "is a link");
    else if (type != 0100000 && type != 0) return refuse(z.name, "is a device or FIFO");
    // Keeps the permission bits and drops set-user-ID, set-group-ID and sticky: 0104755 becomes
    // 0755.
    e.mode = mode & 0777;
  }
  // A folder's stored mode is ignored: one without write permission would block the files that go
  // into it.
  if (e.kind == Kind::kFolder) e.mode = 0755;
  if (z.flags & 1) return refuse(z.name, "is encrypted");
  if (z.method != 0 && z.method != 8) return refuse(z.name, "uses an unsupported compression method");
  if (z.method == 0 && z.csize != z.usize) return zipFail("stored entry " + text::Quote(z.name) + " with two sizes");
  if (e.kind == Kind::kFolder && z.usize != 0) return refuse(z.name, "a folder with data");
  return e;
}

// Needs z.data from locate. The length and CRC-32 can be judged only after the last byte, so on an
// error the sink has a file begun and perhaps partly written, and EndFile is not called for it.
Status inflateEntry(Source& src, const ZipEntry& z, Sink& sink) {
  auto damaged = [&](std::string_view why) { return zipFail(text::Quote(z.name) + ": " + std::string(why)); };
  std::unique_ptr<char[]> in(new char[kChunk]), out(new char[kChunk]);
  uint32_t crc = crc32(0, nullptr, 0);
  uint64_t done = 0, read = 0;
  if (z.method == 0) {
    while (read < z.csize) {
      size_t n = std::min<uint64_t>(kChunk, z.csize - read);
      if (auto st = src.ReadAt(z.data + read, in.get(), n); !st) return st;
      read += n;
      crc = crc32(crc, reinterpret_cast<Bytef*>(in.get()), uInt(n));
      if (auto st = sink.Write(std::string_view(in.get(), n)); !st) return st;
    }
    done = read;
  } else {
    z_stream zs{};
    // Negative window bits mean raw deflate data: a zip entry has no zlib header or trailer around
    // it.
    if (inflateInit2(&zs, -MAX_WBITS) != Z_OK) return damaged("cannot start inflating");
    // Ends the stream on each of the returns below.
    std::unique_ptr<z_stream, int (*)(z_stream*)> guard(&zs, inflateEnd);
    int rc = Z_OK;
    while (rc != Z_STREAM_END) {
      if (zs.avail_in == 0) {
        if (read == z.csize) return damaged("compressed data ends early (damaged or truncated)");
        size_t n = std::min<uint64_t>(kChunk, z.csize - read);
        if (auto st = src.ReadAt(z.data + read, in.get(), n); !st) return st;
        read += n;
        zs.next_in = reinterpret_cast<Bytef*>(in.get());
        zs.avail_in = uInt(n);
      }
      zs.next_out = reinterpret_cast<Bytef*>(out.get());
      zs.avail_out = uInt(kChunk);
      rc = inflate(&zs, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
        return damaged(std::string("damaged data (") + (zs.msg ? zs.msg : zError(rc)) + ")");
      size_t got = kChunk - zs.avail_out;
      // Checked before the write, so the sink never gets more than the stated size. ReadZip held
      // the stated sizes against the limits, and that check only counts if they are kept here.
      if (got > z.usize - done) return damaged("more data than its stated size");
      done += got;
      crc = crc32(crc, reinterpret_cast<Bytef*>(out.get()), uInt(got));
      if (auto st = sink.Write(std::string_view(out.get(), got)); !st) return st;
    }
  }
  if (done != z.usize) return damaged("less data than its stated size");
  if (crc != z.crc) return damaged("CRC-32 differs (damaged archive)");
  return Ok();
}

// ---- tar.gz ----

class GzipStream {
 public:
  GzipStream(Source& src, const Limits& limits) : src_(src), limits_(limits), in_(new char[kChunk]) {
    // Adding 16 makes zlib expect a gzip header and check the trailer's CRC and length. A
    // constructor cannot return an error, so ok_ holds the outcome for the first Read.
    ok_ = inflateInit2(&zs_, 16 + MAX_WBITS) == Z_OK;
  }
  ~GzipStream() { inflateEnd(&zs_); }

  // Up to n bytes; 0 only at the proper end of the stream.
  Result<size_t> Read(char* buf, size_t n) {
    if (!ok_) return Fail("gzip: cannot start inflating");
    zs_.next_out = reinterpret_cast<Bytef*>(buf);
    zs_.avail_out = uInt(n);
    // inflate may take in a header or an empty member without giving any output, so this goes on
    // until at least one byte is there; a 0 returned early would be taken for the end.
    while (zs_.avail_out == uInt(n) && !ended_) {
      if (zs_.avail_in == 0) {
        if (pos_ == src_.Size()) return Fail("gzip: the stream ends early (truncated archive)");
        size_t k = std::min<uint64_t>(kChunk, src_.Size() - pos_);
        if (auto st = src_.ReadAt(pos_, in_.get(), k); !st) return Fail(st.error());
        pos_ += k;
        zs_.next_in = reinterpret_cast<Bytef*>(in_.get());
        zs_.avail_in = uInt(k);
      }
      int rc = inflate(&zs_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        // The stream is over only when a member ends and no input is left. Whatever follows is
        // read as another gzip member, so stray bytes after the last one fail as damaged data.
        if (zs_.avail_in == 0 && pos_ == src_.Size()) {
          ended_ = true;
        } else if (inflateReset(&zs_) != Z_OK) {  // another member follows
          return Fail("gzip: cannot go on to the next member");
        }
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return Fail(std::string("gzip: damaged data (") + (zs_.msg ? zs_.msg : zError(rc)) + ")");
      }
    }
    size_t got = n - zs_.avail_out;
    total_ += got;
    // Counts what really came out, with headers, padding and skipped entries included, so the
    // ratio holds whatever sizes the tar headers state.
    if (auto st = checkRatio(total_, src_.Size(), limits_); !st) return Fail(st.error());
    return got;
  }

  Status ReadFull(char* buf, size_t n) {
    while (n > 0) {
      auto got = Read(buf, n);
      if (!got) return Fail(got.error());
      // ReadTarGz compares the start of this message to tell a missing end marker from other
      // errors, so the two texts must change together.
      if (*got == 0) return Fail("tar: the archive ends inside an entry (truncated)");
      buf += *got;
      n -= *got;
    }
    return Ok();
  }

  // A gzip stream cannot seek, so skipped data is inflated and thrown away, and still counts
  // towards the ratio.
  Status Skip(uint64_t n) {
    char buf[4096];
    while (n > 0) {
      size_t k = std::min<uint64_t>(n, sizeof buf);
      if (auto st = ReadFull(buf, k); !st) return st;
      n -= k;
    }
    return Ok();
  }

 private:
  Source& src_;
  const Limits& limits_;
  z_stream zs_{};
  bool ok_ = false, ended_ = false;
  std::unique_ptr<char[]> in_;
  // pos_ counts compressed bytes taken from the source, total_ the unpacked bytes given out.
  uint64_t pos_ = 0, total_ = 0;
};

// A text that fills its tar field has no NUL after it, so the length is bounded by the field.
std::string field(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

// An octal number (blanks and NULs around it), or GNU's base-256 form.
Result<uint64_t> number(const char* p, size_t n) {
  // The top bit of the first byte marks base-256. Only exactly 0x80 is taken, which leaves the
  // value to the remaining bytes; negative numbers start with 0xff and are refused.
  if (uint8_t(p[0]) & 0x80) {
    if (uint8_t(p[0]) != 0x80) return Fail("tar: negative number in a header");
    uint64_t v = 0;
    for (size_t i = 1; i < n; ++i) {
      // Below 2^55 before a shift by 8 means below 2^63 after it, so the result also fits a signed
      // 64-bit number. The octal branch keeps the same bound with 2^60 and a factor of 8.
      if (v >> 55) return Fail("tar: number too large in a header");
      v = v << 8 | uint8_t(p[i]);
    }
    return v;
  }
  size_t i = 0;
  while (i < n && (p[i] == ' ' || p[i] == '\0')) ++i;
  uint64_t v = 0;
  for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
    if (v >> 60) return Fail("tar: number too large in a header");
    v = v * 8 + uint64_t(p[i] - '0');
  }
  for (; i < n; ++i)
    if (p[i] != ' ' && p[i] != '\0') return Fail("tar: damaged number in a header");
  // "0000644" followed by a NUL gives 420, which is octal 644; a field of only blanks and NULs
  // gives 0.
  return v;
}

// The sum runs over the header with its own checksum field counted as eight blanks. Some old tars
// added the bytes as signed chars, so either sum is accepted; they differ only when a byte is 0x80
// or higher.
bool checksumOk(const char* h) {
  auto want = number(h + 148, 8);
  if (!want) return false;
  uint64_t u = 0;
  int64_t s = 0;
  for (int i = 0; i < 512; ++i) {
    char c = (i >= 148 && i < 156) ? ' ' : h[i];
    u += uint8_t(c);
    s += static_cast<signed char>(c);
  }
  return *want == u || int64_t(*want) == s;
}

// The records of a pax extended header that matter here.
// size: -1 when the header states none.
Status paxRecords(std::string_view data, std::string& path, std::string& link, int64_t& size) {
  while (!data.empty()) {
    size_t sp = data.find(' ');
    long long len = 0;
    // A record is its length, a blank, key=value and a newline, and the length counts all of it,
    // its own digits too. "12 path=a/b" and a newline make 12 bytes, of which the 8 after the
    // blank and before the newline are the pair.
    if (sp == std::string_view::npos || !text::ParseInt(data.substr(0, sp), &len) || len <= 0 ||
        uint64_t(len) > data.size() || data[len - 1] != '\n')
      return Fail("tar: damaged pax header");
    std::string_view rec = data.substr(sp + 1, len - sp - 2);
    size_t eq = rec.find('=');
    if (eq == std::string_view::npos) return Fail("tar: damaged pax header");
    std::string_view key = rec.substr(0, eq), value = rec.substr(eq + 1);
    if (key == "path") path = value;
    else if (key == "linkpath") link = value;
    else if (key == "size") {
      long long v = 0;
      if (!text::ParseInt(value, &v) || v < 0) return Fail("tar: damaged pax size");
      size = v;
    }
    data.remove_prefix(len);
  }
  return Ok();
}

// Read may return less than asked, so the size goes down by what came; asking for no more than is
// left keeps the stream from running into the padding.
Status copyData(GzipStream& gz, Sink& sink, uint64_t size) {
  std::unique_ptr<char[]> buf(new char[kChunk]);
  while (size > 0) {
    auto got = gz.Read(buf.get(), std::min<uint64_t>(kChunk, size));
    if (!got) return Fail(got.error());
    if (*got == 0) return Fail("tar: the archive ends inside an entry (truncated)");
    if (auto st = sink.Write(std::string_view(buf.get(), *got)); !st) return st;
    size -= *got;
  }
  return Ok();
}

// Tar data fills whole 512-byte blocks: 1,000 bytes need 24 more. The outer remainder makes it 0
// instead of 512 for an exact multiple such as 1,024.
uint64_t padding(uint64_t size) { return (512 - size % 512) % 512; }

}  // namespace

Status MemorySource::ReadAt(uint64_t offset, char* buf, size_t n) {
  // Subtracts instead of adding offset and n, because a huge offset could make the sum wrap and
  // pass.
  if (offset > bytes_.size() || n > bytes_.size() - offset) return Fail("archive: read past the end");
  std::memcpy(buf, bytes_.data() + offset, n);
  return Ok();
}

// Returns the name as a relative path with "/" between its elements: "./a//b/" becomes "a/b". "./"
// gives an empty path, the target folder itself, which callers must handle.
Result<std::string> CheckName(std::string_view name, const Limits& limits) {
  std::string s(name);
  for (char& c : s) {
    // Unsigned, so that the bytes of UTF-8 characters, 0x80 and up, do not pass for control
    // characters.
    auto u = uint8_t(c);
    if (u < 0x20 || u == 0x7f) return refuse(name, "a control character in the name");
    if (c == ':') return leaves(name);
    if (c == '\\') {
      if (!limits.windows_names) return refuse(name, "a backslash in the name");
      c = '/';
    }
    if (limits.windows_names && std::string_view("<>\"|?*").find(c) != std::string_view::npos)
      return refuse(name, "a character that Windows forbids in names");
  }
  if (s.starts_with('/')) return leaves(name);
  std::vector<std::string> kept;
  for (const std::string& el : text::Split(s, '/')) {
    if (el.empty() || el == ".") continue;
    if (el == "..") return leaves(name);
    // Windows drops trailing dots and blanks, so "a." and "a" would be one file there while the
    // tracker saw two.
    if (el.back() == '.' || el.back() == ' ') return refuse(name, "a name element ending in a dot or blank");
    if (isDeviceName(el)) return refuse(name, "a device name");
    kept.push_back(el);
  }
  return text::Join(kept, "/");
}

Status ReadZip(Source& src, Sink& sink, const Limits& limits) {
  auto dir = findDirectory(src);
  if (!dir) return Fail(dir.error());
  auto entries = readDirectory(src, *dir, limits);
  if (!entries) return Fail(entries.error());
  uint64_t total = 0;
  for (const auto& z : *entries) {
    // A single size over the limit is refused before it is added, so one huge stated size cannot
    // wrap the sum.
    if (z.usize > limits.max_total) return checkTotal(z.usize, src.Size(), limits);
    total += z.usize;
    if (auto st = checkTotal(total, src.Size(), limits); !st) return st;
  }
  // Also fills in where each entry's data starts, which inflateEntry needs below.
  if (auto st = locate(src, *entries, dir->offset); !st) return st;
  // Every name and place is checked before anything is written.
  std::vector<Entry> checked;
  // place() is not used here because it calls the sink right after each check; this loop only
  // checks and collects.
  Tracker tracker(limits);
  for (const auto& z : *entries) {
    auto e = zipEntry(z);
    if (!e) return Fail(e.error());
    auto path = CheckName(e->name, limits);
    if (!path) return Fail(path.error());
    if (path->empty() && e->kind != Kind::kFolder) return refuse(e->name, "names the folder itself");
    e->path = *path;
    if (!path->empty())
      if (auto st = tracker.Add(*e); !st) return st;
    // Entries with an empty path are kept too, so that index i means the same entry in checked and
    // in entries when the data is read.
    checked.push_back(std::move(*e));
  }
  for (size_t i = 0; i < checked.size(); ++i) {
    const Entry& e = checked[i];
    if (e.path.empty()) continue;
    if (e.kind == Kind::kFolder) {
      if (auto st = sink.Folder(e); !st) return st;
      continue;
    }
    if (auto st = sink.BeginFile(e); !st) return st;
    if (auto st = inflateEntry(src, (*entries)[i], sink); !st) return st;
    if (auto st = sink.EndFile(); !st) return st;
  }
  return Ok();
}

Status ReadTarGz(Source& src, Sink& sink, const Limits& limits) {
  GzipStream gz(src, limits);
  Tracker tracker(limits);
  // Extension headers come before the entry they describe. These three carry their values to the
  // next real header, where std::exchange resets them so that they apply only once.
  std::string long_name, long_link;
  int64_t pax_size = -1;
  uint64_t total = 0;
  char h[512];
  for (;;) {
    if (auto st = gz.ReadFull(h, 512); !st)
      return Fail(st.error().message().starts_with("tar: the archive ends")
                      ? Error("tar: no end marker (truncated archive)")
                      : st.error());
    // A block of zeros marks the end of the archive; one is enough here.
    if (std::all_of(h, h + 512, [](char c) { return c == 0; })) break;
    if (!checksumOk(h)) return Fail("tar: header checksum wrong (damaged archive)");
    auto size = number(h + 124, 12);
    if (!size) return Fail(size.error());
    char type = h[156];
    // 'x' is a pax header for the next entry, 'L' and 'K' are GNU's long name and long link
    // target. A global pax header, 'g', is read past but not applied.
    if (type == 'x' || type == 'g' || type == 'L' || type == 'K') {
      if (*size > (1 << 20)) return Fail("tar: extended header too large");
      std::string data(*size, '\0');
      if (auto st = gz.ReadFull(data.data(), data.size()); !st) return st;
      if (auto st = gz.Skip(padding(*size)); !st) return st;
      if (type == 'x') {
        if (auto st = paxRecords(data, long_name, long_link, pax_size); !st) return st;
      } else if (type == 'L') {
        long_name = data.substr(0, strnlen(data.data(), data.size()));
      } else if (type == 'K') {
        long_link = data.substr(0, strnlen(data.data(), data.size()));
      }
      continue;
    }
    Entry e;
    e.name = field(h, 100);
    // The ustar format splits long names: prefix "a/b" and name "c" give "a/b/c". GNU's own format
    // has a blank after "ustar" and uses these bytes differently, so the NUL must match too.
    if (std::memcmp(h + 257, "ustar\0", 6) == 0 && h[345] != '\0') e.name = field(h + 345, 155) + "/" + e.name;
    if (!long_name.empty()) e.name = std::exchange(long_name, {});
    e.link = field(h + 157, 100);
    if (!long_link.empty()) e.link = std::exchange(long_link, {});
    // The pax size replaces the header's and tells how many bytes really follow, so it must be set
    // before e.size, the copy and the padding are worked out from it.
    if (pax_size >= 0) *size = uint64_t(std::exchange(pax_size, -1));
    auto mode = number(h + 100, 8);
    e.mode = mode ? uint32_t(*mode & 0777) : 0644;
    e.size = *size;
    uint64_t data = *size;
    switch (type) {
      case '0': case '\0': case '7':
        // Old tars have no type for folders and mark them by a trailing slash.
        e.kind = e.name.ends_with('/') ? Kind::kFolder : Kind::kFile;
        break;
      case '1': e.kind = Kind::kHardlink; break;
      case '2': e.kind = Kind::kSymlink; break;
      case '5': e.kind = Kind::kFolder; break;
      case '3': case '4': case '6': return refuse(e.name, "is a device or FIFO");
      default:  // other special kinds carry nothing to unpack
        if (auto st = gz.Skip(data + padding(data)); !st) return st;
        continue;
    }
    if (e.kind == Kind::kFile) {
      // With a limit of 100 and 60 used, a file of 1,000 exceeds the 40 left. Its size is cut to
      // 101 for the message, so the sum, 161, is still over the limit but cannot wrap.
      if (*size > limits.max_total - std::min(total, limits.max_total))
        return checkTotal(total + std::min(*size, limits.max_total + 1), src.Size(), limits);
      total += *size;
    } else {
      // The sink is told 0 for links and folders, while data keeps the stated size so that any
      // bytes that follow are still skipped.
      e.size = 0;
      if (e.kind == Kind::kFolder) e.mode = 0755;
    }
    if (auto st = place(e, tracker, sink, limits); !st) return st;
    if (e.kind == Kind::kFile) {
      if (auto st = copyData(gz, sink, data); !st) return st;
      if (auto st = sink.EndFile(); !st) return st;
      // The contents have been read, so only the padding is left to skip; for a link or folder the
      // Skip below covers both.
      data = 0;
    }
    if (auto st = gz.Skip(data + padding(*size)); !st) return st;
  }
  // The rest is padding; reading it to the end checks the gzip trailer (a cut stream fails).
  char buf[4096];
  // Read applies the ratio limit here too, so padding cannot go on without end.
  for (;;) {
    auto got = gz.Read(buf, sizeof buf);
    if (!got) return Fail(got.error());
    if (*got == 0) return Ok();
  }
}

}  // namespace quorvane::archive
