// Runtimes against devstack serving stand-in archives laid out as the real Node.js and uv
// archives; the stand-ins log their arguments and UV_ variables to calls.log beside them.
#include "install/runtime.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/path.h"
#include "base/text.h"
#include "platform/fs.h"
#include "platform/http.h"
#include "platform/system.h"
#include "platform/tree.h"
#include "testing/testing.h"

namespace quorvane::install {
namespace {

using namespace std::chrono_literals;

// ".ZIP" is the telling case: a comparison that ignored case would take it for a zip.
TEST(ArchiveKindOf, OnlyAnExactZipEndingIsAZip) {
  EXPECT_EQ(ArchiveKindOf("https://x/node.zip"), ArchiveKind::kZip);
  EXPECT_EQ(ArchiveKindOf("https://x/node.ZIP"), ArchiveKind::kTarGz);
  EXPECT_EQ(ArchiveKindOf("https://x/node.tar.gz"), ArchiveKind::kTarGz);
}

// The six keys are written out here, so a row lost from either table fails by name. The full
// addresses also check how base and path are joined, with the default download servers.
TEST(Pins, BothTablesHoldEveryPlatformAndThisBuildsKey) {
  for (const char* key : {"windows/amd64", "windows/arm64", "darwin/amd64", "darwin/arm64", "linux/amd64", "linux/arm64"}) {
    ASSERT_TRUE(NodePin(key)) << key;
    ASSERT_TRUE(UvPin(key)) << key;
  }
  EXPECT_EQ(NodePin("windows/amd64")->url, "https://nodejs.org/dist/v22.23.3/node-v22.23.3-win-x64.zip");
  EXPECT_EQ(UvPin("windows/amd64")->sha256, "ccec7508a07d9933d7cb1261880633efcf1f30d6e6eddab21823f1dae6f23225");
  EXPECT_EQ(UvPin("windows/amd64")->url,
            "https://github.com/astral-sh/uv/releases/download/0.13.4/uv-x86_64-pc-windows-msvc.zip");
  EXPECT_FALSE(NodePin("plan9/mips"));
  EXPECT_TRUE(NodePin(platform::PlatformKey()));
}

// "a" sorts before "b" and is searched to its end first, so a/x/node is the hit. "c-node" only
// ends in the name and must not count.
TEST(FindFile, FirstInLexicalOrderNeverAFolder) {
  testing::TempDir tmp;
  ASSERT_TRUE(platform::MakeDirs(tmp / "b/node"));  // a folder of that name does not count
  ASSERT_TRUE(platform::MakeDirs(tmp / "a/x"));
  testing::WriteAll(tmp / "a/x/node", "1");
  testing::WriteAll(tmp / "c-node", "2");
  auto got = FindFile(tmp.path(), "node");
  ASSERT_TRUE(got);
  EXPECT_EQ(testing::ReadAll(*got), "1");
  // A folder that does not exist gives the same error as one without the file.
  auto none = FindFile(tmp / "missing", "node");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "node not found in " + tmp / "missing");
}

class RuntimesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string port_file = platform::Getenv("DEVSTACK_PORT_FILE");
    std::ifstream in(port_file);
    // Skipping in SetUp also skips the test's body, so the members left unset below are not used.
    if (port_file.empty() || !(in >> port_)) GTEST_SKIP() << "no devstack running: run under ctest";
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    bool win = platform::WindowsNames();
    // base_ must be set before this, since serve builds addresses from it. The ending matters as
    // well: ArchiveKindOf picks the unpacker by the end of the address.
    node_ = serve("node", std::string(QUORVANE_STANDINS) + (win ? "/node.zip" : "/node.tar.gz"), win ? ".zip" : ".tar.gz");
    uv_ = serve("uv", std::string(QUORVANE_STANDINS) + (win ? "/uv.zip" : "/uv.tar.gz"), win ? ".zip" : ".tar.gz");
    opts_.node = node_;
    opts_.uv = uv_;
    // The inherited cache folder is there to be overridden. A fixed list also keeps the
    // environment of the test run out of the uv commands.
    opts_.env = std::vector<std::string>{"UV_CACHE_DIR=/inherited/cache", "KEEP=1"};
    opts_.download.limits.idle = 10s;
    data_ = tmp_ / "data";
  }

  // Uses EXPECT because ASSERT can't be used in a function that returns a value; the caller goes
  // on with whatever body came back.
  std::string control(const std::string& method, const std::string& path, const std::string& body) {
    platform::HttpClient http;
    platform::HttpRequest req{.method = method, .url = base_ + path, .headers = {{"Content-Type", "application/json"}},
                              .body = body, .limit = 30s, .body_limit = 1 << 20};
    auto resp = http.Do(req);
    EXPECT_TRUE(resp && resp->status == 200) << path << (resp ? resp->body : resp.error().message());
    return resp ? resp->body : "";
  }

  // Registers a file under a path unique to this test, so its hit count is not mixed with another
  // test's. The pin takes the hash from the server's answer.
  Pin serve(const std::string& name, const std::string& file, const std::string& ending) {
    std::string path =
        testing::UniqueName("/files/rt-" + name + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name()) + ending;
    std::string answer = control("POST", "/_control/files", "{\"path\":\"" + path + "\",\"file\":\"" + file + "\"}");
    size_t at = answer.find("\"sha256\":\"");
    // 10 is the length of the searched text "sha256":" with its quotes and colon; the 64
    // characters after it are the hash. Without a match the pin's hash stays empty.
    return {base_ + path, at == std::string::npos ? "" : answer.substr(at + 10, 64)};
  }

  // Finds the entry by its path and searches backwards from there, since the count stands before
  // the path in the answer. 7 is the length of "hits": with quotes and colon.
  int hits(const Pin& pin) {
    std::string list = control("GET", "/_control/files", "");
    size_t at = list.find("\"path\":\"" + pin.url.substr(base_.size()) + "\"");
    size_t h = list.rfind("\"hits\":", at);
    return h == std::string::npos ? -1 : std::atoi(list.c_str() + h + 7);
  }

  std::string runtime(const std::string& rel) { return data_ + "/runtime/" + rel; }
  // The stand-in uv logs beside itself, wherever the archive put it.
  std::string uvCalls() {
    // Searched for and not assumed, because the folder inside the archive differs between
    // platforms. The result is empty while no uv is unpacked.
    auto uv = FindFile(runtime(std::string("uv-") + kUvVersion), platform::ExeName("uv"));
    return uv ? testing::ReadAll(Utf8(FsPath(*uv).parent_path() / "calls.log")) : "";
  }

  int port_ = 0;
  std::string base_, data_;
  Pin node_, uv_;
  testing::TempDir tmp_;
  RuntimeOptions opts_;
};

