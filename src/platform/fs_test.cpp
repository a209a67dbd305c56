#include "platform/fs.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/sha256.h"
#include "platform/system.h"
#include "testing/testing.h"

namespace quorvane::platform {
namespace {

using namespace std::chrono_literals;

TEST(Fs, CreateExclusiveRefusesAnExistingFile) {
  testing::TempDir dir;
  std::string path = dir / "a.lock";
  ASSERT_TRUE(CreateExclusive(path, "123"));
  auto again = CreateExclusive(path, "456");
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(kExists)) << again.error().message();
  EXPECT_EQ(*ReadFile(path), "123");
}

TEST(Fs, FileTimesReadBack) {
  testing::TempDir dir;
  std::string path = dir / "f";
  ASSERT_TRUE(WriteFile(path, "x"));
  auto t = Now() - 1501s;
  ASSERT_TRUE(SetFileTimes(path, t));
  auto m = ModTime(path);
  ASSERT_TRUE(m);
  EXPECT_LT(std::chrono::abs(*m - t), 1ms);
}

TEST(Fs, ErrorsNameTheOperationAndPath) {
  testing::TempDir dir;
  std::string missing = dir / "no/such/file";
  struct Case {
    std::string op;
    std::string message;
  };
  const Case cases[] = {
      {"open", ReadFile(missing).error().message()},
      {"open", WriteFile(missing, "x").error().message()},
      {"open", AppendOnce(missing, "x").error().message()},
      {"stat", ModTime(missing).error().message()},
      {"chtimes", SetFileTimes(missing, Now()).error().message()},
      {"rename", RenameReplace(missing, dir / "other").error().message()},
  };
  for (const auto& c : cases) {
    std::string prefix = c.op + " " + missing;
    EXPECT_EQ(c.message.rfind(prefix, 0), 0u) << c.message;
    // then ": " and the system's text
    EXPECT_GT(c.message.size(), prefix.size() + 3) << c.message;
    EXPECT_NE(c.message.find(": ", prefix.size()), std::string::npos) << c.message;
  }
}

TEST(Fs, MakeDirsRemoveRenameAndAppend) {
  testing::TempDir dir;
  std::string deep = dir / "a/b/c";
  ASSERT_TRUE(MakeDirs(deep));
  ASSERT_TRUE(MakeDirs(deep));  // existing is fine
  EXPECT_TRUE(Exists(deep));
  ASSERT_TRUE(WriteFile(dir / "file", "x"));
  EXPECT_FALSE(MakeDirs(dir / "file/sub"));

  ASSERT_TRUE(AppendOnce(deep + "/log", "1\n"));
  ASSERT_TRUE(AppendOnce(deep + "/log", "2\n"));
  EXPECT_EQ(*ReadFile(deep + "/log"), "1\n2\n");

  ASSERT_TRUE(WriteFile(deep + "/new", "new"));
  ASSERT_TRUE(RenameReplace(deep + "/new", deep + "/log"));
  EXPECT_EQ(*ReadFile(deep + "/log"), "new");
  EXPECT_FALSE(Exists(deep + "/new"));

  ASSERT_TRUE(RemoveFile(deep + "/log"));
  EXPECT_FALSE(Exists(deep + "/log"));
  EXPECT_TRUE(RemoveFile(deep + "/log"));  // absence is not an error
}

TEST(Fs, BinaryContentSurvives) {
  testing::TempDir dir;
  std::string bytes("a\r\nb\0c\x1a\xff\n", 10);
  ASSERT_TRUE(WriteFile(dir / "bin", bytes));
  EXPECT_EQ(*ReadFile(dir / "bin"), bytes);
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex(std::string(1000000, 'a')), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

}  // namespace
}  // namespace quorvane::platform
