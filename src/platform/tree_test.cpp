// Tree removal never follows a link. The links of the second test are made by Linux
// "ln -s" before the test runs (a ctest fixture), so that the Windows build meets links
// made by the other system, as Wine shows them.
#include "platform/tree.h"

#include <gtest/gtest.h>

#include <filesystem>
#ifndef _WIN32
#include <unistd.h>
#else
#include "platform/windows/longpath.h"
#endif

#include "base/path.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "testing/testing.h"

namespace quorvane::platform {
namespace {

namespace fs = std::filesystem;

TEST(RemoveTree, RemovesFilesFoldersAndReadOnlyFilesAndAbsenceIsFine) {
  testing::TempDir tmp;
  std::string root = tmp / "tree";
  ASSERT_TRUE(MakeDirs(tmp / "tree/a/b"));
  testing::WriteAll(tmp / "tree/a/b/f.txt", "x");
  testing::WriteAll(tmp / "tree/top.txt", "y");
  fs::permissions(FsPath(tmp / "tree/top.txt"), fs::perms::owner_read);
  ASSERT_TRUE(RemoveTree(root)) << "";
  EXPECT_FALSE(Exists(root));
  EXPECT_TRUE(RemoveTree(root));
  testing::WriteAll(tmp / "file", "z");
  EXPECT_TRUE(RemoveTree(tmp / "file"));
  EXPECT_FALSE(Exists(tmp / "file"));
}

// An unpacked runtime lies deep: paths past 260 characters are made, read and removed.
TEST(RemoveTree, PathsPastTheOldLengthLimit) {
  testing::TempDir tmp;
  std::string dir = tmp / "deep";
  ASSERT_TRUE(MakeFolder(dir));
  for (int i = 0; i < 7; ++i) {
    dir += "/" + std::string(45, char('a' + i));
    auto st = MakeFolder(dir);
    ASSERT_TRUE(st) << st.error().message();
  }
  ASSERT_GT(dir.size(), 330u);
  auto out = OutputFile::Create(dir + "/file.txt");
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_TRUE(out->Write("deep"));
  ASSERT_TRUE(out->Close());
  {
    auto in = InputFile::Open(dir + "/file.txt");
    ASSERT_TRUE(in) << in.error().message();
    EXPECT_EQ(in->Size(), 4u);
  }  // an open file cannot go on Windows
  auto st = RemoveTree(tmp / "deep");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(Exists(tmp / "deep"));
}

#ifdef _WIN32
// One long-path form for every file operation: drive paths with "." and ".." steps resolved
// (the long form takes them literally) and shares as "\\?\UNC\".
TEST(LongPath, DrivesSharesAndStepsTakeTheLongForm) {
  EXPECT_EQ(win::LongPath("C:\\a\\..\\b\\file.txt"), L"\\\\?\\C:\\b\\file.txt");
  EXPECT_EQ(win::LongPath("C:/a/./b/file.txt"), L"\\\\?\\C:\\a\\b\\file.txt");
  EXPECT_EQ(win::LongPath("\\\\server\\share\\dir\\file.txt"), L"\\\\?\\UNC\\server\\share\\dir\\file.txt");
  EXPECT_EQ(win::LongPath("\\\\?\\C:\\x"), L"\\\\?\\C:\\x");
  EXPECT_EQ(win::LongPath("relative\\x"), L"relative\\x");
}
#endif

std::string linkFixture() {
#ifdef _WIN32
  return std::string("Z:") + QUORVANE_TREE_LINKS;
#else
  return QUORVANE_TREE_LINKS;
#endif
}

// The fixture (tree_links.sh): target/keep.txt, and tree/ holding a link to the target
// folder, a link to target/keep.txt, a dangling link and a plain file; tree-link itself is a
// link to target.
TEST(RemoveTree, RemovesLinksMadeByLnAsLinks) {
  std::string base = linkFixture();
  if (!Exists(base + "/target/keep.txt")) GTEST_SKIP() << "no link fixture at " << base << ": run under ctest";
  auto st = RemoveTree(base + "/tree-link");
  EXPECT_TRUE(Exists(base + "/target/keep.txt"));
  auto st2 = RemoveTree(base + "/tree");
  EXPECT_TRUE(Exists(base + "/target/keep.txt"));
  EXPECT_TRUE(Exists(base + "/target/inner/deep.txt"));
  EXPECT_FALSE(Exists(base + "/tree/plain.txt"));
#ifdef _WIN32
  // Wine cannot remove a Linux link to a folder: the removal fails and names it, never
  // entering it. (Windows' own links and junctions are removed.)
  if (!st) {
    EXPECT_NE(st.error().message().find("a link that cannot be removed"), std::string::npos) << st.error().message();
  }
  if (!st2) {
    EXPECT_NE(st2.error().message().find("link"), std::string::npos) << st2.error().message();
  }
#else
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_TRUE(st2) << st2.error().message();
  EXPECT_FALSE(Exists(base + "/tree"));
  EXPECT_FALSE(Exists(base + "/tree-link"));
#endif
}

#ifndef _WIN32
TEST(RemoveTree, NeverEntersALinkMadeHere) {
  testing::TempDir tmp;
  ASSERT_TRUE(MakeDirs(tmp / "outside/sub"));
  testing::WriteAll(tmp / "outside/sub/keep.txt", "k");
  ASSERT_TRUE(MakeDirs(tmp / "tree/a"));
  fs::create_directory_symlink(FsPath(tmp / "outside"), FsPath(tmp / "tree/a/dirlink"));
  fs::create_symlink(FsPath(tmp / "outside/sub/keep.txt"), FsPath(tmp / "tree/filelink"));
  ASSERT_TRUE(RemoveTree(tmp / "tree"));
  EXPECT_FALSE(Exists(tmp / "tree"));
  EXPECT_TRUE(Exists(tmp / "outside/sub/keep.txt"));
}

TEST(CheckFolderOwner, RefusesLinksFilesAndAnotherOwner) {
  testing::TempDir tmp;
  ASSERT_TRUE(MakeDirs(tmp / "mine"));
  EXPECT_TRUE(CheckFolderOwner(tmp / "mine"));
  fs::create_directory_symlink(FsPath(tmp / "mine"), FsPath(tmp / "link"));
  EXPECT_FALSE(CheckFolderOwner(tmp / "link"));
  testing::WriteAll(tmp / "file", "");
  EXPECT_FALSE(CheckFolderOwner(tmp / "file"));
  ASSERT_TRUE(MakeDirs(tmp / "theirs"));
  if (::chown((tmp / "theirs").c_str(), 65534, 65534) != 0) GTEST_SKIP() << "cannot give a folder away (not root)";
  auto st = CheckFolderOwner(tmp / "theirs");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("owned by another user"), std::string::npos);
}
#endif

TEST(MakePrivateFolder, MakesANewFolderOnlyAndCheckFolderOwnerTakesIt) {
  testing::TempDir tmp;
  ASSERT_TRUE(MakePrivateFolder(tmp / "p"));
  EXPECT_FALSE(MakePrivateFolder(tmp / "p"));
  auto st = CheckFolderOwner(tmp / "p");
  EXPECT_TRUE(st) << st.error().message();
  testing::WriteAll(tmp / "p/f.txt", "x");  // the folder's own list lets its maker write
  EXPECT_EQ(testing::ReadAll(tmp / "p/f.txt"), "x");
}

}  // namespace
}  // namespace quorvane::platform
