// Git in real repositories (where git exists: not under Wine).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/path.h"
#include "base/text.h"
#include "platform/args.h"
#include "platform/process.h"
#include "platform/search_path.h"
#include "platform/usertoken.h"
#include "testing/testing.h"
#include "wrapper/env.h"
#include "wrapper/git.h"

namespace quorvane::wrapper {
namespace {

// Plain git for setting repositories up (none of Git's protections).
std::string plainGit(const std::string& dir, std::vector<std::string> args, const std::string& input = "") {
  platform::RunRequest req;
  req.program = "git";
  // The identity is passed on the command line because git refuses to commit without a name and an
  // address, and a test machine may have neither set. The fixed branch name and the disabled
  // signing keep commits independent of the user's own configuration.
  req.args = {"-c", "user.name=t", "-c", "user.email=t@example.com", "-c", "init.defaultBranch=main",
              "-c", "commit.gpgSign=false", "-C", dir};
  // The caller's words come after the global options but may start with more of them, as in "-c
  // protocol.allow=never fetch origin" further down.
  req.args.insert(req.args.end(), args.begin(), args.end());
  req.stdin_bytes = input;
  // Error text is mixed into the output and the exit status is dropped, so a failed set-up step
  // shows only in the expectations that follow it.
  req.capture = platform::Capture::kCombined;
  req.timeout = std::chrono::seconds(30);
  auto r = platform::Run(req);
  // A git that cannot be started gives its error text here, which lacks the "git version" prefix
  // that haveGit looks for.
  return r ? r->output : r.error().message();
}

// The answer is worked out on the first call and kept, so git is started once for this check
// however many tests ask.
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
  // The query itself is on the allow-list, so it is not the argument check that makes this call
  // fail.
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

  // The scp-like form with capitals is deliberate: the expected fact drops "git@" and ".git",
  // turns the colon into a slash and is in lower case.
  plainGit(repo, {"remote", "add", "origin", "git@GitHub.com:Acme/Widget.git"});
  // An empty commit is enough to give HEAD something to resolve to, which the branch name needs.
  plainGit(repo, {"commit", "-q", "--allow-empty", "-m", "first"});
  // The slash in the name checks that a branch is reported whole and not cut to its last part.
  plainGit(repo, {"checkout", "-q", "-b", "feature/x"});
  // Asked from a subfolder, the facts are still those of the enclosing repository, and the path is
  // relative to its top with no slash at the end.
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

