// Usage snapshots: the readings of the Claude status line, of Claude Code's own cache and
// of Codex rollouts, each reported as a "usage-snapshot" event once per change.
#include "helper/usage.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/text.h"
#include "platform/careful.h"
#include "platform/system.h"
#include "wrapper/files.h"
#include "wrapper/hook.h"

namespace quorvane::helper {

using json::Value;

namespace {

constexpr int64_t kFiveHour = 300;
constexpr int64_t kSevenDay = 10080;
// .claude.json grows with the developer's projects; far beyond this it is not Claude's file.
constexpr size_t kClaudeFileCap = size_t(64) << 20;
// A cache claiming to be fetched further ahead than this is not believed: ClaudeCacheAt only
// grows, so one such value would silence the cache for good.
constexpr int64_t kCacheAheadMs = 24LL * 3600 * 1000;
// The developer's status line prints a line or two; beyond this only the end is kept.
constexpr size_t kStatuslineOutputCap = size_t(1) << 20;
constexpr size_t kSavedCap = size_t(1) << 16;

const char kLastClaude[] = "spool/usage-last-claude.json";

struct rateWindow {
  double UsedPercentage = 0;
  int64_t ResetsAt = 0;
};

struct limits {
  std::optional<rateWindow> FiveHour, SevenDay;
};

struct claudeSnap {
  std::string SessionID;
  limits windows;
  Time at{};
};

Time now(const helper& h) { return h.env.now ? h.env.now() : platform::Now(); }

// A member that is absent or null.
bool none(const Value* v) { return v == nullptr || v->is_null(); }

// A text member (absent or null: ""); false for another type.
bool text(const Value& obj, std::string_view key, std::string& out) {
  const Value* v = obj.Find(key);
  if (none(v)) return true;
  if (!v->is_string()) return false;
  out = v->as_string();
  return true;
}

// An integer member that fits 64 bits (absent or null: 0).
bool integer(const Value& obj, std::string_view key, int64_t& out) {
  const Value* v = obj.Find(key);
  if (none(v)) return true;
  if (v->kind() != json::Kind::kInt) return false;
  out = v->as_int();
  return true;
}

bool number(const Value& obj, std::string_view key, double& out) {
  const Value* v = obj.Find(key);
  if (none(v)) return true;
  if (!v->is_number()) return false;
  out = v->as_double();
  return true;
}

// One status line window; absent or null leaves it out.
bool window(const Value& obj, std::string_view key, std::optional<rateWindow>& out) {
  const Value* v = obj.Find(key);
  if (none(v)) return true;
  if (!v->is_object()) return false;
  rateWindow w;
  if (!number(*v, "used_percentage", w.UsedPercentage) || !integer(*v, "resets_at", w.ResetsAt)) return false;
  out = w;
  return true;
}

bool decodeLimits(const Value& v, limits& out) {
  return v.is_object() && window(v, "five_hour", out.FiveHour) && window(v, "seven_day", out.SevenDay);
}

Value windowJSON(const rateWindow& w) {
  return Value(json::Object{{"used_percentage", w.UsedPercentage}, {"resets_at", w.ResetsAt}});
}

void putLimits(Value& obj, const limits& l) {
  if (l.FiveHour) obj.Set("five_hour", windowJSON(*l.FiveHour));
  if (l.SevenDay) obj.Set("seven_day", windowJSON(*l.SevenDay));
}

std::optional<claudeSnap> decodeSnap(std::string_view bytes) {
  auto v = json::Parse(bytes);
  if (!v || !v->is_object()) return std::nullopt;
  claudeSnap s;
  std::string at;
  if (!text(*v, "session_id", s.SessionID) || !window(*v, "five_hour", s.windows.FiveHour) ||
      !window(*v, "seven_day", s.windows.SevenDay) || !text(*v, "time", at))
    return std::nullopt;
  auto t = timefmt::ParseRFC3339(at);
  if (!t) return std::nullopt;
  s.at = *t;
  return s;
}

// Unix seconds as a time; nullopt beyond what a time holds (about the years 1678 to 2262).
std::optional<Time> unixTime(int64_t seconds) {
  constexpr int64_t kMax = INT64_MAX / 1000000000;
  if (seconds > kMax || seconds < -kMax) return std::nullopt;
  return Time(std::chrono::seconds(seconds));
}

// Floor division, also for times before 1970.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Unix seconds to the nearest whole minute, halves up.
int64_t nearestMinute(int64_t seconds) {
  if (seconds > INT64_MAX - 30) return seconds;
  return floorDiv(seconds + 30, 60) * 60;
}

// Whether a reported value ("<percent>|<reset>") holds this reading: the same percentage
// and a reset time at most a minute away.
bool sameReading(std::string_view reported, std::string_view percent, int64_t reset) {
  size_t bar = reported.rfind('|');
  if (bar == std::string_view::npos || reported.substr(0, bar) != percent) return false;
  long long was = 0;
  if (!text::ParseInt(reported.substr(bar + 1), &was)) return false;
  return was >= reset - 60 && was <= reset + 60;
}

}  // namespace

std::string formatG(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, static_cast<size_t>(r.ptr - buf));
  std::string sign;
  if (s.front() == '-') {
    sign = "-";
    s.remove_prefix(1);
  }
  size_t e = s.find('e');
  std::string digits;
  for (char c : s.substr(0, e))
    if (c != '.') digits += c;
  int exp = std::atoi(std::string(s.substr(e + 1)).c_str());
  std::string out;
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) out += "." + digits.substr(1);
    std::string ex = std::to_string(std::abs(exp));
    out += std::string(exp < 0 ? "e-" : "e+") + (ex.size() < 2 ? "0" : "") + ex;
  } else {
    int dp = exp + 1;  // digits before the point
    int nd = static_cast<int>(digits.size());
    if (dp <= 0) out = "0." + std::string(static_cast<size_t>(-dp), '0') + digits;
    else if (dp >= nd) out = digits + std::string(static_cast<size_t>(dp - nd), '0');
    else out = digits.substr(0, static_cast<size_t>(dp)) + "." + digits.substr(static_cast<size_t>(dp));
  }
  return sign + out;
}

