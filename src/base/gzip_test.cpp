#include "base/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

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

// Backups go compressed at about zlib's level 6 size whatever does the compressing: a faster
// level that makes more bytes of text with few distinct words costs the wire what it saves.
TEST(Gzip, CompressesTextAsSmallAsZlibsDefaultLevel) {
  static const char* words[] = {"the", "file", "function", "return", "error", "value", "test", "commit",
                                "line", "make", "build", "cmake", "const", "std", "string", "result"};
  std::mt19937 rng(7);
  std::string few, json;
  while (few.size() < (size_t(4) << 20)) {
    few += words[rng() % std::size(words)];
    few += rng() % 9 == 0 ? " " + std::to_string(rng() % 100000) + " " : " ";
  }
  for (int i = 0; json.size() < (size_t(2) << 20); ++i)
    json += R"({"type":"assistant","uuid":")" + std::to_string(rng()) + R"(","n":)" + std::to_string(i) +
            R"(,"cwd":"/home/dev/src/project","text":")" + std::to_string(rng() % 1000) + " of " + words[i % 16] + "\"}\n";
  for (const std::string& data : {few, json}) {
    uLongf zlib_size = compressBound(static_cast<uLong>(data.size()));
    std::string z(zlib_size, '\0');
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(z.data()), &zlib_size, reinterpret_cast<const Bytef*>(data.data()),
                        static_cast<uLong>(data.size()), 6),
              Z_OK);
    auto gz = Compress(data);
    ASSERT_TRUE(gz.has_value());
    EXPECT_LE(static_cast<double>(gz->size()), 1.02 * static_cast<double>(zlib_size) + 18) << data.substr(0, 40);
    EXPECT_EQ(Decompress(*gz).value_or("?"), data);
  }
}

}  // namespace
}  // namespace quorvane::gzip
