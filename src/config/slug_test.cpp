#include "config/slug.h"

#include <gtest/gtest.h>

namespace quorvane::config {
namespace {

TEST(Slugify, NamesOfManyScripts) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {" Blue-Sky  Dev's Team", "blue-sky-dev-s-team"},
      {"Zoë Q", "zo-q"},
      {"Team 2", "team-2"},
      {"!!!", ""},
      {"", ""},
      {"José Núñez", "jos-n-ez"},
      {"İlker Öztürk", "ilker-zt-rk"},  // simple lower case: İ is i, with no combining dot
      {"Jürgen Straße", "j-rgen-stra-e"},
      {"Γιώργος Papadopoulos", "papadopoulos"},
      {"Дмитрий Ivanov", "ivanov"},
      {"山田 太郎", ""},
      {"Ann 🚀 Lee", "ann-lee"},
      {"KELVIN \xe2\x84\xaa", "kelvin-k"},
      {"bad \xff byte", "bad-byte"},
      {"over\xc1\x81long", "over-long"},  // an overlong "A" is no letter
      {"sur\xed\xa0\x80rogate", "sur-rogate"},
  };
  for (const auto& c : cases) EXPECT_EQ(Slugify(c.name), c.want) << c.name;
  EXPECT_EQ(Slugify(std::string(70, 'a')), std::string(64, 'a'));
  // The 64th character would be a "-": cut to 63.
  EXPECT_EQ(Slugify(std::string(63, 'a') + " b"), std::string(63, 'a'));
}

TEST(TidyName, WordsJoinedBySingleBlanks) {
  EXPECT_EQ(TidyName("  Ann \t  Lee\n"), "Ann Lee");
  EXPECT_EQ(TidyName("\u3000José\u00a0Núñez "), "José Núñez");
  EXPECT_EQ(TidyName(" \t "), "");
  EXPECT_EQ(TidyName("Ann\xff \xc1\x81"), "Ann\xef\xbf\xbd \xef\xbf\xbd\xef\xbf\xbd");
}

}  // namespace
}  // namespace quorvane::config
