/*
 * Tests for the archive readers and the name check, run over literal names and archive files from
 * a corpus folder. Archive tests load a file into memory, pass it to the zip or tar.gz reader, and
 * compare what reached a recording sink, or the returned error, with what is expected. One test is
 * driven by a list in the corpus folder, so its cases can change without touching this code. The
 * recorder only appends, so a test that compares its contents needs a fresh one for each archive.
 */
#include "base/archive.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "base/text.h"

namespace quorvane::archive {
namespace {

// A file that cannot be opened gives an empty string and no error, so a mistyped name reaches the
// reader as an archive of zero bytes.
std::string corpus(const std::string& name) {
  std::ifstream in(std::string(QUORVANE_ARCHIVE_CORPUS) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Records what a reader hands over.
struct Recorder : Sink {
  std::vector<std::string> log;
  std::string data;
  Status Folder(const Entry& e) override {
    log.push_back("dir " + e.path);
    return Ok();
  }
  Status BeginFile(const Entry& e) override {
    // The mode is logged in decimal: 0755 shows as 493 and 0644 as 420.
    log.push_back("file " + e.path + " " + std::to_string(e.mode));
    return Ok();
  }
  Status Write(std::string_view d) override {
    // Data of successive files runs together with no mark between them.
    data += d;
    return Ok();
  }
  Status EndFile() override { return Ok(); }
  Status Link(const Entry& e) override {
    log.push_back((e.kind == Kind::kSymlink ? "symlink " : "hardlink ") + e.path + " -> " + e.link);
    return Ok();
  }
};

// The name's ending picks the reader: ".zip" goes to ReadZip, anything else to ReadTarGz. `bytes`
// has to stay alive for the whole call because MemorySource keeps only a view of it.
Status read(const std::string& name, Sink& sink, const Limits& limits) {
  std::string bytes = corpus(name);
  MemorySource src(bytes);
  return name.ends_with(".zip") ? ReadZip(src, sink, limits) : ReadTarGz(src, sink, limits);
}

TEST(CheckName, RefusesWhatCouldLeaveOrAliasAndNormalisesTheRest) {
  struct Case {
    const char* name;
    const char* posix;    // the checked path, or the text the refusal holds
    const char* windows;  // the same under Windows name rules
  } cases[] = {
      {"a/b.txt", "a/b.txt", "a/b.txt"},
      {"./a//b/./c", "a/b/c", "a/b/c"},
      {"dir/", "dir", "dir"},
      {"./", "", ""},
      {"../x", "leaves the folder", "leaves the folder"},
      {"a/../../x", "leaves the folder", "leaves the folder"},
      {"a/../b", "leaves the folder", "leaves the folder"},  // no ".." at all, even inside
      {"/etc/passwd", "leaves the folder", "leaves the folder"},
      {"C:x", "leaves the folder", "leaves the folder"},
      {"C:/x", "leaves the folder", "leaves the folder"},
      {"//srv/share/x", "leaves the folder", "leaves the folder"},
      {"a\\b", "backslash", "a/b"},
      {"\\\\srv\\share\\x", "backslash", "leaves the folder"},
      {"..\\x", "backslash", "leaves the folder"},
      {"f.txt:stream", "leaves the folder", "leaves the folder"},
      {"CON", "device name", "device name"},
      {"sub/nul.txt", "device name", "device name"},
      {"Com9", "device name", "device name"},
      {"lpt\xc2\xb9", "device name", "device name"},
      {"console", "console", "console"},
      {"com10", "com10", "com10"},
      {"x.", "dot or blank", "dot or blank"},
      {"x /y", "dot or blank", "dot or blank"},
      {"a\x01", "control character", "control character"},
      {"what?", "what?", "forbids"},
  };
  for (const auto& c : cases) {
    for (bool win : {false, true}) {
      Limits l;
      l.windows_names = win;
      auto got = CheckName(c.name, l);
      // One column serves both outcomes: the exact path on success, a piece of the message on
      // refusal. An empty string is found in any message, so "./" passes with whatever refusal
      // text comes back.
      std::string want = win ? c.windows : c.posix;
      std::string text = got ? *got : got.error().message();
      if (got) {
        EXPECT_EQ(*got, want) << c.name << " windows=" << win;
      } else {
        EXPECT_NE(text.find(want), std::string::npos) << c.name << " windows=" << win << ": " << text;
        EXPECT_NE(text.find(text::Quote(c.name)), std::string::npos) << text;  // names the entry as given
      }
    }
  }
}

// Every case of the corpus, through both readers, under both systems' name rules: each
// hostile archive is refused, with the error its case names.
TEST(ArchiveCorpus, EveryHostileArchiveIsRefused) {
  std::ifstream list(std::string(QUORVANE_ARCHIVE_CORPUS) + "/cases.txt");
  std::string line;
  int refused = 0;
  while (std::getline(list, line)) {
    // Tab-separated fields: archive name, expected outcome, and a piece of the error message.
    auto f = text::Split(line, '\t');
    ASSERT_EQ(f.size(), 3u) << line;
    for (bool win : {false, true}) {
      Limits l;
      l.windows_names = win;
      Recorder r;
      auto st = read(f[0], r, l);
      // "refused-windows" and "ok-posix" act alike here: success is wanted only without Windows
      // rules. Any word other than these and "ok" means refusal under both.
      bool want_ok = f[1] == "ok" || (f[1] == "refused-windows" && !win) || (f[1] == "ok-posix" && !win);
      if (want_ok) {
        EXPECT_TRUE(st.has_value()) << f[0] << " windows=" << win << ": " << st.error().message();
        continue;
      }
      // ASSERT rather than EXPECT, since the lines below read st.error(), which exists only on
      // failure.
      ASSERT_FALSE(st.has_value()) << f[0] << " windows=" << win << " was not refused";
      ++refused;
      // "-" accepts any message.
      if (f[2] != "-") {
        EXPECT_NE(st.error().message().find(f[2]), std::string::npos) << f[0] << ": " << st.error().message();
      }
    }
  }
  // A list that fails to open runs the loop zero times; this count keeps that from passing. One
  // line adds at most two refusals, one per rule set.
  EXPECT_GT(refused, 100);
}

TEST(ReadZip, HandsOverFoldersFilesAndModesInOrder) {
  Recorder r;
  ASSERT_TRUE(read("good.zip", r, {}));
  EXPECT_EQ(r.log, (std::vector<std::string>{"dir pkg", "file pkg/bin/tool 493", "file pkg/README.md 420"}));
  std::string readme;
  for (int i = 0; i < 100; ++i) readme += "readme\n";
  EXPECT_EQ(r.data, "#!/bin/sh\necho hi\n" + readme);
}

TEST(ReadZip, ChecksEveryEntryBeforeWritingAny) {
  // zip-file-then-below.zip: "a" is fine alone, "a/b" is refused; nothing may have come out.
  Recorder r;
  EXPECT_FALSE(read("zip-file-then-below.zip", r, {}));
  EXPECT_TRUE(r.log.empty());
}

TEST(ReadTarGz, UnderstandsRootFolderPaxAndLinksInside) {
  Recorder r;
  ASSERT_TRUE(read("good-links.tar.gz", r, {}));
  // The symlink target appears verbatim, "./" and ".." included, while the hardlink shows the
  // checked path of the earlier file.
  EXPECT_EQ(r.log, (std::vector<std::string>{"file pkg/lib/cli.js 420", "symlink pkg/bin/npm -> ../lib/cli.js",
                                             "hardlink pkg/bin/npm-copy -> pkg/lib/cli.js",
                                             "symlink pkg/same -> ./lib/../lib"}));
  Recorder g;
  ASSERT_TRUE(read("good.tar.gz", g, {}));
  EXPECT_EQ(g.log, (std::vector<std::string>{"file pkg/bin/tool 493", "file pkg/lib/cli.js 420"}));
}

TEST(ArchiveLimits, CapsTotalSizeAndEntries) {
  Limits small;
  small.max_total = 100;
  Recorder r;
  auto st = read("good.tar.gz", r, small);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("more than 100 bytes"), std::string::npos) << st.error().message();
  Limits few;
  // good.zip hands over three entries, one above this cap. The recorder can be reused because its
  // log is not compared here.
  few.max_entries = 2;
  EXPECT_FALSE(read("good.zip", r, few));
}

}  // namespace
}  // namespace quorvane::archive
