// Reading preinstall.json. The hook reads it on every event and it can list many thousands
// of chats and files, so it is scanned in one pass without building a document: strings
// without escapes stay views into the file's bytes. The whole file is still checked, so a
// damaged snapshot fails the same way for Load and LoadIndex. The hook itself asks the chat
// index beside the snapshot (chat_index.cpp) and reads the snapshot whole only when that
// index is missing or stale.
#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/path.h"

#include "base/text.h"
#include "platform/fs.h"
#include "preinstall/snapshot.h"

namespace quorvane::preinstall {
namespace {

// Deeper nesting is refused rather than recursed into (snapshots nest three levels).
constexpr int kMaxDepth = 512;

// What a scan gives: views into the scanned text or into owned strings.
struct Decoded {
  std::string_view created_at;
  bool has_created_at = false;
  std::map<std::string, std::vector<std::string_view>, std::less<>> chats;
  std::map<std::string, int64_t> files;
  std::vector<std::unique_ptr<std::string>> owned;
};

// Whether any of the n bytes at p is a control character (below 0x20): eight bytes a step,
// since most of a snapshot is text that only needs this check.
bool hasControl(const char* p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    // a byte below 0x20 borrows when 0x20 is taken away and had its top bit clear before
    if (((w - 0x2020202020202020ULL) & ~w & 0x8080808080808080ULL) != 0) return true;
  }
  for (; i < n; ++i) {
    if (static_cast<unsigned char>(p[i]) < 0x20) return true;
  }
  return false;
}

enum class Files { kKeep, kSkip };

class Scanner {
 public:
  Scanner(std::string_view text, Files files, Decoded& out) : s_(text), files_(files), out_(out) {}

  Status Run() {
    ws();
    if (peek() != '{') return fail("expected an object");
    if (auto st = object([&](std::string_view key) { return member(key); }); !st) return st;
    ws();
    if (pos_ != s_.size()) return fail("unexpected data after the object");
    return Ok();
  }