  // An empty folder must read as unknown, not as the process's current directory.
  EXPECT_EQ(gitInfo("").repo, "none");
}

TEST(Git, GivesTrimmedOutputAndTheFailure) {
  if (!haveGit()) GTEST_SKIP() << "no git";
  testing::TempDir root;
  plainGit(root.path(), {"init", "-q"});
  // Git prints "true" and a line break; the comparison below holds because Git trims the output.
  auto ok = Git(root.path(), {"rev-parse", "--is-inside-work-tree"});
  EXPECT_TRUE(ok.status);
  EXPECT_EQ(ok.out, "true");
  // The name consists of characters isRevision accepts, so git does start. With --verify --quiet
  // it reports an unknown revision by exit status 1 alone, which runStatus puts into words.
  auto bad = Git(root.path(), {"rev-parse", "--verify", "--quiet", "nope^{commit}"});
  ASSERT_FALSE(bad.status);
  EXPECT_EQ(bad.status.error().message(), "exit status 1");
}

// gitAllowed looks at text only, so this test needs neither git nor a repository and is not
// skipped.
TEST(Git, OnlyQueriesOfObjectsRefsAndSettingsRun) {
  const std::vector<std::vector<std::string>> allowed{
      {"config", "--get", "remote.origin.url"},
      {"rev-parse", "--abbrev-ref", "HEAD"},
      {"rev-parse", "--show-prefix"},
      {"rev-parse", "--verify", "--quiet", "1a2b3c4^{commit}"},
      {"log", "--all", "--format=%H", "--since=2026-01-02T03:04:05+01:00", "--until=2026-01-02T04:00:00Z"},
      {"log", "--format=format:%h %cI %an <%ae>%n", "--max-count=3", "main..feature/x"},
      {"show", "--numstat", "--format=%cI", "0123456789abcdef0123456789abcdef01234567"},
      {"branch", "-r", "--contains", "0123456789abcdef0123456789abcdef01234567"},
      {"branch", "--remotes", "--contains=HEAD~2"},
  };
  // In "format:%h %cI %an <%ae>%n" the prefix is cut off, then %h and %n match the one-letter list
  // and %cI, %an and %ae the two-letter one. "main..feature/x" passes as a revision since dots and
  // slashes are in its character set. --contains is taken both with "=" and with its value as the
  // next argument.
  for (const auto& args : allowed) EXPECT_TRUE(gitAllowed(args)) << text::Join(args, " ");
  const std::vector<std::vector<std::string>> refused{
      {},
      {"status"},
      {"diff"},
      {"fetch", "origin"},
      {"checkout", "main"},
      {"ls-files"},
      {"config", "core.pager", "evil"},
      {"config", "--get"},
      {"config", "--get", "--global"},
      {"config", "--get-regexp", "."},
      {"rev-parse", "--git-path", "hooks"},
      {"rev-parse", "HEAD:a.txt"},
      {"log", "-p"},
      {"log", "--stat"},
      {"log", "--show-signature"},
      {"log", "--ext-diff"},
      {"log", "--format=%G?"},
      {"log", "--format=%GS"},
      {"log", "--format=%aN"},
      {"log", "--format=%(trailers)"},
      {"log", "--pretty=raw"},
      {"log", "--max-count=x"},
      {"log", "--output=/tmp/x"},
      {"log", "--", "a.txt"},
      {"show", "HEAD:a.txt"},
      {"show", "--textconv", "HEAD"},
      {"show", "-p", "--ext-diff", "HEAD"},
      {"branch", "new-branch"},
      {"branch", "-D", "main"},
      {"branch", "-r", "--contains"},
      {"branch", "-r", "--contains", "--delete"},
      {"-c", "core.pager=evil", "log"},
      {"--exec-path=/tmp", "log"},
  };
  // Several rows sit just past a rule. "--contains" as the last word has no value to take, and
  // "--delete" after it fails isRevision because of its dash. "HEAD:a.txt" fails on the colon,
  // "raw" has no placeholder, and "new-branch" is a positional argument, which branch does not
  // take. "--get --global" has the right length but isKey rejects the dash.
  for (const auto& args : refused) EXPECT_FALSE(gitAllowed(args)) << text::Join(args, " ");
}

TEST(Git, OnlyLocalAbsoluteFolders) {
  // The native separator tells the platforms apart at run time; it picks the spelling of the rows
  // whose verdict depends on what counts as absolute.
  const bool windows = std::filesystem::path::preferred_separator == '\\';
  struct Case {
    const char* folder;
    bool ok;
  } cases[] = {
      {"\\\\fileserver\\share\\repo", false},
      {"//fileserver/share/repo", false},
      {"\\\\?\\C:\\work\\repo", false},
      {"\\\\?\\UNC\\fileserver\\share", false},
      {"\\\\.\\C:\\work\\repo", false},
      {"\\\\.\\pipe\\x", false},
      {"\\??\\C:\\work", false},
      {"work/repo", false},
      {"./repo", false},
      {"..", false},
      {"", false},
      {windows ? "C:work" : "~/work", false},
      {windows ? "\\work\\repo" : "work", false},
      {windows ? "C:\\work\\..\\secret" : "/work/../secret", false},
      {windows ? "C:/work/./repo" : "/work/./repo", false},
      {windows ? "C:\\work\\repo" : "/work/repo", true},
      {windows ? "C:\\work\\repo..x" : "/work/repo..x", true},
      {windows ? "c:/work/repo" : "/", true},
  };
  // On Windows "C:work" depends on the drive's current folder and "\work\repo" on the current
  // drive, so neither is absolute. "repo..x" passes because dotElement compares whole elements
  // between separators, not substrings. The share and device forms are refused on both platforms.
  for (const auto& c : cases) EXPECT_EQ(bool(gitFolderAllowed(c.folder)), c.ok) << c.folder;
}

// A refused call never looks for git, so this holds where git is absent too.
TEST(Git, RefusalsComeBeforeGitStarts) {
  // A real absolute folder, so that the first and third calls can fail on their arguments alone;
  // the second call pairs an allowed query with a refused folder.
  testing::TempDir dir;
  auto r = Git(dir.path(), {"status"});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "git: command not allowed: status");
  r = Git("\\\\fileserver\\share\\repo", {"rev-parse", "--show-prefix"});
  ASSERT_FALSE(r.status);
  // Only the prefix is compared, as the rest of the message repeats the folder and the reason.
  EXPECT_TRUE(text::StartsWith(r.status.error().message(), "git: folder not allowed: ")) << r.status.error().message();
  r = Git(dir.path(), {"log", "--show-signature"});
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().message(), "git log: argument not allowed: --show-signature");
}