void usage(helper& h, const std::string& tool, const std::string& session, int64_t window, int64_t reset,
           double used, Time at) {
  config::Account account;
  if (auto it = h.accounts.find(tool); it != h.accounts.end()) account = it->second;

  // What no event can carry is not marked as reported either: it stays due.
  auto label = wrapper::ToolNames.find(tool);
  reset = nearestMinute(reset);
  auto resets = unixTime(reset);
  if (label == wrapper::ToolNames.end() || !resets || !std::isfinite(used)) return;
  // The sources tell one reset time differently (the status line to the second, Claude's
  // cache to the minute, Codex from a count of seconds that jitters): readings are compared
  // on the minute (rounded above), and a reset within a minute of the one reported is the
  // same window.
  std::string key = tool + "|" + account.Email + "|" + std::to_string(window);
  std::string percent = formatG(used);
  std::string value = percent + "|" + std::to_string(reset);
  if (!text::ValidUTF8(key) || !text::ValidUTF8(session) || !text::ValidUTF8(account.Plan)) return;
  if (auto it = h.st.Usage.find(key); it != h.st.Usage.end() && sameReading(it->second, percent, reset)) return;
  // The policy is read from disk: only for a reading that would be sent.
  if (auto [policy, ok] = h.cfg.Policy(); ok && policy.Personal(tool, account.Email)) return;

  span s;
  s.name = "usage-snapshot";
  s.id = "usage-snapshot:" + key + "|" + value;
  s.session = session;
  s.time = at;
  s.tags = {"tool:" + label->second, "machine:" + h.cfg.LaptopID};
  s.meta = {
      {"tool", metaValue::Text(tool)},
      {"account_email", metaValue::Text(account.Email)},
      {"plan", metaValue::Text(account.Plan)},
      {"window_minutes", metaValue::Int(window)},
      {"used_percent", metaValue::Double(used)},
      {"resets_at", metaValue::Text(timefmt::RFC3339(*resets))},
  };
  emit(h, s);
  h.st.Usage[key] = value;
}

void usageDropped(helper& h, std::string_view spanJson) {
  if (h.st.Usage.empty() || spanJson.find("\"usage-snapshot\"") == std::string_view::npos) return;
  auto v = json::Parse(spanJson);
  if (!v || v->GetString("name") != "usage-snapshot") return;
  std::string trace = v->GetString("traceId");
  for (auto it = h.st.Usage.begin(); it != h.st.Usage.end();) {
    if (ids("usage-snapshot:" + it->first + "|" + it->second).first == trace) it = h.st.Usage.erase(it);
    else ++it;
  }
}

void claudeUsage(helper& h) {
  auto list = platform::CarefulList(h.cfg.Dir, "spool/usage");
  if (!list) return;
  for (const auto& e : *list) {
    if (!text::StartsWith(e.name, "claude-") || !text::EndsWith(e.name, ".json")) continue;
    std::string rel = "spool/usage/" + e.name;
    // Gone once the state holding what came of it is saved, also when unreadable.
    h.afterSave.push_back(rel);
    if (skipPoisoned(h, "usage " + rel)) continue;
    auto bytes = platform::CarefulRead(h.cfg.Dir, rel, kSpoolCap);
    auto snap = bytes ? decodeSnap(*bytes) : std::nullopt;
    if (snap) {
      const auto& w = snap->windows;
      if (w.FiveHour) usage(h, "claude", snap->SessionID, kFiveHour, w.FiveHour->ResetsAt, w.FiveHour->UsedPercentage, snap->at);
      if (w.SevenDay) usage(h, "claude", snap->SessionID, kSevenDay, w.SevenDay->ResetsAt, w.SevenDay->UsedPercentage, snap->at);
    }
    doneWith(h);
  }
}

