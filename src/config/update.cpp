#include "config/update.h"

#include "base/json.h"
#include "base/text.h"
#include "platform/fs.h"

namespace quorvane::config {

namespace {

// These files are the helper's (written as SYSTEM); a short bound keeps a planted giant
// from being read whole.
constexpr size_t kSmallFile = 64 * 1024;

Result<std::string> readSmall(const std::string& path) {
  auto size = platform::FileSize(path);
  if (!size) return Fail(size.error());
  if (*size > int64_t(kSmallFile)) return Fail(path + ": too big");
  return platform::ReadFile(path);
}

Status writeCache(const Config& cfg, std::string_view name, std::string_view bytes) {
  if (auto s = platform::MakeDirs(cfg.Path("cache")); !s) return s;
  return platform::WriteAtomic(cfg.Path({"cache", name}), bytes, platform::Durability::kFlushed);
}

}  // namespace

std::string EncodeUpdate(const Update& u) {
  json::Value v = json::Value::MakeObject();
  v.Set("from", u.From);
  v.Set("to", u.To);
  v.Set("at", timefmt::RFC3339(u.At));
  if (!u.Failed.empty()) v.Set("failed", u.Failed);
  return json::Write(v);
}

std::pair<Update, bool> ReadUpdate(const Config& cfg) {
  auto bytes = readSmall(cfg.Path({"cache", "update.json"}));
  if (!bytes) return {{}, false};
  auto v = json::Parse(*bytes);
  if (!v || !v->is_object()) return {{}, false};
  Update u;
  std::string at;
  json::Reader r(*v);
  r.Str("from", u.From);
  r.Str("to", u.To);
  r.Str("at", at);
  r.Str("failed", u.Failed);
  if (!r.ok()) return {{}, false};
  if (!at.empty()) {
    auto t = timefmt::ParseRFC3339(at);
    if (!t) return {{}, false};
    u.At = *t;
  }
  return {u, true};
}

Status WriteUpdate(const Config& cfg, const Update& u) {
  if (auto s = writeCache(cfg, "update.json", EncodeUpdate(u)); !s) return Fail("cache/update.json", s.error());
  return Ok();
}

std::string Healthy(const Config& cfg) {
  auto bytes = readSmall(cfg.Path({"cache", "update-healthy"}));
  return bytes ? std::string(text::TrimSpace(*bytes)) : std::string();
}

Status MarkHealthy(const Config& cfg, std::string_view version) {
  return writeCache(cfg, "update-healthy", version);
}

int Starts(const Config& cfg, std::string_view version) {
  auto bytes = readSmall(cfg.Path({"cache", "update-starts"}));
  if (!bytes) return 0;
  auto v = json::Parse(*bytes);
  if (!v || !v->is_object() || v->GetString("version") != version) return 0;
  const json::Value* n = v->Find("starts");
  return n && n->is_integer() ? int(n->as_int()) : 0;
}

Status SetStarts(const Config& cfg, std::string_view version, int n) {
  json::Value v = json::Value::MakeObject();
  v.Set("version", version);
  v.Set("starts", n);
  return writeCache(cfg, "update-starts", json::Write(v));
}

}  // namespace quorvane::config