TEST(Git, ForcedOptionsFollowTheCommand) {
  auto args = gitArgs("/r", {"show", "--numstat", "--format=%cI", "abc1234", "HEAD^{commit}"});
  // Nine is the command, its four forced options and the four arguments given; the settings and
  // the folder in front of them are not compared here.
  std::vector<std::string> tail(args.end() - 9, args.end());
  // "abc1234" gains the suffix while "HEAD^{commit}" already has it and is not given it twice. The
  // options stay as they are because isRevision rejects a leading dash.
  EXPECT_EQ(tail, (std::vector<std::string>{"show", "--no-show-signature", "--no-ext-diff", "--no-textconv",
                                            "--no-color", "--numstat", "--format=%cI", "abc1234^{commit}",
                                            "HEAD^{commit}"}));
  args = gitArgs("/r", {"branch", "-r", "--contains", "abc1234"});
  // Six is the command, two forced options and three arguments. The id stays bare here, since
  // gitArgs adds the commit suffix for show only.
  tail.assign(args.end() - 6, args.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"branch", "--no-color", "--no-column", "-r", "--contains", "abc1234"}));
}

// Scripts that leave a marker named after themselves in marks when anything runs them.
struct Planter {
  // bin holds the scripts, marks the files they leave. marks has to exist before a script runs,
  // because touch creates no folders.
  std::string bin, marks;
  // A script that git feeds through a pipe reads it to the end, so that git does not write to a
  // closed one. Transports pass false: there git waits for the other side to speak, and a script
  // waiting for the end of its input would leave both stuck.
  std::string script(const std::string& name, bool readsInput = true) const {
    std::string path = bin + "/" + name;
    // The marker is written before anything else, so it is there even if the script is ended
    // early.
    testing::WriteAll(path, "#!/bin/sh\ntouch '" + marks + "/" + name + "'\n" +
                                (readsInput ? "cat >/dev/null 2>&1\n" : "") + "exit 0\n");
    // Without the execute permission git could not start the script and a missing marker would
    // prove nothing.
    std::filesystem::permissions(FsPath(path), std::filesystem::perms::owner_all);
    return path;
  }
  std::vector<std::string> fired() const {
    // A directory is listed in no particular order; sorting keeps the failure message stable.
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(FsPath(marks))) out.push_back(Utf8(e.path().filename()));
    std::sort(out.begin(), out.end());
    return out;
  }
  bool fired(const std::string& name) const { return std::filesystem::exists(FsPath(marks + "/" + name)); }
  // Also serves as set-up: the first call creates the folder, later ones forget what ran before.
  void clear() const {
    std::filesystem::remove_all(FsPath(marks));
    std::filesystem::create_directories(FsPath(marks));
  }
};

// Two commits and a signed-looking head (so that showing signatures would start gpg).
void twoCommits(const std::string& repo) {
  std::filesystem::create_directories(FsPath(repo));
  plainGit(repo, {"init", "-q"});
  testing::WriteAll(repo + "/a.txt", "one\n");
  plainGit(repo, {"add", "a.txt"});
  plainGit(repo, {"commit", "-q", "-m", "one"});
  testing::WriteAll(repo + "/a.txt", "two\n");
  plainGit(repo, {"commit", "-q", "-am", "two"});
  std::string head = plainGit(repo, {"cat-file", "commit", "HEAD"});
  // The first blank line ends the commit's headers. Inserting right at it makes gpgsig the last
  // header, and the original two line breaks then follow the signature. Continuation lines of a
  // header start with a space, hence the spaces in the inserted text.
  size_t body = head.find("\n\n");
  head.insert(body, "\ngpgsig -----BEGIN PGP SIGNATURE-----\n \n iQEzBAABCAAdFiEE\n -----END PGP SIGNATURE-----");
  // The edited commit goes in through standard input; -w stores it as an object and prints its id,
  // whose line break must go before the id is used as an argument.
  std::string signedSha(text::TrimSpace(plainGit(repo, {"hash-object", "-t", "commit", "-w", "--stdin"}, head)));
  // The new commit has the same tree as the one it replaces, so the index and the work tree still
  // match HEAD.
  plainGit(repo, {"update-ref", "HEAD", signedSha});
}

