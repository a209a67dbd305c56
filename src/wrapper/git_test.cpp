// Git in real repositories (where git exists: not under Wine).
#include <gtest/gtest.h>

#include <filesystem>

#include "base/path.h"
#include "base/text.h"
#include "platform/process.h"
#include "testing/testing.h"
#include "wrapper/env.h"
#include "wrapper/git.h"

namespace quorvane::wrapper {
namespace {

// Plain git for setting repositories up (none of Git's protections).
std::string plainGit(const std::string& dir, std::vector<std::string> args, const std::string& input = "") {
  platform::RunRequest req;
  req.program = "git";
  req.args = {"-c", "user.name=t", "-c", "user.email=t@example.com", "-c", "init.defaultBranch=main",
              "-c", "commit.gpgSign=false", "-C", dir};
  req.args.insert(req.args.end(), args.begin(), args.end());
  req.stdin_bytes = input;
  req.capture = platform::Capture::kCombined;
  req.timeout = std::chrono::seconds(30);
  auto r = platform::Run(req);
  return r ? r->output : r.error().message();
}

bool haveGit() {
  static const bool have = text::StartsWith(plainGit(".", {"--version"}), "git version");
  return have;
}

TEST(GitInfo, WithoutGitEveryFactIsUnknown) {
  if (haveGit()) GTEST_SKIP() << "git is on the search path";
  testing::TempDir dir;
  auto f = gitInfo(dir.path());
  EXPECT_EQ(f.repo, "none");
  EXPECT_EQ(f.branch, "none");
  EXPECT_EQ(f.path, "");
  EXPECT_FALSE(Git(dir.path(), {"rev-parse", "--show-prefix"}).status);
}

TEST(GitInfo, RepositoryFacts) {
  if (!haveGit()) GTEST_SKIP() << "no git";
  testing::TempDir root;
  const std::string repo = root / "widget";
  std::filesystem::create_directories(FsPath(repo + "/src/app"));
  plainGit(repo, {"init", "-q"});

  // No commits yet: HEAD names no branch that rev-parse can abbreviate.
  auto f = gitInfo(repo);
  EXPECT_EQ(f.repo, "none");
  EXPECT_EQ(f.branch, "none");
  EXPECT_EQ(f.path, "");

  plainGit(repo, {"remote", "add", "origin", "git@GitHub.com:Acme/Widget.git"});
  plainGit(repo, {"commit", "-q", "--allow-empty", "-m", "first"});
  plainGit(repo, {"checkout", "-q", "-b", "feature/x"});
  f = gitInfo(repo + "/src/app");
  EXPECT_EQ(f.repo, "github.com/acme/widget");
  EXPECT_EQ(f.branch, "feature/x");
  EXPECT_EQ(f.path, "src/app");

  // Outside any repository (a folder under one that holds no .git stays inside it, so the
  // temp root itself is used: it is not in a repository).
  f = gitInfo(root.path());
  EXPECT_EQ(f.repo, "none");
  EXPECT_EQ(f.branch, "none");
  EXPECT_EQ(f.path, "");

  EXPECT_EQ(gitInfo("").repo, "none");
}

TEST(Git, GivesTrimmedOutputAndTheFailure) {
  if (!haveGit()) GTEST_SKIP() << "no git";
  testing::TempDir root;
  plainGit(root.path(), {"init", "-q"});
  auto ok = Git(root.path(), {"rev-parse", "--is-inside-work-tree"});
  EXPECT_TRUE(ok.status);
  EXPECT_EQ(ok.out, "true");
  auto bad = Git(root.path(), {"rev-parse", "--verify", "--quiet", "nope^{commit}"});
  ASSERT_FALSE(bad.status);
  EXPECT_EQ(bad.status.error().message(), "exit status 1");
}

// Settings a repository can carry that would start a program, each pointing at a script
// that leaves a marker named after the setting.
TEST(Git, NoRepositorySettingStartsAProgram) {
  if (!haveGit()) GTEST_SKIP() << "no git";
  testing::TempDir root;
  const std::string repo = root / "evil";
  const std::string marks = root / "marks";
  std::filesystem::create_directories(FsPath(repo));
  std::filesystem::create_directories(FsPath(marks));
  plainGit(repo, {"init", "-q"});
  testing::WriteAll(repo + "/a.txt", "one\n");
  plainGit(repo, {"add", "a.txt"});
  plainGit(repo, {"commit", "-q", "-m", "one"});
  testing::WriteAll(repo + "/a.txt", "two\n");
  plainGit(repo, {"commit", "-q", "-am", "two"});
  testing::WriteAll(repo + "/a.txt", "three\n");  // a work-tree change for diff and status
  // A signed-looking head commit, so that showing signatures would start gpg.
  std::string head = plainGit(repo, {"cat-file", "commit", "HEAD"});
  size_t body = head.find("\n\n");
  head.insert(body, "\ngpgsig -----BEGIN PGP SIGNATURE-----\n \n iQEzBAABCAAdFiEE\n -----END PGP SIGNATURE-----");
  std::string signedSha(text::TrimSpace(plainGit(repo, {"hash-object", "-t", "commit", "-w", "--stdin"}, head)));
  plainGit(repo, {"update-ref", "HEAD", signedSha});

  // The scripts live in the folder that core.hooksPath names, so hooks are planted too.
  const std::string bin = root / "hooks";
  auto script = [&](const std::string& name) {
    std::string path = bin + "/" + name;
    testing::WriteAll(path, "#!/bin/sh\ntouch '" + marks + "/" + name + "'\ncat >/dev/null 2>&1\nexit 0\n");
    std::filesystem::permissions(FsPath(path), std::filesystem::perms::owner_all);
    return path;
  };
  for (const char* hook : {"post-index-change", "post-checkout", "reference-transaction", "pre-auto-gc"}) {
    script(hook);
  }
  const std::vector<std::pair<std::string, std::string>> planted{
      {"core.fsmonitor", script("fsmonitor")},
      {"core.pager", script("pager")},
      {"pager.log", script("pager-log")},
      {"pager.show", script("pager-show")},
      {"diff.external", script("external-diff")},
      {"diff.evil.textconv", script("textconv")},
      {"diff.evil.command", script("diff-driver")},
      {"core.hooksPath", bin},
      {"log.showSignature", "true"},
      {"gpg.program", script("gpg")},
      {"credential.helper", script("credential")},
      {"core.sshCommand", script("ssh")},
      {"core.askPass", script("askpass")},
      {"remote.origin.url", "ssh://git@example.invalid/acme/evil.git"},
  };
  for (auto& [key, value] : planted) plainGit(repo, {"config", key, value});
  testing::WriteAll(repo + "/.gitattributes", "* diff=evil\n");

  // The planted settings are live: plain git runs them.
  plainGit(repo, {"show", "HEAD"});
  plainGit(repo, {"log", "-1"});
  plainGit(repo, {"diff"});
  plainGit(repo, {"status"});
  for (const char* fired : {"textconv", "diff-driver", "fsmonitor", "post-index-change", "gpg"}) {
    EXPECT_TRUE(std::filesystem::exists(FsPath(marks + "/" + fired))) << "plain git did not run " << fired;
  }
  std::filesystem::remove_all(FsPath(marks));
  std::filesystem::create_directories(FsPath(marks));

  const std::vector<std::vector<std::string>> calls{
      {"config", "--get", "remote.origin.url"},
      {"rev-parse", "--abbrev-ref", "HEAD"},
      {"rev-parse", "--show-prefix"},
      {"rev-parse", "--verify", "--quiet", "HEAD^{commit}"},
      {"log", "--all", "--format=%H", "--since=2000-01-01T00:00:00Z"},
      {"log", "-p", "-1"},
      {"show", "--numstat", "--format=%cI", "HEAD"},
      {"show", "HEAD"},
      {"diff"},
      {"diff", "HEAD~1", "--stat"},
      {"branch", "-r", "--contains", "HEAD"},
      {"status"},
      {"fetch", "origin"},
  };
  for (const auto& args : calls) {
    auto r = Git(repo, args);
    if (args[0] == "show" && args.size() == 4) {
      EXPECT_TRUE(r.status);
      EXPECT_TRUE(text::EndsWith(r.out, "1\t1\ta.txt")) << r.out;
    }
  }
  EXPECT_EQ(gitInfo(repo).repo, "example.invalid/acme/evil");
  std::vector<std::string> fired;
  for (auto& e : std::filesystem::directory_iterator(FsPath(marks))) fired.push_back(Utf8(e.path().filename()));
  EXPECT_TRUE(fired.empty()) << "ran: " << text::Join(fired, ", ");
}

static testing::Registrar gitInfoChild("git-info", [](const std::vector<std::string>& a) {
  auto f = gitInfo(a[0]);
  return f.repo == "none" ? 0 : 1;
});

// Windows looks for a program in the current folder first, and a search path may hold ".":
// a git planted where the drain works must not run.
TEST(Git, PlantedGitInTheWorkingFolderNeverRuns) {
  testing::TempDir evil;
  for (const char* name : {"git", "git.exe"}) {
    std::filesystem::copy_file(FsPath(QUORVANE_FAKE_RECORDER), FsPath(evil / name));
  }
  // The stand-in writes into the folder named by its first argument, which is "-c".
  std::filesystem::create_directories(FsPath(evil / "-c"));
  const bool windows = std::filesystem::path::preferred_separator == '\\';
  auto env = platform::Environ();
  for (auto& e : env) {
    if (text::EqualFold(e.substr(0, 5), "PATH=")) e.insert(5, windows ? ".;" : ".:");
  }
  platform::RunRequest req;
  req.program = testing::SelfPath();
  req.args = testing::ChildArgs("git-info", {evil.path()});
  req.dir = evil.path();
  req.env = env;
  req.timeout = std::chrono::seconds(60);
  auto r = platform::Run(req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(std::filesystem::exists(FsPath(evil / "-c/log")));
  EXPECT_EQ(lookPath("no-such-program-here"), "");
}

}  // namespace
}  // namespace quorvane::wrapper
