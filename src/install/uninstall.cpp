#include "install/uninstall.h"

#include <filesystem>
#include <ostream>
#include <vector>

#include "base/path.h"
#include "platform/careful.h"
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

std::string lastLogLine(const std::string& text) {
  size_t b = text.find_first_not_of(" \t\r\n"), e = text.find_last_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  std::string t = text.substr(b, e - b + 1);
  size_t nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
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
  note(steps.removeService());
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
                const std::function<std::string()>& service_word, const settings::Settings& places) {
  out << "quorvane " << version << " in " << dir << "\n";
  auto cfg = config::Load(dir);
  if (!cfg) {
    out << "not installed (no config.json)\n";
    return;
  }
  out << "laptop: " << cfg->LaptopID << ", recording " << cfg->Name << " (" << cfg->Home << ")\n";
  out << "service: " << service_word() << "\n";
  auto mark = [](bool has) { return has ? "\xe2\x9c\x85" : "\xe2\x9d\x8c missing"; };
  out << "hooks: Claude Code " << mark(places.HasClaude()) << " \xc2\xb7 Codex " << mark(places.HasCodex())
      << " \xc2\xb7 Cursor " << mark(places.HasCursor()) << "\n";
  out << "waiting to send: " << countEntries(cfg->Path({"spool", "pending"}))
      << " \xc2\xb7 recorder errors waiting for the heartbeat: " << countEntries(cfg->Path({"spool", "errors"}))
      << "\n";
  // The helper keeps its log in its own folder, which only SYSTEM and administrators write.
  auto log = platform::ReadFile(cfg->Path({"helper", "helper.log"}));
  if (!log) return;
  out << "helper log: " << lastLogLine(*log) << "\n";
}

}  // namespace quorvane::install