// Git run with its own command line and environment but without the allow-list, to show
// that the environment alone keeps transports shut (as on a Git for Windows that ignores
// GIT_NO_LAZY_FETCH).
void guardedGit(const std::string& dir, const std::vector<std::string>& args, bool lazyFetchOff) {
  platform::RunRequest req;
  req.program = lookPath("git");
  req.args = gitArgs(dir, args);
  std::vector<std::string> env = gitEnv();
  // The entry must match gitEnv's text exactly. Without it, GIT_ALLOW_PROTOCOL is the part of the
  // environment left to stop a lazy fetch.
  if (!lazyFetchOff) std::erase(env, "GIT_NO_LAZY_FETCH=1");
  req.env = MergeEnv(platform::Environ(), env);
  req.capture = platform::Capture::kCombined;
  req.timeout = std::chrono::seconds(30);
  auto r = platform::Run(req);
  // A failed assertion returns from this helper only; the calling test goes on. The exit status is
  // not judged, because a refused fetch is meant to fail.
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->timed_out);
}

// Every route by which a repository's settings start a program, each pointing at a script
// that leaves a marker. Plain git runs each one; Git runs none.
TEST(Git, NoRepositorySettingStartsAProgram) {
  if (!haveGit()) GTEST_SKIP() << "no git";
  testing::TempDir root;
  // The first folder doubles as the value of core.hooksPath below, which is why the hook scripts
  // carry the exact names git looks for.
  Planter p{root / "hooks", root / "marks"};
  std::filesystem::create_directories(FsPath(p.bin));
  p.clear();
  // The scripts live in the folder that core.hooksPath names, so hooks are planted too.
  for (const char* hook : {"post-index-change", "post-checkout", "reference-transaction", "pre-auto-gc"}) {
    p.script(hook);
  }

  // 1. Settings in the repository's own configuration.
  const std::string evil = root / "evil";
  twoCommits(evil);
  // Building the list writes the scripts too, as p.script returns the path it has just created.
  const std::vector<std::pair<std::string, std::string>> planted{
      {"core.fsmonitor", p.script("fsmonitor")},
      {"core.pager", p.script("pager")},
      {"pager.log", p.script("pager-log")},
      {"pager.show", p.script("pager-show")},
      {"diff.external", p.script("external-diff")},
      {"diff.evil.textconv", p.script("textconv")},
      {"diff.evil.command", p.script("diff-driver")},
      {"filter.evil.clean", p.script("clean")},
      {"filter.evil.smudge", p.script("smudge")},
      {"core.hooksPath", p.bin},
      {"log.showSignature", "true"},
      {"gpg.program", p.script("gpg")},
      {"credential.helper", p.script("credential")},
      {"protocol.ssh.allow", "always"},
      {"core.sshCommand", p.script("ssh", false)},
      {"core.askPass", p.script("askpass")},
      {"remote.origin.url", "ssh://git@example.invalid/acme/evil.git"},
  };
  for (auto& [key, value] : planted) plainGit(evil, {"config", key, value});
  // The attributes tie every file to the "evil" drivers; without them the textconv, command, clean
  // and smudge settings would apply to no file.
  testing::WriteAll(evil + "/.gitattributes", "* diff=evil filter=evil\n");

  // 2. A partial clone whose promisor remote is a command: any missing object is fetched
  // through it.
  const std::string partial = root / "partial";
  twoCommits(partial);
  std::string blob(text::TrimSpace(plainGit(partial, {"rev-parse", "HEAD:a.txt"})));
  // A loose object lies in a folder named by the first two digits of its id, in a file named by
  // the rest: "ab12..." is objects/ab/12.... Deleting it leaves a commit whose file content is
  // missing, as in a partial clone.
  std::filesystem::remove(FsPath(partial + "/.git/objects/" + blob.substr(0, 2) + "/" + blob.substr(2)));
  // Git honours the partial clone extension in a repository of format version 1, and the promisor
  // mark makes it ask this remote for missing objects. An "ext::" address is a command line to
  // run.
  for (auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"core.repositoryformatversion", "1"},
           {"extensions.partialClone", "origin"},
           {"remote.origin.promisor", "true"},
           {"remote.origin.url", "ext::" + p.script("ext", false)},
           {"protocol.ext.allow", "always"},
       }) {
    plainGit(partial, {"config", key, value});
  }
  // Well formed but present in none of the repositories, so that looking it up in the partial
  // clone calls for a fetch.
  const std::string missing = "0123456789abcdef0123456789abcdef01234567";

  // 3. The same kinds of setting from a file that the repository includes.
  const std::string included = root / "included";
  twoCommits(included);
  testing::WriteAll(root / "evil.inc",
                    "[core]\n\tfsmonitor = " + p.script("inc-fsmonitor") + "\n\tsshCommand = " +
                        p.script("inc-ssh", false) + "\n[diff]\n\texternal = " + p.script("inc-external-diff") +
                        "\n[log]\n\tshowSignature = true\n[gpg]\n\tprogram = " + p.script("inc-gpg") +
                        "\n[protocol \"ssh\"]\n\tallow = always\n[remote \"origin\"]\n\turl = ssh://git@example.invalid/a/b\n");
  // The condition ends in a slash, which matches everything below that folder, and so the
  // repository's own .git. The settings file itself lies outside the repository.
  testing::WriteAll(included + "/.git/config", testing::ReadAll(included + "/.git/config") +
                                                   "[includeIf \"gitdir:" + included + "/\"]\n\tpath = " +
                                                   (root / "evil.inc") + "\n");

  // The planted settings are live: plain git runs every one of them, transports even past
  // the protocol.allow=never that the command line sets.
  plainGit(evil, {"checkout", "--", "a.txt"});
  for (const std::string& repo : {evil, included}) {
    // The content has to differ from the index, or diff would have nothing to hand to the drivers.
    testing::WriteAll(repo + "/a.txt", "three\n");  // a work-tree change for diff and status
    plainGit(repo, {"show", "HEAD"});
    plainGit(repo, {"log", "-1"});
    plainGit(repo, {"diff"});
    plainGit(repo, {"status"});
    plainGit(repo, {"-c", "protocol.allow=never", "fetch", "origin"});
  }
  // This proves the traps work, so that an empty marks folder later means something. Pagers are
  // not in the list: git starts one for a terminal, and the output here is captured.
  for (const char* fired : {"textconv", "diff-driver", "fsmonitor", "post-index-change", "gpg", "clean", "smudge",
                            "ssh", "inc-fsmonitor", "inc-ssh", "inc-external-diff", "inc-gpg"}) {
    EXPECT_TRUE(p.fired(fired)) << "plain git did not run " << fired;
  }
  // Kept for the guarded run near the end, which bypasses gitAllowed and passes the plain id.
  std::string headSha(text::TrimSpace(plainGit(partial, {"rev-parse", "HEAD"})));
  // Counting changed lines needs both versions of the file, and the newer one was deleted above,
  // so git has to fetch it.
  plainGit(partial, {"-c", "protocol.allow=never", "show", "--numstat", headSha});
  EXPECT_TRUE(p.fired("ext")) << "plain git did not fetch lazily on show";
  // Cleared between the two commands so that the second marker can only come from rev-parse.
  p.clear();
  plainGit(partial, {"-c", "protocol.allow=never", "rev-parse", "--verify", "--quiet", missing + "^{commit}"});
  EXPECT_TRUE(p.fired("ext")) << "plain git did not fetch lazily on rev-parse";
  // The last clearing: every marker found from here on was left by Git, gitInfo or guardedGit, so
  // no plainGit call may follow.
  p.clear();

  // The list mixes queries that are allowed with ones that are refused, such as "diff" and
  // "fetch". A caller may try either, and neither may leave a marker.
  const std::vector<std::vector<std::string>> calls{
      {"config", "--get", "remote.origin.url"},
      {"rev-parse", "--abbrev-ref", "HEAD"},
      {"rev-parse", "--show-prefix"},
      {"rev-parse", "--verify", "--quiet", "HEAD^{commit}"},
      {"rev-parse", "--verify", "--quiet", missing + "^{commit}"},
      {"log", "--all", "--format=%H", "--since=2000-01-01T00:00:00Z"},
      {"log", "--format=%H %G?", "-1"},
      {"log", "-p", "-1"},
      {"show", "--numstat", "--format=%cI", "HEAD"},
      {"show", "HEAD"},
      {"show", "HEAD:a.txt"},
      {"diff"},
      {"diff", "HEAD~1", "--stat"},
      {"branch", "-r", "--contains", "HEAD"},
      {"status"},
      {"checkout", "--", "a.txt"},
      {"fetch", "origin"},
  };
  for (const std::string& repo : {evil, partial, included}) {
    // Results are dropped on purpose, since refusals and failures are expected among these; what
    // counts is the markers checked at the end.
    for (const auto& args : calls) (void)Git(repo, args);
  }
  auto shown = Git(evil, {"show", "--numstat", "--format=%cI", "HEAD"});
  EXPECT_TRUE(shown.status);
  // One line was replaced by another, so numstat gives one added and one deleted. The commit date
  // comes first in the output and varies, hence the comparison of the end only.
  EXPECT_TRUE(text::EndsWith(shown.out, "1\t1\ta.txt")) << shown.out;
  // The planted address is still read and reported as a fact, although nothing may connect to it.
  EXPECT_EQ(gitInfo(evil).repo, "example.invalid/acme/evil");
  // This address stands only in the included file, which shows that the include was in effect
  // during the calls above.
  EXPECT_EQ(gitInfo(included).repo, "example.invalid/a/b");

  // Past the allow-list, git's environment alone still refuses every transport.
  guardedGit(evil, {"fetch", "origin"}, true);
  guardedGit(included, {"fetch", "origin"}, true);
  // With false the lazy fetch switch is absent, so the missing file content really makes git try
  // the transport.
  guardedGit(partial, {"show", "--numstat", headSha}, false);
  guardedGit(partial, {"rev-parse", "--verify", "--quiet", missing + "^{commit}"}, false);
  auto fired = p.fired();
  EXPECT_TRUE(fired.empty()) << "ran: " << text::Join(fired, ", ");
}

