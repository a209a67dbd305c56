#include "install/after_update.h"

#include <condition_variable>
#include <mutex>
#include <ostream>
#include <sstream>
#include <thread>

#include "base/text.h"
#include "config/update.h"
#include "install/install.h"
#include "platform/admin.h"
#include "platform/args.h"
#include "platform/fs.h"
#include "platform/system.h"
#include "wrapper/files.h"

namespace quorvane::install {

namespace {

// The helper's own lock and log (its private folder).
std::string lockPath(const config::Config& cfg) { return cfg.Path({"helper", "helper.lock"}); }

void logLine(const config::Config& cfg, const AfterUpdateSteps& steps, std::string_view text) {
  std::string line = wrapper::LogLine(text);
  if (steps.out)
    steps.out(line);
  else
    platform::WriteStdout(line);
  (void)platform::MakeDirs(cfg.Path("helper"));
  (void)wrapper::AppendFile(cfg.Path({"helper", "helper.log"}), line);
}

// A stream whose lines go to the log (the runtimes' progress).
class LogBuf : public std::stringbuf {
 public:
  LogBuf(const config::Config& cfg, const AfterUpdateSteps& steps) : cfg_(cfg), steps_(steps) {}
  int sync() override {
    std::string s = str();
    size_t nl;
    while ((nl = s.find('\n')) != std::string::npos) {
      logLine(cfg_, steps_, s.substr(0, nl));
      s.erase(0, nl + 1);
    }
    str(s);
    return 0;
  }
  ~LogBuf() override { sync(); }

