// The careful operations that are the same on both systems; each half opens, lists,
// renames and deletes in its own way (posix/careful.cpp, windows/careful.cpp).
#include "platform/careful.h"

#include <algorithm>

#include "platform/shared.h"

namespace quorvane::platform {

// Callers recognise these three with Is(), not by their text, so a message with more detail has to
// carry the constant as its cause, as the WithCause calls below do.
const Error kNotRegular{"not a regular file"};
const Error kTooLarge{"larger than the cap"};
const Error kMissing{"no such file or folder"};

namespace shared {

// Empty elements are dropped, so "a//b/" gives {"a", "b"} and "" gives an empty list, which stands
// for the root itself. One refused element fails the whole path.
Result<std::vector<std::string>> Elements(const std::string& rel, std::string_view refused) {
  std::vector<std::string> out;
  size_t i = 0;
  // <= lets the round at i == rel.size() run; it sees an empty element, drops it and ends the loop
  // with i one past the size.
  while (i <= rel.size()) {
    size_t j = rel.find('/', i);
    if (j == std::string::npos) j = rel.size();
    std::string e = rel.substr(i, j - i);
    if (e == "." || e == ".." || e.find_first_of(refused) != std::string::npos)
      return Fail("path " + rel + ": not a plain relative path");
    if (!e.empty()) out.push_back(std::move(e));
    i = j + 1;
  }
  return out;
}

std::string Joined(const std::string& root, const std::string& rel) { return rel.empty() ? root : root + "/" + rel; }

Result<std::string> ReadCapped(const std::string& what, int64_t size, size_t cap,
                               const std::function<Result<size_t>(char* buf, size_t n)>& read) {
  // Checked before anything is allocated or read. The cast turns a negative size into a huge one,
  // which fails here as well.
  if (static_cast<uint64_t>(size) > cap)
    return Fail(Error::WithCause(
        what + ": " + std::to_string(size) + " bytes, " + kTooLarge.message() + " of " + std::to_string(cap), kTooLarge));
  std::string out(static_cast<size_t>(size), '\0');
  size_t got = 0;
  // Read one byte past the cap at most: a file that grows after the size was taken is cut,
  // not read whole.
  while (true) {
    if (got == out.size()) {
      // With size 10 and cap 100 the buffer fills at 10, grows to min(101, 65546) = 101 and stops
      // once 101 bytes are in. A file of exactly 100 bytes also gets the extra byte of room, and
      // the read returning 0 there proves it ends at the cap.
      if (out.size() > cap) break;
      out.resize(std::min(cap + 1, out.size() + 65536));
    }
    auto n = read(out.data() + got, out.size() - got);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    got += *n;
  }
  if (got > cap) return Fail(Error::WithCause(what + ": " + kTooLarge.message() + " of " + std::to_string(cap), kTooLarge));
  // Drops the unused room from growing, and the zero bytes left when the file shrank after its
  // size was taken.
  out.resize(got);
  return out;
}

// For input whose size is not known beforehand. The cap is tested before each append, so out never
// exceeds it and exactly cap bytes still pass.
Result<std::string> ReadToEnd(const std::string& what, size_t cap,
                              const std::function<Result<size_t>(char* buf, size_t n)>& read) {
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (out.size() + *n > cap) return Fail(what + ": larger than " + std::to_string(cap) + " bytes");
    out.append(buf, *n);
  }
  return out;
}

// A short read is continued from where it stopped; only a read of 0 bytes means the end. Asking
// for 4 bytes at offset 5 of a 7-byte file gets 2, then 0 at offset 7, and fails with 2 bytes
// missing. buf may be partly filled on failure.
Status ReadExactly(const std::string& what, int64_t offset, char* buf, size_t n,
                   const std::function<Result<size_t>(int64_t offset, char* buf, size_t n)>& some) {
  size_t done = 0;
  while (done < n) {
    const int64_t at = offset + static_cast<int64_t>(done);
    auto got = some(at, buf + done, n - done);
    if (!got) return std::unexpected(got.error());
    if (*got == 0)
      return Fail("read " + what + ": the file ends early at " + std::to_string(at) + " (" + std::to_string(n - done) +
                  " bytes missing)");
    done += *got;
  }
  return Ok();
}

}  // namespace shared

namespace {

// The held folder of rel's last element and that element's name.
struct Parent {
  CarefulDir dir;
  std::string name;
};

// "spool/errors/a.json" gives the held folder spool/errors and the name a.json; a single element
// gives root itself. A path without elements is an error, since the callers need a file name.
Result<Parent> parentOf(const std::string& root, const std::string& rel) {
  auto elems = shared::Elements(rel, shared::kRefusedInElement);
  if (!elems) return std::unexpected(elems.error());
  if (elems->empty()) return Fail(shared::Joined(root, rel) + ": no file named");
  std::string up;
  for (size_t i = 0; i + 1 < elems->size(); ++i) up += (i == 0 ? "" : "/") + (*elems)[i];
  auto dir = CarefulDir::Open(root, up);
  if (!dir) {
    // Named for the whole path, as the caller asked for it.
    if (dir.error().Is(kMissing))
      return Fail(Error::WithCause(shared::Joined(root, rel) + ": " + kMissing.message(), kMissing));
    return std::unexpected(dir.error());
  }
  return Parent{std::move(*dir), elems->back()};
}

}  // namespace

// p keeps the folder held until the read is done, so the name is looked up in the folder that was
// checked, not by the full path again.
Result<std::string> CarefulRead(const std::string& root, const std::string& rel, size_t cap) {
  auto p = parentOf(root, rel);
  if (!p) return std::unexpected(p.error());
  return p->dir.Read(p->name, cap);
}

Result<CarefulFile> CarefulFile::Open(const std::string& root, const std::string& rel) {
  auto p = parentOf(root, rel);
  if (!p) return std::unexpected(p.error());
  return p->dir.OpenFile(p->name);
}

Status CarefulFile::ReadExactly(int64_t offset, char* buf, size_t n) const {
  return shared::ReadExactly(what_, offset, buf, n,
                             [this](int64_t at, char* b, size_t k) { return ReadSome(at, b, k); });
}

Result<CarefulEntry> CarefulStat(const std::string& root, const std::string& rel) {
  auto p = parentOf(root, rel);
  if (!p) return std::unexpected(p.error());
  return p->dir.Stat(p->name);
}

// Opens rel itself instead of going through parentOf, which would refuse the "" that means root
// here.
Result<std::vector<CarefulEntry>> CarefulList(const std::string& root, const std::string& rel,
                                              std::vector<std::string>* folders) {
  auto dir = CarefulDir::Open(root, rel);
  if (!dir) return std::unexpected(dir.error());
  return dir->List(folders);
}

Status CarefulRemove(const std::string& root, const std::string& rel) {
  auto p = parentOf(root, rel);
  if (!p) {
    // A missing folder on the way means the file is gone already, so that is success; other errors
    // are passed on.
    if (p.error().Is(kMissing)) return Ok();
    return std::unexpected(p.error());
  }
  return p->dir.Remove(p->name);
}

// Unlike in CarefulRemove, a missing folder on the way is an error here.
Status CarefulRename(const std::string& root, const std::string& rel, const std::string& new_name) {
  auto p = parentOf(root, rel);
  if (!p) return std::unexpected(p.error());
  return p->dir.Rename(p->name, new_name);
}

}  // namespace quorvane::platform