// Runs in a child process started with this name through testing::ChildArgs, so that a test can
// choose the environment and working folder. The exit code carries the answer: 0 when no
// repository was found.
static testing::Registrar gitInfoChild("git-info", [](const std::vector<std::string>& a) {
  auto f = gitInfo(a[0]);
  return f.repo == "none" ? 0 : 1;
});

// Windows looks for a program in the current folder first, and a search path may hold ".":
// a git planted where the drain works must not run.
TEST(Git, PlantedGitInTheWorkingFolderNeverRuns) {
  testing::TempDir evil;
  // Both names are planted so that the trap fits either platform's way of looking up "git".
  for (const char* name : {"git", "git.exe"}) {
    std::filesystem::copy_file(FsPath(QUORVANE_FAKE_RECORDER), FsPath(evil / name));
  }
  // The stand-in writes into the folder named by its first argument, which is "-c".
  std::filesystem::create_directories(FsPath(evil / "-c"));
  const bool windows = std::filesystem::path::preferred_separator == '\\';
  auto env = platform::Environ();
  for (auto& e : env) {
    // "PATH=" is five characters, so the insertion lands at the start of the value:
    // "PATH=/usr/bin" becomes "PATH=.:/usr/bin". Case is ignored because Windows often spells the
    // name "Path".
    if (text::EqualFold(e.substr(0, 5), "PATH=")) e.insert(5, windows ? ".;" : ".:");
  }
  platform::RunRequest req;
  req.program = testing::SelfPath();
  req.args = testing::ChildArgs("git-info", {evil.path()});
  // The working folder is the one with the planted program, so both the current folder and the "."
  // entry lead to it.
  req.dir = evil.path();
  req.env = env;
  req.timeout = std::chrono::seconds(60);
  auto r = platform::Run(req);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(FsPath(evil / "-c/log")));
  EXPECT_EQ(lookPath("no-such-program-here"), "");
}