 private:
  const config::Config& cfg_;
  const AfterUpdateSteps& steps_;
};

// Keeps the lock file's times fresh while the set-up runs.
class Toucher {
 public:
  explicit Toucher(std::string path)
      : thread_([this, path = std::move(path)] {
          std::unique_lock lock(mu_);
          while (!cv_.wait_for(lock, std::chrono::seconds(60), [this] { return done_; }))
            (void)wrapper::RefreshLock(path);
        }) {}
  ~Toucher() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::thread thread_;
};

Result<std::string> programPath(const AfterUpdateSteps& steps);

Status apply(config::Config& cfg, const std::string& version, const AfterUpdateSteps& steps, std::ostream& log) {
  if (auto s = layout(cfg.Dir, cfg.Home); !s) return Fail("folders", s.error());
  auto recs = copyRecorders(steps.recorders ? steps.recorders : builtInRecorders(), cfg.Dir);
  if (!recs) return Fail(recs.error());
  auto rt = steps.runtimes(cfg.Dir, log);
  log.flush();
  if (!rt) return Fail(rt.error());
  settings::Settings s = steps.settings ? steps.settings(cfg.Dir) : settings::Default(cfg.Dir);
  for (auto write : {&settings::Settings::WriteClaude, &settings::Settings::WriteCodex, &settings::Settings::WriteCursor})
    if (auto w = (s.*write)(); !w) return Fail(w.error());
  cfg.Recorders = *recs;
  cfg.Node = rt->first;
  cfg.Python = rt->second;
  if (auto st = cfg.Save(); !st) return Fail("config.json", st.error());
  if (auto st = steps.registerLaptop(cfg); !st) return st;
  if (auto st = steps.selftest(cfg); !st) return st;
  cfg.Version = version;
  if (auto st = cfg.Save(); !st) return Fail("config.json", st.error());
  // Device management reads the installed version from the entry: it follows the update.
  if (auto program = programPath(steps); steps.listApp && program)
    if (auto st = steps.listApp(appsEntry(cfg.Dir, *program, version)); !st) log << st.error().message() << "\n";
  return Ok();
}

Result<std::string> programPath(const AfterUpdateSteps& steps) {
  if (!steps.program.empty()) return steps.program;
  return platform::ExecutablePath();
}

// Marks the version failed, puts the previous program back and tells the server; the
// error that ends the command.
Error rollBackAndReport(config::Config& cfg, config::Update u, const std::string& reason,
                        const AfterUpdateSteps& steps) {
  cfg.Version.clear();
  if (auto s = cfg.Save(); !s) logLine(cfg, steps, "config.json: " + s.error().message());
  u.Failed = reason;
  u.At = platform::Now();
  if (auto s = config::WriteUpdate(cfg, u); !s) logLine(cfg, steps, s.error().message());
  Status back = Fail("program path");
  if (auto program = programPath(steps)) back = rollBack(*program);
  std::string why = reason;
  if (!back) why += "; going back failed too: " + back.error().message();
  json::Value d = json::Value::MakeObject();
  d.Set("from", u.From);
  d.Set("to", u.To);
  d.Set("reason", why);
  d.Set("restored", bool(back));
  if (auto s = steps.event(cfg, "update_failed", d); !s) logLine(cfg, steps, "telling the server: " + s.error().message());
  std::string text = back ? "update to " + u.To + " failed, " + u.From + " is back: " + why
                          : "update to " + u.To + " failed and going back failed too: " + why;
  logLine(cfg, steps, text);
  return Error(text);
}

bool elevated(const AfterUpdateSteps& steps) { return steps.elevated ? steps.elevated() : platform::IsElevated(); }

}  // namespace

Status rollBack(const std::string& program) {
  const std::string old = program + ".old", bad = program + ".bad";
  if (!platform::Exists(old)) return Fail(old + ": no previous program to go back to");
  (void)platform::RemoveFile(bad);
  return wrapper::Replace(program, old, bad);
}

Status StartGuard(config::Config& cfg, const std::string& version, const AfterUpdateSteps& steps) {
  if (!elevated(steps)) return Ok();
  auto [u, ok] = config::ReadUpdate(cfg);
  if (!ok || u.To != version || !u.Failed.empty() || config::Healthy(cfg) == version) return Ok();
  int n = config::Starts(cfg, version) + 1;
  if (n <= kHealthyWithin) {
    if (auto s = config::SetStarts(cfg, version, n); !s) logLine(cfg, steps, "cache/update-starts: " + s.error().message());
    return Ok();
  }
  return Fail(rollBackAndReport(cfg, u,
                                "version " + version + " did not mark itself healthy within " +
                                    std::to_string(kHealthyWithin) + " starts",
                                steps));
}

Result<SetUp> AfterUpdate(config::Config& cfg, const std::string& version, const AfterUpdateSteps& steps,
                          bool holdsLock) {
  if (cfg.Version == version) return SetUp::kNothing;
  if (!elevated(steps)) return SetUp::kNothing;
  wrapper::Lock lock;
  if (!holdsLock) {
    (void)platform::MakeDirs(cfg.Path("helper"));
    lock = wrapper::TryLock(lockPath(cfg));
    if (!lock.taken) return Fail("another helper is running");
  }
  struct Release {
    wrapper::Lock& l;
    ~Release() {
      if (l.taken) l.release();
    }
  } release{lock};
  std::optional<Toucher> toucher;
  if (!holdsLock) toucher.emplace(lockPath(cfg));

  logLine(cfg, steps, "setting up version " + version + " (was " + text::Quote(cfg.Version) + ")");
  LogBuf buf(cfg, steps);
  std::ostream log(&buf);
  const std::string was = cfg.Version;
  auto st = apply(cfg, version, steps, log);
  if (st) {
    logLine(cfg, steps, "version " + version + " set up");
    return SetUp::kDone;
  }
  const Error& err = st.error();
  if (steps.unreachable && steps.unreachable(err)) {
    logLine(cfg, steps, "setting up version " + version + ": " + err.message() + " (tried again later)");
    return SetUp::kLater;
  }
  auto [u, ok] = config::ReadUpdate(cfg);
  if (!ok || u.To != version || !u.Failed.empty()) {
    logLine(cfg, steps, "setting up version " + version + ": " + err.message() + " (the helper runs anyway)");
    json::Value d = json::Value::MakeObject();
    d.Set("version", version);
    d.Set("was", was);
    d.Set("reason", err.message());
    if (auto s = steps.event(cfg, "setup_failed", d); !s)
      logLine(cfg, steps, "telling the server: " + s.error().message());
    return SetUp::kFailedRunsOn;
  }
  return Fail(rollBackAndReport(cfg, u, err.message(), steps));
}

}  // namespace quorvane::install
