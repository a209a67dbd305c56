#include "install/uninstall.h"

#include <filesystem>
#include <ostream>
#include <vector>

#include "base/json.h"
#include "base/path.h"
#include "config/summary.h"
#include "platform/careful.h"
#include "install/install.h"
#include "platform/apps_entry.h"
#include "platform/fs.h"
#include "platform/tree.h"

namespace quorvane::install {

namespace {

namespace fs = std::filesystem;

// The number of entries in a folder; a missing folder counts 0.
int countEntries(const std::string& dir) {
  std::error_code ec;
  int n = 0;
  for (fs::directory_iterator it(FsPath(dir), ec), end; !ec && it != end; it.increment(ec))
    n += it->path().filename() != platform::kKeepName;
  return n;
}

}  // namespace

quorvane::Status Uninstall(const std::string& dir, const std::string& home, std::ostream& out,
                           const UninstallSteps& steps) {
  std::vector<std::string> failed;
  auto note = [&](const quorvane::Status& st) {
    if (st) return;
    out << "  " << st.error().message() << "\n";
    failed.push_back(st.error().message());
  };
  auto cfg = config::Load(dir);

  out << "stopping the helper\n";
  out.flush();
  // A helper still running would put back the hooks and files taken away below (and the
  // runtimes it runs from would vanish under it): so nothing is touched while it stays.
  if (auto st = steps.removeService(); !st)
    return Fail(Error::WithCause("the helper's service could not be removed (" + st.error().message() +
                                     "): nothing was changed; stop the service \"Quorvane helper\" (or restart the "
                                     "laptop), then run uninstall again",
                                 st.error()));
  steps.stopHandHelper(home);

  out << "removing our hooks\n";
  out.flush();
  settings::Settings places = steps.settings ? steps.settings(dir) : settings::Default(dir);
  for (auto remove : {&settings::Settings::RemoveClaude, &settings::Settings::RemoveCodex,
                      &settings::Settings::RemoveCursor}) {
    auto r = (places.*remove)();
    note(r ? quorvane::Status() : quorvane::Status(std::unexpected(r.error())));
  }

  out << "removing our files (the originals stay in " << places.Backups << ")\n";
  out.flush();
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(FsPath(dir), ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(it->path());
  for (const auto& e : entries) {
    std::string name = Utf8(e.filename());
    // config.json goes last: while it holds the laptop id, a later run can still tell the
    // server of the uninstall.
    if (name == "backups" || name == "bin" || name == "config.json") continue;
    note(platform::RemoveTree(Utf8(e)));
  }
  // The bin folder goes last (the running program may be in it).
  removeBin(dir + "/bin");

  if (failed.empty() && platform::Exists(dir + "/config.json")) note(platform::RemoveFile(dir + "/config.json"));
  // Last: while anything is left, Settings still offers to remove it.
  if (failed.empty() && steps.unlistApp) note(steps.unlistApp());
  if (!failed.empty()) {
    std::string all = failed.front();
    for (size_t i = 1; i < failed.size(); ++i) all += "; " + failed[i];
    return Fail("uninstall incomplete: " + all + " (the rest was removed: fix this, then run uninstall again)");
  }
  // Only a finished uninstall is reported: a failed one leaves the laptop still ours.
  if (cfg && !cfg->LaptopID.empty()) {
    if (auto st = steps.tellServer(*cfg); !st)
      out << "  could not tell the server (" << st.error().message() << "): uninstalling anyway\n";
  }
  out << "\xe2\x9c\x85 Uninstalled\n";
  return Ok();
}

void ShowStatus(const std::string& dir, const std::string& version, std::ostream& out,
                const std::function<std::string()>& service_word, const settings::Settings& places,
                const std::function<std::string()>& apps_word) {
  out << "quorvane " << version << " in " << dir << "\n";
  auto cfg = config::Load(dir);
  if (!cfg) {
    out << "not installed (no config.json)\n";
    return;
  }
  out << "laptop: " << cfg->LaptopID << ", recording " << cfg->Name << " (" << cfg->Home << ")\n";
  out << "service: " << service_word() << "\n";
  if (std::string word = apps_word ? apps_word() : ""; !word.empty()) out << "installed programs: " << word << "\n";
  auto mark = [](bool has) { return has ? "\xe2\x9c\x85" : "\xe2\x9d\x8c missing"; };
  out << "hooks: Claude Code " << mark(places.HasClaude()) << " \xc2\xb7 Codex " << mark(places.HasCodex())
      << " \xc2\xb7 Cursor " << mark(places.HasCursor()) << "\n";
  out << "waiting to send: " << countEntries(cfg->Path({"spool", "pending"}))
      << " \xc2\xb7 recorder errors waiting for the heartbeat: " << countEntries(cfg->Path({"spool", "errors"}))
      << "\n";
  // What the helper cannot get past (a proxy asking for a login, refused Langfuse keys).
  if (auto bytes = platform::ReadFile(cfg->Path({"cache", "problems.json"}))) {
    if (auto v = json::Parse(*bytes); v && v->is_object())
      for (const auto& [kind, p] : v->as_object())
        if (p.is_object()) out << "problem: " << p.GetString("error") << " (since " << p.GetString("since") << ")\n";
  }
  // The helper's log lies in helper/, which only SYSTEM and administrators read: status
  // shows the summary the helper leaves for every user.
  auto sum = config::ReadSummary(dir);
  if (!sum) {
    out << "helper: no round yet\n";
    return;
  }
  out << "helper: last round " << sum->Round << ", " << sum->Result << " (version " << sum->Version << ")\n";
  if (!sum->LastError.empty()) out << "helper log: " << sum->LastError << "\n";
}

std::string appsWord() {
  if (!platform::AppsEntriesKept()) return "";
  auto e = platform::ReadAppsEntry(kAppsKey);
  if (!e) return "unknown (" + e.error().message() + ")";
  if (!*e) return "\xe2\x9d\x8c not listed";
  return (*e)->displayName + " " + (*e)->displayVersion + " \xe2\x9c\x85";
}

}  // namespace quorvane::install