static testing::Registrar lookPathChild("look-path", [](const std::vector<std::string>& a) {
  // Written without a line break, as the parent uses the whole output as a path.
  platform::WriteStdout(lookPath(a[0]));
  return 0;
});

// Batch files run through cmd.exe, which reads their arguments as commands (a folder named
// "x&echo PWNED" ran a second one): only real programs are taken.
TEST(Git, LookPathTakesOnlyPrograms) {
  const bool windows = std::filesystem::path::preferred_separator == '\\';
  testing::TempDir dir;
  const std::string first = dir / "first", second = dir / "second";
  // Everything in the first folder is a decoy that comes earlier on the search path than the real
  // program.
  for (const char* name : windows ? std::vector<const char*>{"git.cmd", "git.bat", "git"} : std::vector<const char*>{"git"}) {
    testing::WriteAll(first + "/" + name, "@echo off\n");  // not executable on POSIX either
  }
  std::filesystem::create_directories(FsPath(first + "/git.exe"));  // a folder, not a program
  std::filesystem::create_directories(FsPath(second));
  std::filesystem::copy_file(FsPath(QUORVANE_FAKE_RECORDER), FsPath(second + (windows ? "/git.exe" : "/git")));
  auto env = platform::Environ();
  // Old entries are removed in any spelling before the new one is added, so the child cannot see
  // two search paths.
  std::erase_if(env, [](const std::string& e) { return text::EqualFold(e.substr(0, 5), "PATH="); });
  // The relative entry between the two folders names no fixed place and must be passed over, not
  // end the search.
  env.push_back("PATH=" + (windows ? Utf8(FsPath(first)) + ";relative;" + Utf8(FsPath(second))
                                   : first + ":relative:" + second));
  // Batch extensions come first here, so a lookup that followed this order would pick git.cmd.
  env.push_back("PATHEXT=.CMD;.BAT;.EXE;.COM");
  platform::RunRequest req;
  req.program = testing::SelfPath();
  req.args = testing::ChildArgs("look-path", {"git"});
  req.env = env;
  req.capture = platform::Capture::kStdoutOnly;
  req.timeout = std::chrono::seconds(60);
  auto r = platform::Run(req);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->exit_code, 0);
  // Checked first because equivalent throws for a path that does not exist.
  ASSERT_FALSE(r->output.empty());
  // Compares the files themselves, so differences in separators or letter case do not matter.
  EXPECT_TRUE(std::filesystem::equivalent(FsPath(r->output), FsPath(second + (windows ? "/git.exe" : "/git"))))
      << r->output;
}