 private:
  std::unexpected<Error> fail(const char* what) const {
    return Fail(std::string("json: ") + what + " at byte " + std::to_string(pos_));
  }
  char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
  void ws() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }
  bool eat(char c) {
    ws();
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  bool literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  bool null() {
    ws();
    return literal("null");
  }

  // "{" members "}" with fn called at each value (after the colon), given the key.
  enum class Keys { kKeep, kSkip };
  template <typename Fn>
  Status object(Fn&& fn, Keys keys = Keys::kKeep) {
    if (!eat('{')) return fail("expected an object");
    if (eat('}')) return Ok();
    for (;;) {
      ws();
      std::string_view key;
      if (auto st = keys == Keys::kKeep ? string(&key) : skipString(); !st) return st;
      if (!eat(':')) return fail("expected a colon");
      if (auto st = fn(key); !st) return st;
      if (eat(',')) continue;
      if (eat('}')) return Ok();
      return fail("expected a comma or the end of the object");
    }
  }

  Status member(std::string_view key) {
    if (text::EqualFold(key, "created_at")) {
      if (null()) return Ok();
      ws();
      if (peek() != '"') return fail("created_at: expected a text");
      out_.has_created_at = true;
      return string(&out_.created_at);
    }
    if (text::EqualFold(key, "chats")) {
      if (null()) return Ok();
      return object([&](std::string_view tool) { return chatList(tool); });
    }
    if (text::EqualFold(key, "files")) {
      if (null()) return Ok();
      return object([&](std::string_view path) { return fileOffset(path); },
                    files_ == Files::kKeep ? Keys::kKeep : Keys::kSkip);
    }
    return skip(0);
  }

  Status chatList(std::string_view tool) {
    auto& ids = out_.chats[std::string(tool)];
    ids.clear();  // a repeated key replaces the list
    if (null()) return Ok();
    if (!eat('[')) return fail("chats: expected a list");
    if (eat(']')) return Ok();
    for (;;) {
      std::string_view id;
      if (!null()) {
        ws();
        if (peek() != '"') return fail("chats: expected a text");
        if (auto st = string(&id); !st) return st;
      }
      ids.push_back(id);
      if (eat(',')) continue;
      if (eat(']')) return Ok();
      return fail("expected a comma or the end of the list");
    }
  }

  Status fileOffset(std::string_view path) {
    int64_t value = 0;
    if (!null()) {
      ws();
      size_t start = pos_;
      if (auto st = number(); !st) return st;
      long long v = 0;
      if (!text::ParseInt(s_.substr(start, pos_ - start), &v)) return fail("files: expected a 64-bit integer");
      value = v;
    }
    if (files_ == Files::kKeep) out_.files[std::string(path)] = value;
    return Ok();
  }

  Status number() {
    size_t start = pos_;
    if (peek() == '-') ++pos_;
    auto digits = [&] {
      size_t from = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    size_t first = pos_;
    size_t n = digits();
    if (n == 0 || (n > 1 && s_[first] == '0')) return fail("bad number");
    if (peek() == '.') {
      ++pos_;
      if (digits() == 0) return fail("bad number");
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (digits() == 0) return fail("bad number");
    }
    return pos_ > start ? Ok() : fail("bad number");
  }

  // A string at pos_, checked and dropped: a run of memchr calls, no copies.
  Status skipString() {
    if (peek() != '"') return fail("expected a text");
    const char* base = s_.data();
    size_t pos = pos_ + 1;
    for (;;) {
      const void* q = std::memchr(base + pos, '"', s_.size() - pos);
      if (q == nullptr) return fail("unterminated text");
      size_t end = static_cast<size_t>(static_cast<const char*>(q) - base);
      const void* b = std::memchr(base + pos, '\\', end - pos);
      size_t stop = b == nullptr ? end : static_cast<size_t>(static_cast<const char*>(b) - base);
      if (hasControl(base + pos, stop - pos)) return fail("control character in text");
      if (b == nullptr) {
        pos_ = end + 1;
        return Ok();
      }
      // One escape, checked by the full decoder, then on from behind it.
      pos_ = stop;
      std::string ignored;
      if (auto st = escape(ignored); !st) return st;
      pos = pos_;
    }
  }

  // A string at pos_; *out views the text when it has no escapes, else an owned copy.
  Status string(std::string_view* out) {
    if (peek() != '"') return fail("expected a text");
    size_t start = ++pos_;
    const char* base = s_.data();
    const void* q = std::memchr(base + start, '"', s_.size() - start);
    if (q == nullptr) return fail("unterminated text");
    size_t end = static_cast<size_t>(static_cast<const char*>(q) - base);
    if (std::memchr(base + start, '\\', end - start) == nullptr) {
      // No escapes: the common case; control characters are the only thing left to refuse.
      if (hasControl(base + start, end - start)) return fail("control character in text");
      *out = s_.substr(start, end - start);
      pos_ = end + 1;
      return Ok();
    }
    auto owned = std::make_unique<std::string>();
    if (auto st = unescape(*owned); !st) return st;
    *out = *owned;
    out_.owned.push_back(std::move(owned));
    return Ok();
  }

  Status unescape(std::string& out) {
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') return Ok();
      if (static_cast<unsigned char>(c) < 0x20) return fail("control character in text");
      if (c != '\\') {
        out += c;
        continue;
      }
      --pos_;
      if (auto st = escape(out); !st) return st;
    }
    return fail("unterminated text");
  }

  // The escape at pos_ (a backslash), appended to out.
  Status escape(std::string& out) {
    ++pos_;
    {
      if (pos_ >= s_.size()) return fail("unterminated text");
      char e = s_[pos_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          auto st = unicode(out);
          if (!st) return st;
          break;
        }
        default: return fail("bad escape in text");
      }
    }
    return Ok();
  }

