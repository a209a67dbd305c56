/*
 * Runs Unpack on archives from a corpus folder and looks at what ends up on disk. One test walks a
 * list of cases and compares the sandbox before and after each refusal; the other two unpack good
 * archives and check contents, modes, links and the recorded hashes. Each case and each test gets
 * its own temporary folder, so they can't affect each other.
 */
#include "install/runtime_unpack.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "base/path.h"
#include "base/text.h"
#include "platform/fs.h"
#include "platform/sha256.h"
#include "platform/tree.h"
#include "testing/testing.h"

namespace quorvane::install {
namespace {

namespace fs = std::filesystem;

std::string corpus(const std::string& name) { return std::string(QUORVANE_ARCHIVE_CORPUS) + "/" + name; }

ArchiveKind kindOf(const std::string& name) { return name.ends_with(".zip") ? ArchiveKind::kZip : ArchiveKind::kTarGz; }

// Everything below root (links as links), with sizes: what a failed unpacking must leave.
std::set<std::string> listing(const std::string& root) {
  std::set<std::string> out;
  // With an error code instead of exceptions, a root that can't be opened gives an empty set.
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(FsPath(root), ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    auto st = it->symlink_status();
    std::string rel = GenericUtf8(fs::relative(it->path(), FsPath(root)));
    out.insert(rel + (fs::is_regular_file(st) ? " " + std::to_string(fs::file_size(it->path())) : ""));
  }
  return out;
}

// The whole hostile corpus unpacked onto disk: every case is refused with an error, the
// target folder is gone afterwards, and nothing beside it changed (the sandbox holds
// decoys where the hostile names point).
TEST(Unpack, HostileCorpusIsRefusedAndLeavesNothing) {
  std::ifstream list(corpus("cases.txt"));
  std::string line;
  bool windows = platform::WindowsNames();
  int refused = 0;
  while (std::getline(list, line)) {
    // Tab-separated fields: archive name, expected verdict, and a piece of the error text, or -
    // when the wording doesn't matter.
    auto f = text::Split(line, '\t');
    // The verdicts refused-windows and ok-posix mean success only where Windows naming rules are
    // off; apart from ok, other verdicts expect a refusal.
    bool want_ok = f[1] == "ok" || (!windows && (f[1] == "refused-windows" || f[1] == "ok-posix"));
    testing::TempDir tmp;
    ASSERT_TRUE(platform::MakeDirs(tmp / "sandbox/sub"));
    testing::WriteAll(tmp / "sandbox/decoy.txt", "decoy");
    std::string target = tmp / "sandbox/sub/out";
    // Taken while target doesn't exist yet, so an equal listing later also means that no part of
    // it stayed.
    auto before = listing(tmp.path());
    auto got = Unpack(corpus(f[0]), kindOf(f[0]), target, UnpackLimits());
    if (want_ok) {
      EXPECT_TRUE(got.has_value()) << f[0] << ": " << got.error().message();
      continue;
    }
    ++refused;
    EXPECT_FALSE(got.has_value()) << f[0] << " was not refused";
    if (got) continue;
    EXPECT_FALSE(got.error().message().empty());
    if (f[2] != "-") {
      EXPECT_NE(got.error().message().find(f[2]), std::string::npos) << f[0] << ": " << got.error().message();
    }
    EXPECT_FALSE(platform::Exists(target)) << f[0] << ": the target folder stayed";
    EXPECT_EQ(listing(tmp.path()), before) << f[0] << ": something changed beside the target";
  }
  // Guards against a list that is missing or cut short, with which the loop would pass without
  // testing much.
  EXPECT_GT(refused, 50);
}

TEST(Unpack, WritesFilesWithModesAndRecordsTheirHashes) {
  testing::TempDir tmp;
  std::string target = tmp / "out";
  auto got = Unpack(corpus("good.zip"), ArchiveKind::kZip, target, UnpackLimits());
  ASSERT_TRUE(got) << got.error().message();
  std::string tool = testing::ReadAll(target + "/pkg/bin/tool");
  EXPECT_EQ(tool, "#!/bin/sh\necho hi\n");
  EXPECT_EQ(got->at("pkg/bin/tool"), platform::Sha256Hex(tool));
  EXPECT_EQ(got->size(), 2u);
  if (!platform::WindowsNames()) {
    EXPECT_NE(fs::status(FsPath(target + "/pkg/bin/tool")).permissions() & fs::perms::owner_exec, fs::perms::none);
  }
  auto parsed = ParseHashes(FormatHashes(*got));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(*parsed, *got);
  // Hashing the file from disk has to agree with the hash taken while it was written.
  EXPECT_EQ(*FileSha256(target + "/pkg/bin/tool"), got->at("pkg/bin/tool"));
  // the target must be new
  EXPECT_FALSE(Unpack(corpus("good.zip"), ArchiveKind::kZip, target, UnpackLimits()));
  // The second attempt fails before it owns the folder, so its clean-up must not touch the first
  // tree.
  EXPECT_TRUE(platform::Exists(target + "/pkg/bin/tool"));
}

TEST(Unpack, TarLinksInsideBecomeLinksAndHardLinksCopies) {
  if (platform::WindowsNames()) GTEST_SKIP() << "links are refused on Windows";
  testing::TempDir tmp;
  std::string target = tmp / "out";
  auto got = Unpack(corpus("good-links.tar.gz"), ArchiveKind::kTarGz, target, UnpackLimits());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_TRUE(fs::is_symlink(FsPath(target + "/pkg/bin/npm")));
  EXPECT_EQ(testing::ReadAll(target + "/pkg/bin/npm"), "cli\n");
  EXPECT_FALSE(fs::is_symlink(FsPath(target + "/pkg/bin/npm-copy")));
  EXPECT_EQ(testing::ReadAll(target + "/pkg/bin/npm-copy"), "cli\n");
  // The copy is a file of its own and so has its own hash entry.
  EXPECT_EQ(got->count("pkg/bin/npm-copy"), 1u);
}

}  // namespace
}  // namespace quorvane::install
