#include "config/summary.h"

#include "base/json.h"
#include "platform/fs.h"

namespace quorvane::config {

namespace {

constexpr int64_t kCap = 16 * 1024;
constexpr size_t kLineCap = 1000;  // a log line can be long; the status shows one line

std::string cut(std::string s) {
  if (auto nl = s.find('\n'); nl != std::string::npos) s.resize(nl);
  if (s.size() > kLineCap) s.resize(kLineCap);
  return s;
}

}  // namespace

Status WriteSummary(const Config& cfg, const Summary& s) {
  json::Value v = json::Value::MakeObject();
  v.Set("version", s.Version);
  v.Set("round", s.Round);
  v.Set("result", cut(s.Result));
  v.Set("last_error", cut(s.LastError));
  if (auto st = platform::MakeDirs(cfg.Path("cache")); !st) return st;
  return platform::WriteAtomic(cfg.Path({"cache", "helper-summary.json"}), json::Write(v) + "\n",
                               platform::Durability::kCached);
}

Result<Summary> ReadSummary(const std::string& dir) {
  Config c;
  c.Dir = dir;
  const std::string path = c.Path({"cache", "helper-summary.json"});
  auto size = platform::FileSize(path);
  if (!size) return Fail(size.error());
  if (*size > kCap) return Fail(path + ": too big");
  auto bytes = platform::ReadFile(path);
  if (!bytes) return Fail(bytes.error());
  auto v = json::Parse(*bytes);
  if (!v || !v->is_object()) return Fail(path + ": not a summary");
  Summary s;
  json::Reader r(*v);
  r.Str("version", s.Version);
  r.Str("round", s.Round);
  r.Str("result", s.Result);
  r.Str("last_error", s.LastError);
  if (!r.ok()) return Fail(path + ": not a summary");
  return s;
}

}  // namespace quorvane::config