void claudeCache(helper& h) {
  if (h.cfg.Home.empty()) return;
  auto st = platform::CarefulStat(h.cfg.Home, ".claude.json");
  if (!st) return;
  std::pair<int64_t, Time> mark{st->size, st->mtime};
  if (h.cacheSeen == mark) return;
  auto bytes = platform::CarefulRead(h.cfg.Home, ".claude.json", kClaudeFileCap);
  if (!bytes) return;
  h.cacheSeen = mark;

  auto doc = json::Parse(*bytes);
  if (!doc || !doc->is_object()) return;
  const Value* cache = doc->Find("cachedUsageUtilization");
  if (none(cache) || !cache->is_object()) return;
  int64_t fetched = 0;
  if (!integer(*cache, "fetchedAtMs", fetched)) return;
  struct cachedWindow {
    int64_t minutes;
    std::optional<double> utilization;
    std::optional<Time> resets;
  };
  std::vector<cachedWindow> windows;
  const Value* util = cache->Find("utilization");
  if (!none(util)) {
    if (!util->is_object()) return;
    for (auto [name, minutes] : {std::pair{"five_hour", kFiveHour}, std::pair{"seven_day", kSevenDay}}) {
      const Value* w = util->Find(name);
      if (none(w)) continue;
      if (!w->is_object()) return;
      cachedWindow cw{minutes, std::nullopt, std::nullopt};
      const Value* u = w->Find("utilization");
      if (!none(u)) {
        if (!u->is_number()) return;
        cw.utilization = u->as_double();
      }
      std::string resets;
      if (!text(*w, "resets_at", resets)) return;
      if (!resets.empty()) {
        auto t = timefmt::ParseRFC3339(resets);
        if (!t) return;
        cw.resets = *t;
      }
      windows.push_back(cw);
    }
  }

  int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(now(h).time_since_epoch()).count();
  if (fetched <= h.st.ClaudeCacheAt || fetched > nowMs + kCacheAheadMs) return;
  h.st.ClaudeCacheAt = fetched;
  Time at{std::chrono::milliseconds(fetched)};
  for (const auto& w : windows) {
    if (!w.utilization || !w.resets) continue;
    constexpr int64_t kMinute = 60'000'000'000;
    int64_t ns = w.resets->time_since_epoch().count();
    if (ns > INT64_MAX - kMinute / 2) continue;
    int64_t reset = floorDiv(ns + kMinute / 2, kMinute) * 60;  // the nearest minute, halves up
    usage(h, "claude", "", w.minutes, reset, *w.utilization, at);
  }
}

// --- The status line. ---

platform::RunRequest shellCommand(std::chrono::milliseconds limit, const std::string& command) {
  platform::RunRequest req = platform::ShellRequest(command);
  req.timeout = limit;
  req.window = platform::Window::kHidden;
  req.capture = platform::Capture::kStdoutOnly;
  req.keep_output = kStatuslineOutputCap;
  return req;
}

void saveUsage(const config::Config& cfg, std::string_view input) {
  auto v = json::Parse(text::SkipBOM(input));
  if (!v || !v->is_object()) return;
  std::string session;
  if (!text(*v, "session_id", session)) return;
  const Value* rl = v->Find("rate_limits");
  if (none(rl)) return;
  limits l;
  if (!decodeLimits(*rl, l)) return;
  Value enc = Value::MakeObject();
  putLimits(enc, l);
  std::string encoded = json::Write(enc);
  if (auto last = platform::CarefulRead(cfg.Dir, kLastClaude, kSavedCap); last && *last == encoded) return;

  Time at = platform::Now();
  Value snap(json::Object{{"session_id", session}});
  putLimits(snap, l);
  snap.Set("time", timefmt::RFC3339(at));
  std::string name = "claude-" + std::to_string(at.time_since_epoch().count()) + ".json";
  if (!wrapper::WriteAtomic(cfg.Path({"spool", "usage", name}), json::Write(snap))) return;
  (void)wrapper::WriteAtomic(cfg.Path(kLastClaude), encoded);
}

shown runOriginal(const config::Config& cfg, std::string_view input, std::chrono::milliseconds limit) {
  shown out;
  auto bytes = platform::CarefulRead(cfg.Dir, "original-statusline.json", kSavedCap);
  if (!bytes) return out;
  auto v = json::Parse(text::SkipBOM(*bytes));
  if (!v || !v->is_object()) return out;
  std::string command;
  if (!text(*v, "command", command) || command.empty()) return out;
  // A status line that runs this program would start it again, and again.
  if (text::ToLower(command).find("quorvane") != std::string::npos) return out;
  platform::RunRequest req = shellCommand(limit, command);
  req.stdin_bytes = std::string(input);
  auto r = platform::Run(req);
  if (!r) return out;
  out.ran = true;
  out.output = std::move(r->output);
  // Stopped at the limit: what it printed is shown, as a status line of its own would be.
  out.status = r->timed_out ? 0 : r->exit_code < 0 ? 1 : r->exit_code;
  return out;
}

shown statusline(const config::Config& cfg, std::string_view input, bool save, std::chrono::milliseconds limit) {
  if (save) {
    try {
      saveUsage(cfg, input);
    } catch (...) {
      // Saving never costs the developer their status line.
    }
  }
  return runOriginal(cfg, input, limit);
}

std::string Statusline(const config::Config& cfg, std::string_view input) { return statusline(cfg, input).output; }

}  // namespace quorvane::helper