// Takes the repository and a home folder. The exit code says which step failed: 2 for the token, 3
// for the request, 4 when the request lacks the token or would let children outlive the caller.
static testing::Registrar gitRequestChild("git-request", [](const std::vector<std::string>& a) {
  auto token = platform::OwnToken(a[1]);
  if (!token) return 2;
  auto req = gitRequest(a[0], {"rev-parse", "--show-prefix"}, {token->handle, {}});
  if (!req) {
    platform::WriteStdout(req.error().message());
    return 3;
  }
  // The program goes on the first line and one environment entry on each line after it; the test
  // below relies on that order.
  std::string out = req->program + "\n";
  for (const auto& e : *req->env) out += e + "\n";
  platform::WriteStdout(out);
  return req->token && req->children == platform::Children::kEndWithCaller ? 0 : 4;
});

// Git as a developer: the account's environment (Windows: its own block, not the caller's
// variables), git from its search path then the machine's, never from the repository.
TEST(Git, AsAnAccountItsEnvironmentAndNeverTheRepositorysGit) {
  const bool windows = std::filesystem::path::preferred_separator == '\\';
  const std::string exe = windows ? "git.exe" : "git";
  testing::TempDir dir;
  const std::string repo = dir / "repo", tools = dir / "tools", home = dir / "home";
  for (const auto& d : {repo + "/bin", tools, home}) std::filesystem::create_directories(FsPath(d));
  std::filesystem::copy_file(FsPath(QUORVANE_FAKE_RECORDER), FsPath(repo + "/bin/" + exe));
  std::filesystem::copy_file(FsPath(QUORVANE_FAKE_RECORDER), FsPath(tools + "/" + exe));
  auto env = platform::Environ();
  std::erase_if(env, [](const std::string& e) { return text::EqualFold(e.substr(0, 5), "PATH="); });
  const std::string sepChar = windows ? ";" : ":";
  // The repository's own folder comes first, so a plain search would find the planted git; the one
  // in tools must win.
  env.push_back("PATH=" + Utf8(FsPath(repo + "/bin")) + sepChar + Utf8(FsPath(tools)));
  // A harmless variable that only the caller has, to tell the caller's environment from the
  // account's.
  env.push_back("QUORVANE_CALLER_ONLY=1");
  // Left in place, this would make git use another repository than the folder's; gitRequest has to
  // strip it.
  env.push_back("GIT_DIR=/elsewhere");
  platform::RunRequest req;
  req.program = testing::SelfPath();
  req.args = testing::ChildArgs("git-request", {Utf8(FsPath(repo)), home});
  req.env = env;
  req.capture = platform::Capture::kStdoutOnly;
  req.timeout = std::chrono::seconds(60);
  auto r = platform::Run(req);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->exit_code, 0) << r->output;
  auto lines = text::Split(r->output, '\n');
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(std::filesystem::equivalent(FsPath(lines[0]), FsPath(tools + "/" + exe))) << lines[0];
  auto has = [&](std::string_view prefix) {
    // Skips the first line, which is the program. The check above that there are lines keeps
    // begin() + 1 valid.
    return std::any_of(lines.begin() + 1, lines.end(), [&](const std::string& e) { return text::StartsWith(e, prefix); });
  };
  EXPECT_TRUE(has("GIT_ALLOW_PROTOCOL="));
  EXPECT_FALSE(has("GIT_DIR="));
  if (windows) {
    EXPECT_FALSE(has("QUORVANE_CALLER_ONLY=")) << "the account's own block, not the caller's variables";
    EXPECT_TRUE(has("USERPROFILE="));
  } else {
    // HOME is the folder handed to OwnToken, so the token's value and not the caller's reaches
    // git.
    EXPECT_TRUE(has("HOME=" + home));
  }
}

