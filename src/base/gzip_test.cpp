#include "base/gzip.h"

#include <gtest/gtest.h>

namespace quorvane::gzip {
namespace {

TEST(Gzip, RoundTripsAndRefusesIncompleteStreams) {
  std::string big;
  for (int i = 0; i < 200000; ++i) big += std::to_string(i * 7919 % 104729) + ",";
  for (const std::string& data : {std::string(), std::string("line\n"), big}) {
    auto gz = Compress(data);
    ASSERT_TRUE(gz.has_value());
    ASSERT_GE(gz->size(), 18u);
    EXPECT_EQ(uint8_t((*gz)[0]), 0x1f);  // a gzip member, not a raw deflate stream
    EXPECT_EQ(uint8_t((*gz)[1]), 0x8b);
    auto back = Decompress(*gz);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, data);
  }

  std::string a = *Compress("first\n"), b = *Compress("second\n");
  EXPECT_EQ(Decompress(a + b).value_or("?"), "first\nsecond\n");  // members in a row

  struct Case {
    const char* name;
    std::string gz;
    size_t limit;
  } bad[] = {
      {"cut", a.substr(0, a.size() - 3), 1 << 20},
      {"trailing junk", a + "junk", 1 << 20},
      {"not gzip", "plain text", 1 << 20},
      {"empty", "", 1 << 20},
      {"over the limit", *Compress(big), 1000},
  };
  for (const auto& c : bad) EXPECT_FALSE(Decompress(c.gz, c.limit).has_value()) << c.name;
}

}  // namespace
}  // namespace quorvane::gzip
