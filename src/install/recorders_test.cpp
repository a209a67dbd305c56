/*
 * Checks the built-in recorder files against their pins and the order in which a folder tree is
 * walked.
 */
#include "install/recorders.h"

#include <gtest/gtest.h>

#include "platform/sha256.h"
#include "testing/testing.h"

namespace quorvane::install {
namespace {

TEST(Recorders, BuiltInTreeCarriesEveryRowAndThePinsMatchItsBytes) {
  auto tree = builtInRecorders();
  ASSERT_TRUE(tree.has_value());
  for (const auto& row : RecorderTable()) {
    auto files = tree->Walk(row.source);
    ASSERT_TRUE(files.has_value()) << row.name;
    ASSERT_FALSE(files->empty());
    if (!row.pin.empty()) {
      // A pin is the hash of one file, so a pinned source must name a file and not a folder.
      ASSERT_EQ(files->size(), 1u) << row.name;
      EXPECT_EQ(platform::Sha256Hex(files->front().second), row.pin) << row.name;
      EXPECT_EQ(row.pin.size(), 64u);
    }
  }
  auto cursor = tree->Walk(RecorderTable()[2].source);
  bool has_index = false;
  // The cursor row has no pin to compare with; finding its entry file stands in for that.
  for (const auto& [path, bytes] : *cursor) has_index |= path.ends_with("/dist/index.mjs");
  EXPECT_TRUE(has_index);
}

// Whole paths are compared, so "r/dist/a/z.mjs" comes before "r/dist/b.mjs" although it lies
// deeper.
TEST(Recorders, FolderTreeWalksInLexicalOrder) {
  testing::TempDir dir;
  testing::WriteAll(dir / "r/dist/b.mjs", "b");
  testing::WriteAll(dir / "r/dist/a/z.mjs", "z");
  testing::WriteAll(dir / "r/dist/index.mjs", "i");
  auto tree = RecorderTree::Folder(dir.path());
  auto files = tree.Walk("r/dist");
  ASSERT_TRUE(files.has_value());
  ASSERT_EQ(files->size(), 3u);
  EXPECT_EQ((*files)[0].first, "r/dist/a/z.mjs");
  EXPECT_EQ((*files)[1].first, "r/dist/b.mjs");
  EXPECT_FALSE(tree.Walk("r/missing").has_value());
  EXPECT_FALSE(tree.Has("r/missing"));
}

}  // namespace
}  // namespace quorvane::install