// The search path given, in its order, leaving out the folder git is to work in and what
// lies inside it.
TEST(Git, FindProgramOnAGivenPathAvoidingTheRepository) {
  const bool windows = std::filesystem::path::preferred_separator == '\\';
  const std::string exe = windows ? "git.exe" : "git";
  testing::TempDir dir;
  // inner lies within a, to check that avoiding a folder also covers what is below it.
  const std::string a = Utf8(FsPath(dir / "a")), b = Utf8(FsPath(dir / "b")), inner = Utf8(FsPath(dir / "a/sub"));
  for (const auto& d : {a, b, inner}) {
    std::filesystem::create_directories(FsPath(d));
    std::filesystem::copy_file(FsPath(QUORVANE_FAKE_RECORDER), FsPath(d + "/" + exe));
  }
  const std::string s = windows ? ";" : ":";
  // An empty avoid leaves no folder out; want is the folder whose git should be found, empty for
  // none.
  struct Case {
    std::string path, avoid, want;
  } cases[] = {
      {a + s + b, "", a},
      {b + s + a, "", b},
      {a + s + b, a, b},
      {inner + s + b, a, b},
      {"relative" + s + b, "", b},
      {a, a, ""},
  };
  for (const auto& c : cases) {
    // For the path inner then b with a avoided, inner is skipped as part of a and b's git is
    // returned. With a as both the path and the avoided folder nothing remains, and the result is
    // empty.
    std::string got = platform::FindProgram("git", c.path, c.avoid);
    if (c.want.empty()) {
      EXPECT_EQ(got, "") << c.path;
    } else {
      EXPECT_TRUE(!got.empty() && std::filesystem::equivalent(FsPath(got), FsPath(c.want + "/" + exe))) << c.path << " -> " << got;
    }
  }
}

}  // namespace
}  // namespace quorvane::wrapper
