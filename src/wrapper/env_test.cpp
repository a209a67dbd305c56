#include <gtest/gtest.h>

#include <algorithm>

#include "preinstall/snapshot.h"
#include "testing/testing.h"
#include "wrapper/env.h"

namespace quorvane::wrapper {
namespace {

TEST(RepoKey, OneRepositoryWrittenManyWaysGivesOneKey) {
  for (const char* remote : {
           "https://github.com/Acme-Corp/Widget.git",
           "https://dev:s3cret@github.com/acme-corp/widget.git",
           "ssh://git@github.com:22/acme-corp/widget.git",
           "git@github.com:acme-corp/widget.git",
           "https://github.com/acme-corp/widget/",
           "  https://github.com/acme-corp/widget  \n",
       }) {
    EXPECT_EQ(RepoKey(remote), "github.com/acme-corp/widget") << remote;
  }
}

TEST(RepoKey, EdgeForms) {
  struct Case {
    const char* remote;
    const char* want;
  } cases[] = {
      {"https://github.com/acme/widget.GIT", "github.com/acme/widget.git"},
      {" \t\n", "none"},
      {"", "none"},
      {"https://[::1]:8443/team/proj.git", "::1/team/proj"},
      {"https://gitlab.example.com/group/sub%20group/proj.git", "gitlab.example.com/group/sub group/proj"},
      {"github.com:acme/widget.git", "github.com/acme/widget"},
      {"https://github.com/acme/widget.git?ref=main#x", "github.com/acme/widget"},
      // Not a URL after all (the port is not a number): kept as written.
      {"https://host:port/owner/repo.git", "https://host:port/owner/repo"},
  };
  for (const auto& c : cases) EXPECT_EQ(RepoKey(c.remote), c.want) << c.remote;
}

// No form of remote gives a key that names a user: not its credentials, not its folders.
TEST(RepoKey, NeverCarriesAUsersName) {
  struct Case {
    const char* remote;
    const char* want;
  } cases[] = {
      // Passwords that keep the address from reading as a URL.
      {"https://jdoe:p#ss@github.com/o/r.git", "github.com/o/r"},
      {"https://jdoe:p?ss@github.com/o/r.git", "github.com/o/r"},
      {"https://jdoe:p@ss@github.com/o/r.git", "github.com/o/r"},
      {"https://jdoe:p/ss@github.com/o/r.git", "github.com/o/r"},
      {"https://jdoe@host:port/o/r.git", "https://host:port/o/r"},
      {"ssh://jdoe@git.example.com:2222/o/r.git", "git.example.com/o/r"},
      {"jdoe@git.example.com:o/r.git", "git.example.com/o/r"},
      {"jdoe@corp.example@git.example.com:o/r.git", "git.example.com/o/r"},
      {"persistent-https::https://jdoe:tok@github.com/o/r", "github.com/o/r"},
      // Repositories on the disk or a share: the folder's label only.
      {"C:\\Users\\jdoe\\src\\Widget.git", "local/widget"},
      {"c:/users/jdoe/src/widget/", "local/widget"},
      {"C:\\Users\\jdoe\\.git", "local/home"},
      {"C:\\Users\\jdoe", "local/home"},
      {"/home/jdoe/src/widget.git", "local/widget"},
      {"/home/jdoe", "local/home"},
      {"\\\\fileserver\\users\\jdoe\\widget", "local/widget"},
      {"\\\\?\\C:\\Users\\jdoe", "local/home"},
      {"file:///C:/Users/jdoe/widget.git", "local/widget"},
      {"file:///home/jdoe", "local/home"},
      {"file:///C:/Users/jdoe", "local/home"},
      {"FILE://fileserver/Users/jdoe/", "local/home"},
      {"../jdoe-widget", "local/jdoe-widget"},
      {"/srv/git/a@b/widget.git", "local/widget"},
      {"ext::/home/jdoe/bin/fetch", "local/fetch"},
      {"C:\\", "local"},
      {".git", "local"},
  };
  for (const auto& c : cases) EXPECT_EQ(RepoKey(c.remote), c.want) << c.remote;
}

TEST(FolderLabel, HidesHomeFoldersAndKeepsTheLastElement) {
  struct Case {
    const char* folder;
    const char* want;
  } cases[] = {
      {"C:\\Users\\dev", "home"},
      {"C:\\Users\\dev\\", "home"},
      {"/home/dev", "home"},
      {"/mnt/c/Users/dev", "home"},
      {"/root", "home"},
      {"c:/users/Dev", "home"},
      {"\\\\fileserver\\Users\\dev", "home"},
      {"\\\\wsl.localhost\\Ubuntu\\home\\dev", "home"},
      {"\\\\WSL.LOCALHOST\\Ubuntu-22.04\\home\\dev\\", "home"},
      {"//wsl.localhost/Debian/home/dev", "home"},
      {"\\\\wsl$\\Ubuntu\\home\\dev", "home"},
      {"\\\\wsl.localhost\\Ubuntu\\root", "home"},
      {"\\\\wsl$\\Ubuntu\\root\\", "home"},
      {"\\\\?\\C:\\Users\\dev", "home"},
      {"\\\\?\\c:\\users\\dev\\", "home"},
      {"\\\\.\\C:\\Users\\dev", "home"},
      {"\\\\?\\UNC\\fileserver\\Users\\dev", "home"},
      {"C:\\Users\\dev\\project", "project"},
      {"\\\\wsl.localhost\\Ubuntu\\home\\dev\\project", "project"},
      {"\\\\?\\C:\\Users\\dev\\project", "project"},
      {"/home/dev/src/app/", "app"},
      {"/root/x", "x"},
      {"project", "project"},
      {"\\\\wsl.localhost\\Ubuntu", "Ubuntu"},
      {"C:\\", ""},
      {"C:", ""},
      {"\\\\?\\C:\\", ""},
      {"", ""},
      {"///", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FolderLabel(c.folder), c.want) << c.folder;
}

config::Config testConfig() {
  config::Config c;
  c.Dir = "/data";
  c.LangfuseURL = "https://lf.example.com";
  c.PublicKey = "pk-lf-1";
  c.SecretKey = "sk-lf-1";
  c.LaptopID = "lap-7";
  c.NameSlug = "ada-lovelace";
  return c;
}

TEST(RecorderEnv, EachToolGetsItsEntriesInOrder) {
  auto cfg = testConfig();
  const std::vector<std::string> common{
      "LANGFUSE_BASE_URL=https://lf.example.com", "LANGFUSE_PUBLIC_KEY=pk-lf-1", "LANGFUSE_SECRET_KEY=sk-lf-1",
      "LANGFUSE_FLUSH_AT=20", "LANGFUSE_TIMEOUT=120"};
  const std::string meta =
      R"({"account_email":"ada@acme.com","branch":"main","machine_id":"lap-7","plan":"pro",)"
      R"("repo_path":"src/app","repo_url":"github.com/acme/widget"})";
  const std::string tags = R"(["tool:%s","repo:github.com/acme/widget","machine:lap-7","path:src/app"])";
  auto withTool = [&](const char* name) {
    std::string t = tags;
    return t.replace(t.find("%s"), 2, name);
  };
  struct Case {
    const char* tool;
    std::vector<std::string> own;
  } cases[] = {
      {"codex",
       {"TRACE_TO_LANGFUSE=true", "LANGFUSE_CODEX_USER_ID=ada-lovelace", "LANGFUSE_CODEX_TAGS=" + withTool("codex"),
        "LANGFUSE_CODEX_METADATA=" + meta, "NODE_OPTIONS=--max-old-space-size=4096"}},
      {"claude",
       {"LANGFUSE_USER_ID=ada-lovelace",
        R"(CC_LANGFUSE_TRACE_TAGS=["tool:claude-code","repo:github.com/acme/widget","machine:lap-7","path:src/app",)"
        R"("branch:main","account:ada@acme.com","plan:pro"])",
        "CC_LANGFUSE_MAX_CHARS=10000", "CC_LANGFUSE_CAPTURE_IMAGES=false",
        "CC_LANGFUSE_STATE_DIR=" + cfg.Path({"recorder-state", "claude"})}},
      {"cursor",
       {"LANGFUSE_USER_ID=ada-lovelace", "LANGFUSE_TAGS=" + withTool("cursor"), "LANGFUSE_CURSOR_METADATA=" + meta,
        "LANGFUSE_CURSOR_MAX_CHARS=10000", "LANGFUSE_CURSOR_STATE_DIR=" + cfg.Path({"recorder-state", "cursor"})}},
      {"other", {}},
  };
  for (const auto& c : cases) {
    auto want = common;
    want.insert(want.end(), c.own.begin(), c.own.end());
    EXPECT_EQ(RecorderEnv(cfg, c.tool, "github.com/acme/widget", "main", "src/app", "", "ada@acme.com", "pro"), want)
        << c.tool;
  }
}

TEST(RecorderEnv, ChatOutsideAnyRepositoryWithoutAccount) {
  auto env = RecorderEnv(testConfig(), "claude", "none", "none", "", "scratch", "", "");
  EXPECT_EQ(env[6],
            R"(CC_LANGFUSE_TRACE_TAGS=["tool:claude-code","repo:none","machine:lap-7","folder:scratch",)"
            R"("branch:none","account:unknown","plan:unknown"])");
  env = RecorderEnv(testConfig(), "cursor", "none", "none", "", "scratch", "", "");
  EXPECT_EQ(env[6], R"(LANGFUSE_TAGS=["tool:cursor","repo:none","machine:lap-7","folder:scratch"])");
  EXPECT_EQ(env[7], R"(LANGFUSE_CURSOR_METADATA={"account_email":"","branch":"none","machine_id":"lap-7",)"
                    R"("plan":"","repo_path":"","repo_url":"none"})");
}

TEST(RecorderEnv, EveryRecorderGetsTheSnapshotTime) {
  auto cfg = testConfig();
  auto at = timefmt::ParseRFC3339("2026-03-04T05:06:07.25+01:00");
  ASSERT_TRUE(at.has_value());
  auto whole = timefmt::ParseRFC3339("2026-03-04T05:06:07Z");
  ASSERT_TRUE(whole.has_value());
  for (const char* tool : {"claude", "codex", "cursor"}) {
    auto env = RecorderEnv(cfg, tool, "none", "none", "", "", "", "", *at);
    EXPECT_EQ(env.back(), "QUORVANE_INSTALLED_AT=2026-03-04T04:06:07.25Z") << tool;
    EXPECT_EQ(RecorderEnv(cfg, tool, "none", "none", "", "", "", "", *whole).back(),
              "QUORVANE_INSTALLED_AT=2026-03-04T05:06:07Z");
    auto without = RecorderEnv(cfg, tool, "none", "none", "", "", "", "", std::nullopt);
    EXPECT_EQ(without.size() + 1, env.size());
    for (const auto& e : without) EXPECT_FALSE(e.starts_with("QUORVANE_INSTALLED_AT=")) << e;
  }
  EXPECT_EQ(RecorderEnv(cfg, "other", "none", "none", "", "", "", "", *at).size(), 5u);
}

// From the data folder's preinstall.json; without one the variable is left out.
TEST(RecorderEnv, SnapshotTimeFromTheDataFolder) {
  testing::TempDir dir;
  auto cfg = testConfig();
  cfg.Dir = dir.path();
  EXPECT_FALSE(InstalledAt(cfg).has_value());
  auto env = RecorderEnv(cfg, "claude", "none", "none", "", "", "", "");
  EXPECT_TRUE(std::none_of(env.begin(), env.end(), [](const std::string& e) {
    return e.starts_with("QUORVANE_INSTALLED_AT=");
  }));
  preinstall::Snapshot snap;
  snap.CreatedAt = *timefmt::ParseRFC3339("2026-12-01T10:00:00.123456789Z");
  ASSERT_TRUE(snap.Save(cfg.Path("preinstall.json")));
  EXPECT_EQ(RecorderEnv(cfg, "cursor", "none", "none", "", "", "", "").back(),
            "QUORVANE_INSTALLED_AT=2026-12-01T10:00:00.123456789Z");
}

TEST(MergeEnv, AddedEntriesReplaceInheritedOnesOfAnyCase) {
  std::vector<std::string> base{"PATH=/bin", "langfuse_user_id=old", "=C:=C:\\x", "Keep=1", "LANGFUSE_TAGS=a=b"};
  std::vector<std::string> added{"LANGFUSE_USER_ID=new", "LANGFUSE_TAGS=[]"};
  EXPECT_EQ(MergeEnv(base, added), (std::vector<std::string>{"PATH=/bin", "=C:=C:\\x", "Keep=1",
                                                              "LANGFUSE_USER_ID=new", "LANGFUSE_TAGS=[]"}));
}

}  // namespace
}  // namespace quorvane::wrapper