// The first run must download, make the environment and install. The second finds both programs
// matching their records and python in place, so only the install command is left.
TEST_F(RuntimesTest, FirstRunFetchesBothAndMakesTheEnvironmentLaterRunsOnlyInstall) {
  std::ostringstream out;
  auto got = Runtimes(data_, out, opts_);
  ASSERT_TRUE(got) << got.error().message() << "\n" << out.str();
  EXPECT_TRUE(got->node.ends_with(platform::ExeName("node"))) << got->node;
  EXPECT_NE(got->node.find(std::string("node-") + kNodeVersion), std::string::npos);
  EXPECT_TRUE(platform::Exists(got->python));
  std::string text = out.str();
  EXPECT_NE(text.find("  downloading Node 22.23.3 \u2026\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  downloading uv 0.13.4 \u2026\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  making the Claude recorder's Python 3.12 \u2026\n"), std::string::npos) << text;
  std::string calls = uvCalls();
  std::string venv = Utf8(FsPath(runtime("claude-venv")).make_preferred());
  EXPECT_NE(calls.find("uv venv --quiet --python 3.12 " + venv + "\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("uv pip install --quiet --python " + got->python + " langfuse==4.18.0\n"), std::string::npos)
      << calls;
  // the inherited cache folder is overridden: the last entry of a name wins
  EXPECT_NE(calls.find("  UV_CACHE_DIR=" + Utf8(FsPath(runtime("uv-cache")).make_preferred())), std::string::npos);
  EXPECT_NE(calls.find("  UV_PYTHON_PREFERENCE=only-managed"), std::string::npos);
  EXPECT_NE(calls.find("  UV_PYTHON_INSTALL_DIR=" + Utf8(FsPath(runtime("python")).make_preferred())), std::string::npos);
  EXPECT_EQ(hits(node_), 1);
  // The ".part" folder was renamed into place, so none may remain after a good run.
  EXPECT_FALSE(platform::Exists(runtime(std::string("node-") + kNodeVersion + ".part")));

  std::ostringstream again;
  auto second = Runtimes(data_, again, opts_);
  ASSERT_TRUE(second) << second.error().message();
  // No progress line at all means that neither the download nor the making of the environment was
  // entered.
  EXPECT_EQ(again.str(), "");
  EXPECT_EQ(hits(node_), 1);
  EXPECT_EQ(hits(uv_), 1);
  std::string later = uvCalls().substr(calls.size());
  EXPECT_TRUE(later.starts_with("uv pip install")) << later;
  EXPECT_EQ(later.find("uv venv"), std::string::npos) << later;
}

// A node program that is missing or differs from what was unpacked is fetched again, and
// the folder replaced as a whole.
TEST_F(RuntimesTest, AMissingOrChangedProgramIsFetchedAgain) {
  std::ostringstream out;
  auto got = Runtimes(data_, out, opts_);
  ASSERT_TRUE(got) << got.error().message();
  // A file no archive contains: it disappears only if the folder is replaced and not unpacked
  // over.
  testing::WriteAll(runtime(std::string("node-") + kNodeVersion + "/stray.txt"), "x");
  std::filesystem::remove(FsPath(got->node));
  got = Runtimes(data_, out, opts_);
  ASSERT_TRUE(got) << got.error().message();
  // One fetch from the first run and one for the missing program.
  EXPECT_EQ(hits(node_), 2);
  EXPECT_FALSE(platform::Exists(runtime(std::string("node-") + kNodeVersion + "/stray.txt")));
  std::filesystem::remove(FsPath(got->node));
  // The name is right but the bytes are not, so FindFile succeeds and the comparison with the
  // record has to refuse it.
  testing::WriteAll(got->node, "not the unpacked program");
  got = Runtimes(data_, out, opts_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(hits(node_), 3);
  EXPECT_NE(testing::ReadAll(got->node), "not the unpacked program");
}

// The three cases share one data folder and build on each other: the first leaves no Node folder,
// the second fetches Node and uv and fails later, the third relies on that Node.
TEST_F(RuntimesTest, FailuresNameTheirRuntimeOrCommand) {
  opts_.download.limits.attempts = 1;
  RuntimeOptions bad = opts_;
  // Has the length of a real hash but matches no archive here, so the download fails at the
  // checksum and nothing is unpacked, which is why no Node folder may exist afterwards.
  bad.node->sha256 = std::string(64, 'a');
  std::ostringstream out;
  auto got = Runtimes(data_, out, bad);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("node: " + node_.url + ": checksum ")) << got.error().message();
  EXPECT_FALSE(platform::Exists(runtime(std::string("node-") + kNodeVersion)));

  RuntimeOptions failing = opts_;
  failing.env->push_back("QUORVANE_STANDIN_FAIL=pip");
  got = Runtimes(data_, out, failing);
  ASSERT_FALSE(got);
  // Holds the parts that `run` joins: program, first argument, exit status and trimmed output. "uv
  // venv" has passed by then, so the failure is that of the second command.
  EXPECT_EQ(got.error().message(), platform::ExeName("uv") + " pip: exit status 3: boom");

  RuntimeOptions none = opts_;
  // Falls back to the build's own pin, yet nothing is downloaded: the Node unpacked in the case
  // before still matches its record, and the pin is used only for fetching.
  none.node.reset();
  none.uv = Pin{base_ + testing::UniqueName("/files/none") + ".zip", std::string(64, '0')};
  // Without this the uv already unpacked would be accepted and the address that serves nothing
  // would never be asked.
  std::filesystem::remove_all(FsPath(runtime(std::string("uv-") + kUvVersion)));
  got = Runtimes(data_, out, none);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("uv: ")) << got.error().message();
}

}  // namespace
}  // namespace quorvane::install