  bool hex4(uint32_t* v) {
    if (pos_ + 4 > s_.size()) return false;
    uint32_t r = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_ + i];
      r <<= 4;
      if (c >= '0' && c <= '9') r |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') r |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') r |= static_cast<uint32_t>(c - 'A' + 10);
      else return false;
    }
    pos_ += 4;
    *v = r;
    return true;
  }

  Status unicode(std::string& out) {
    uint32_t cp = 0;
    if (!hex4(&cp)) return fail("bad \\u escape");
    if (cp >= 0xD800 && cp < 0xDC00) {
      uint32_t lo = 0;
      size_t save = pos_;
      if (s_.substr(pos_, 2) == "\\u" && (pos_ += 2, hex4(&lo)) && lo >= 0xDC00 && lo < 0xE000) {
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      } else {
        pos_ = save;
        cp = 0xFFFD;  // a lone surrogate
      }
    } else if (cp >= 0xDC00 && cp < 0xE000) {
      cp = 0xFFFD;
    }
    text::AppendUTF8(out, cp);
    return Ok();
  }

  // Any value, checked and dropped (members this program does not read).
  Status skip(int depth) {
    if (depth > kMaxDepth) return fail("nesting too deep");
    ws();
    char c = peek();
    if (c == '{') return object([&](std::string_view) { return skip(depth + 1); }, Keys::kSkip);
    if (c == '[') {
      ++pos_;
      if (eat(']')) return Ok();
      for (;;) {
        if (auto st = skip(depth + 1); !st) return st;
        if (eat(',')) continue;
        if (eat(']')) return Ok();
        return fail("expected a comma or the end of the list");
      }
    }
    if (c == '"') return skipString();
    if (literal("true") || literal("false") || literal("null")) return Ok();
    return number();
  }

  std::string_view s_;
  size_t pos_ = 0;
  Files files_;
  Decoded& out_;
};

// The file in one read of its size (the hook reads it on every event); a file that grows
// while it is read is read again to its end.
Result<std::string> readWhole(const platform::Reader& in) {
  auto size = in.Size();
  if (!size) return std::unexpected(size.error());
  std::string bytes(static_cast<size_t>(*size) + 1, '\0');  // one more: a grown file shows
  size_t got = 0;
  for (;;) {
    if (got == bytes.size()) bytes.resize(bytes.size() * 2);
    auto n = in.ReadSome(static_cast<int64_t>(got), bytes.data() + got, bytes.size() - got);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    got += *n;
  }
  bytes.resize(got);
  return bytes;
}

Result<std::shared_ptr<const std::string>> scan(const platform::Reader& in, const std::string& path, Files files,
                                                Decoded& out) {
  auto bytes = readWhole(in);
  if (!bytes) return std::unexpected(bytes.error());
  auto text = std::make_shared<const std::string>(std::move(*bytes));
  if (auto st = Scanner(*text, files, out).Run(); !st) return Fail(path, st.error());
  return text;
}

Result<std::shared_ptr<const std::string>> scan(const std::string& path, Files files, Decoded& out) {
  auto in = platform::Reader::Open(path);
  if (!in) return std::unexpected(in.error());
  return scan(*in, path, files, out);
}

}  // namespace

Result<Snapshot> Load(const std::string& path) {
  Decoded d;
  auto text = scan(path, Files::kKeep, d);
  if (!text) return std::unexpected(text.error());
  Snapshot s;
  if (d.has_created_at) {
    auto t = timefmt::ParseRFC3339(d.created_at);
    if (!t) return Fail(path + ": created_at", t.error());
    s.CreatedAt = *t;
  }
  for (auto& [tool, ids] : d.chats) s.Chats[tool] = std::vector<std::string>(ids.begin(), ids.end());
  s.Files = std::move(d.files);
  return s;
}

Result<Index> LoadIndexFrom(const platform::Reader& in, const std::string& path,
                            std::shared_ptr<const std::string>* bytes) {
  Decoded d;
  auto text = scan(in, path, Files::kSkip, d);
  if (!text) return std::unexpected(text.error());
  if (d.has_created_at) {
    if (auto t = timefmt::ParseRFC3339(d.created_at); !t) return Fail(path + ": created_at", t.error());
  }
  Index idx;
  for (auto& [tool, ids] : d.chats) {
    // Snapshots are written sorted; a hand-edited one still works.
    if (!std::is_sorted(ids.begin(), ids.end())) std::sort(ids.begin(), ids.end());
  }
  idx.chats_ = std::move(d.chats);
  if (bytes != nullptr) *bytes = *text;
  idx.text_ = std::move(*text);
  idx.owned_ = std::make_shared<std::vector<std::unique_ptr<std::string>>>(std::move(d.owned));
  return idx;
}

Result<Index> LoadIndex(const std::string& path) {
  auto in = platform::Reader::Open(path);
  if (!in) return std::unexpected(in.error());
  return LoadIndexFrom(*in, path, nullptr);
}

}  // namespace quorvane::preinstall
