// Self-update against devstack serving manifests and programs, with stand-in programs
// (testdata/update_standin.cpp) that carry the build record and take their version and
// behaviour from a trailer the tests append.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/keys.h"
#include "base/path.h"
#include "base/text.h"
#include "config/update.h"
#include "helper/client.h"
#include "helper/update.h"
#include "install/after_update.h"
#include "platform/fs.h"
#include "platform/places.h"
#include "platform/process.h"
#include "platform/sha256.h"
#include "platform/signature.h"
#include "platform/system.h"
#include "testing/testing.h"
#include "wrapper/files.h"

namespace quorvane::helper {
namespace {

using json::Value;

// With "1.3.0" and "ok" this gives a line "STANDIN-TRAILER 1.3.0 ok" between two newlines. The
// leading newline keeps the marker at the start of a line whatever byte the program ends with.
std::string trailer(const std::string& version, const std::string& mode) {
  return "\nSTANDIN-TRAILER " + version + " " + mode + "\n";
}

// Builds in memory what serveProgram() has devstack build: the same file and the same trailer. A
// program put on disk here and one fetched from devstack thus differ only in version and mode.
std::string standin(const std::string& version, const std::string& mode) {
  return testing::ReadAll(QUORVANE_STANDIN) + trailer(version, mode);
}

[[maybe_unused]] std::string base64(std::string_view in) {
  static const char* k = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out += k[(n >> s) & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t n = uint8_t(in[i]) << 16;
    out += k[(n >> 18) & 63];
    out += k[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += k[(n >> 18) & 63];
    out += k[(n >> 12) & 63];
    out += k[(n >> 6) & 63];
    out += "=";
  }
  return out;
}

// The surrounding white space is trimmed because the text is used directly as a base64 key or
// signature, where the file's final newline does not belong.
std::string fixture(const std::string& name) {
  return std::string(text::TrimSpace(testing::ReadAll(std::string(QUORVANE_FIXTURES) + "/update-signing/" + name)));
}

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string port_file = platform::Getenv("DEVSTACK_PORT_FILE");
    std::ifstream in(port_file);
    // An unset variable, a missing file and a file without a number all end here. A skip in SetUp
    // also keeps the test body from running, so no test meets a port of 0.
    if (port_file.empty() || !(in >> port_)) GTEST_SKIP() << "no devstack running: run under ctest";
    base_ = "http://127.0.0.1:" + std::to_string(port_);
    prefix_ = testing::UniqueName("/files/update") + "/";
    cfg_.Dir = data_.path();
    cfg_.BackendURL = base_;
    cfg_.HelperToken = "devstack-token";
    cfg_.LaptopID = testing::UniqueName("update-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    cfg_.UpdateURL = base_ + prefix_ + "latest.json";
    // The installed version that the manifests are measured against. It has to agree with
    // h_.version and with the trailer of the program put in place below.
    cfg_.Version = "1.2.1";
    ASSERT_TRUE(platform::MakeDirs(data_ / "bin"));
    ASSERT_TRUE(platform::MakeDirs(data_ / "helper"));
    // Saved to disk as well as kept in memory, because the rollback test reads the configuration
    // back from this directory after other processes have run.
    ASSERT_TRUE(cfg_.Save());
    program_ = data_ / ("bin/" + platform::ProgramFileName());
    put(program_, standin("1.2.1", "ok"));
    // This is a copy: a test that changes h_.cfg.UpdateURL steers only the helper, while cfg_
    // stays as it was for reading update records and events.
    h_.cfg = cfg_;
    h_.version = "1.2.1";
    h_.exe = program_;
    h_.env.out = [this](std::string_view l) { log_ += l; };
    // The back-offs at their ceilings, and no roll-out spread but where a test gives one.
    h_.env.random = [] { return ~uint64_t(0); };
    // The same call names the entry under "files" in manifest(). With two different names the
    // helper would find no program for its platform.
    policy_.platform = platform::ReleasePlatform();
    // The public half of test-key.pem, which serveManifest() hands to devstack for signing. The
    // two fixtures must stay a pair or every signed manifest here is refused.
    policy_.publicKey = fixture("test-key.pub");
    // Zero spread makes a new version due the moment it is first seen, so a single check(now_)
    // goes all the way to the swap.
    policy_.spread = {};
  }

  // The execute permission is needed because these files are really run, both to ask their version
  // and to start them as the service.
  static void put(const std::string& path, const std::string& bytes) {
    testing::WriteAll(path, bytes);
    std::filesystem::permissions(FsPath(path), std::filesystem::perms(0755));
  }

  Value control(const std::string& method, const std::string& path, const Value& body = Value::MakeObject()) {
    return testing::DevstackControl(base_, method, path, body);
  }

  // Serves a stand-in (devstack reads the build's file itself); gives its SHA-256 and size.
  std::pair<std::string, int64_t> serveProgram(const std::string& name, const std::string& version,
                                               const std::string& mode, bool corrupt = false) {
    // The reply's SHA-256 is that of the whole bytes even when "corrupt" is set. The back-off test
    // depends on it: the manifest made from a corrupt serving still fits once the same program is
    // served whole.
    Value v = control("POST", "/_control/files",
                      Value(json::Object{{"path", prefix_ + name},
                                         {"file", QUORVANE_STANDIN},
                                         {"append", trailer(version, mode)},
                                         {"corrupt", corrupt}}));
    // A reply without a size gives 0, which the helper refuses as a manifest naming no size, so a
    // failed set-up shows as a failed test.
    return {v.GetString("sha256"), v.Find("size") ? v.Find("size")->as_int() : 0};
  }
  // The default expiry lies a month after now_. An empty one leaves the field out altogether,
  // which is a different case from an expiry that has passed.
  std::string manifest(const std::string& version, const std::string& name, const std::string& sum, int64_t size,
                       const std::string& expires = "2026-04-01T00:00:00Z") {
    Value files = Value::MakeObject();
    files.Set(platform::ReleasePlatform(),
              Value(json::Object{{"path", name}, {"sha256", sum}, {"size", size}}));
    Value m = Value::MakeObject();
    m.Set("version", version);
    if (!expires.empty()) m.Set("expires", expires);
    m.Set("files", files);
    return json::Write(m);
  }
  void serveManifest(const std::string& text, bool sign) {
    Value f(json::Object{{"path", prefix_ + "latest.json"}, {"text", text}});
    // devstack gets the private key and signs the text it is about to serve, so the signature fits
    // these exact bytes. Serving other text later without the key leaves the old signature
    // standing, which is how the "tampered" case is made.
    if (sign) {
      f.Set("sign_pem", testing::ReadAll(std::string(QUORVANE_FIXTURES) + "/update-signing/test-key.pem"));
    } else {
      // devstack keeps a signature served before: answer it as missing first.
      control("POST", "/_control/files", Value(json::Object{{"path", prefix_ + "latest.json.sig"}, {"status", 404}}));
    }
    control("POST", "/_control/files", f);
  }
  // Gives 0 for a file that is served but was not fetched, and -1 for one that was not served at
  // all. A test expecting 0 therefore also proves that the path was really on offer.
  int64_t hits(const std::string& name) {
    Value v = control("GET", "/_control/files");
    for (const auto& f : v.Find("files")->as_array())
      if (f.GetString("path") == prefix_ + name) return f.Find("hits")->as_int();
    return -1;
  }
  // Runs the file to learn its version. A failure comes back as text, so a comparison with a
  // version fails and shows the reason instead of reading an empty result.
  std::string reported(const std::string& path) {
    auto v = versionOf(path);
    return v ? *v : "error: " + v.error().message();
  }
  // Time is passed in, so hours of waiting cost nothing. The Stop is new on each call but h_ is
  // not: back-offs, the roll-out turn and the last update error carry over from one check to the
  // next, as in a running helper.
  Status check(Time at) {
    Stop stop;
    return selfUpdateWith(h_, stop, at, policy_);
  }
  // The service start as the service manager makes it: the program at its name.
  platform::RunResult start() {
    // A program that cannot be started is recorded as a test failure here, and the empty result
    // lets the caller carry on to its other checks.
    auto r = platform::Run({.program = program_, .args = {"service"}, .timeout = std::chrono::seconds(60)});
    EXPECT_TRUE(r.has_value());
    return r ? *r : platform::RunResult{};
  }
  // Looks events up by laptop id, which holds the test's name and a unique part, so a count of 1
  // means one event from this test. The bodies are copied out because the parsed reply ends with
  // this function.
  std::vector<Value> events(const std::string& type) {
    Value v = control("GET", "/_control/events?laptop_id=" + EscapePathSegment(cfg_.LaptopID) + "&name=" + type);
    std::vector<Value> out;
    for (const auto& e : v.Find("events")->as_array()) out.push_back(*e.Find("body"));
    return out;
  }

  int port_ = 0;
  std::string base_, prefix_, program_, log_;
  testing::TempDir data_;
  config::Config cfg_;
  // Stands for the running helper. Its version stays 1.2.1 after a swap, since the process that
  // swaps is still the old program.
  helper h_;
  UpdatePolicy policy_;
  // Other times in the tests are worked out from this one: an expiry of 07:59:59 is one second
  // past, and a full first back-off of 60 minutes ends at 09:00:00.
  Time now_ = *timefmt::ParseRFC3339("2026-03-01T08:00:00Z");
};

TEST_F(UpdateTest, SignedUpdateIsAppliedAndTheNewProgramRunsAndMarksItselfHealthy) {
  auto [sum, size] = serveProgram("quorvane-1.2.10", "1.2.10", "ok");
  serveManifest(manifest("1.2.10", "quorvane-1.2.10", sum, size), true);
  auto s = check(now_);
  // A successful swap is reported as the error errNewVersion, so the result is false here too.
  // Only the kind of error tells it from a refusal.
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(errNewVersion)) << s.error().message();
  EXPECT_EQ(reported(program_), "1.2.10");
  // The replaced program is kept beside the new one. The rollback test further down shows what it
  // is for.
  EXPECT_EQ(reported(program_ + ".old"), "1.2.1");
  EXPECT_FALSE(platform::Exists(newPath(program_)));
  auto [u, ok] = config::ReadUpdate(cfg_);
  ASSERT_TRUE(ok);
  EXPECT_EQ(u.From, "1.2.1");
  EXPECT_EQ(u.To, "1.2.10");
  // An empty reason marks a swap that is not known to have failed. The health mark is what settles
  // it later.
  EXPECT_TRUE(u.Failed.empty());
  EXPECT_NE(log_.find("self-update: 1.2.10 put in place of 1.2.1, restarting"), std::string::npos);
  // The service manager starts the name again: the new program runs and proves itself.
  auto r = start();
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_EQ(config::Healthy(cfg_), "1.2.10");
  // One line although the new program has also been run for its version: asking for the version
  // does not count as a start.
  EXPECT_EQ(testing::ReadAll(data_ / "starts.log"), "1.2.10 ok\n");
}

TEST_F(UpdateTest, ABuildWithoutTheSigningKeyNeverUpdates) {
  policy_.publicKey.clear();
  // A manifest naming a program that is ours (it carries the build record), served plainly.
  auto [sum, size] = serveProgram("quorvane-1.3.0", "1.3.0", "ok");
  serveManifest(manifest("1.3.0", "quorvane-1.3.0", sum, size), false);
  // Three checks five minutes apart. Having no key is no error of the round, so each returns
  // success and leaves the reason in updateErr.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(check(now_ + std::chrono::minutes(5 * i)));
    EXPECT_EQ(h_.updateErr, kUpdatesOff);
  }
  EXPECT_EQ(hits("latest.json"), 0) << "not even the manifest is fetched";
  EXPECT_EQ(hits("quorvane-1.3.0"), 0);
  EXPECT_EQ(reported(program_), "1.2.1");
  EXPECT_FALSE(platform::Exists(newPath(program_)));
  // Told once: one log line, one record for the heartbeat.
  size_t lines = 0;
  // Moves on by one character after each match to count every occurrence, so a message repeated by
  // the second or third check would show as 2 or 3.
  for (size_t p = log_.find(kUpdatesOff); p != std::string::npos; p = log_.find(kUpdatesOff, p + 1)) ++lines;
  EXPECT_EQ(lines, 1u) << log_;
  ASSERT_EQ(h_.problems.count("update"), 1u);
  EXPECT_FALSE(h_.problems["update"].daily);
}

TEST_F(UpdateTest, UpdatesTravelOverHttpsOutsideThisMachine) {
  auto [sum, size] = serveProgram("quorvane-1.3.0", "1.3.0", "ok");
  // A manifest naming a program on another host over plain http: refused before any download.
  serveManifest(manifest("1.3.0", "http://updates.example.invalid/quorvane-1.3.0", sum, size), true);
  auto s = check(now_);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("no https address"), std::string::npos) << s.error().message();
  // An update address over plain http elsewhere: nothing is fetched at all.
  for (const char* url : {"http://updates.example.invalid/latest.json", "http://127.0.0.1.example.invalid/latest.json",
                          "http://127.0.0.1@updates.example.invalid/latest.json", "ftp://127.0.0.1/latest.json"}) {
    h_.cfg.UpdateURL = url;
    s = check(now_);
    ASSERT_FALSE(s) << url;
    EXPECT_NE(s.error().message().find("is no https address"), std::string::npos) << s.error().message();
  }
  EXPECT_EQ(hits("quorvane-1.3.0"), 0);
  EXPECT_EQ(reported(program_), "1.2.1");
}

// The cases run in order on one helper and one served path. The order matters for the unsigned
// case, which follows signed ones, and the download count is never reset, so it has to stay at 0
// throughout.
TEST_F(UpdateTest, RefusedManifestsDownloadAndRunNothing) {
  auto [sum, size] = serveProgram("quorvane-1.3.0", "1.3.0", "ok");
  const std::string good = manifest("1.3.0", "quorvane-1.3.0", sum, size);
  struct Case {
    std::string name;
    std::function<void()> serve;
    std::string error;  // "" : no error, nothing to do
  };
  std::vector<Case> cases = {
      {"tampered",
       [&] {
         serveManifest(good, true);
         // Only the digest is changed and the text is served without signing, so the signature of
         // the good manifest is still the one on offer.
         std::string evil = manifest("1.3.0", "quorvane-1.3.0", std::string(64, 'a'), size);
         control("POST", "/_control/files", Value(json::Object{{"path", prefix_ + "latest.json"}, {"text", evil}}));
       },
       "signature does not match: refused"},
      {"expired", [&] { serveManifest(manifest("1.3.0", "quorvane-1.3.0", sum, size, "2026-03-01T07:59:59Z"), true); },
       "latest.json expired at 2026-03-01T07:59:59Z: refused"},
      {"unsigned after a signed one", [&] { serveManifest(good, false); }, "no signature"},
      {"no expiry", [&] { serveManifest(manifest("1.3.0", "quorvane-1.3.0", sum, size, ""), true); },
       "names no expiry time: refused"},
      {"older", [&] { serveManifest(manifest("1.2.0", "quorvane-1.3.0", sum, size), true); },
       "latest.json names 1.2.0, not newer than 1.2.1: refused"},
      {"older by numbers", [&] { serveManifest(manifest("1.2.01-rc", "quorvane-1.3.0", sum, size), true); },
       "not newer than 1.2.1: refused"},
      {"no size", [&] { serveManifest(manifest("1.3.0", "quorvane-1.3.0", sum, 0), true); },
       "names no SHA-256 and size"},
      {"the same", [&] { serveManifest(manifest("1.2.1", "quorvane-1.3.0", sum, size), true); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.serve();
    auto s = check(now_);
    // A manifest naming the running version is the normal state between releases: success, and
    // nothing fetched. An older version is an error instead.
    if (c.error.empty()) {
      EXPECT_TRUE(s);
    } else {
      ASSERT_FALSE(s);
      EXPECT_NE(s.error().message().find(c.error), std::string::npos) << s.error().message();
    }
    EXPECT_EQ(hits("quorvane-1.3.0"), 0);
    EXPECT_FALSE(platform::Exists(newPath(program_)));
    EXPECT_EQ(reported(program_), "1.2.1");
  }
  // Signed by another key: refused as well.
  policy_.publicKey = "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAElXE8Xm/AGWH+cz4hnKTN5nK6rqLOqi1TGkumdY70T3el5AmiigK/svKafD1aZzBsEDzh6ukkKXdMG72WfrU4YQ==";
  // The manifest is the good one, correctly signed by the fixture key. Only the key the helper
  // holds has changed, so the refusal can come from nothing else.
  serveManifest(good, true);
  auto s = check(now_);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("refused"), std::string::npos) << s.error().message();
  EXPECT_EQ(hits("quorvane-1.3.0"), 0);
}

// The fleet takes a release over the spread: this laptop at its own turn, fetched once.
TEST_F(UpdateTest, ANewVersionIsFetchedAtTheLaptopsTurnInTheRollout) {
  policy_.spread = std::chrono::minutes(30);
  auto [sum, size] = serveProgram("quorvane-1.3.0", "1.3.0", "ok");
  serveManifest(manifest("1.3.0", "quorvane-1.3.0", sum, size), true);
  EXPECT_TRUE(check(now_));
  // Copied before the later checks, because they work on the same field and must be shown to leave
  // it alone.
  const Time turn = h_.sched.rolloutAt;
  EXPECT_GE(turn, now_);
  // The turn falls within the spread with its end left out: from 08:00 up to but not including
  // 08:30.
  EXPECT_LT(turn, now_ + policy_.spread);
  EXPECT_EQ(hits("quorvane-1.3.0"), 0);
  EXPECT_EQ(h_.updateErr, "") << "waiting one's turn is no error";
  if (turn > now_) {
    EXPECT_NE(log_.find("self-update: 1.3.0 is out; this laptop fetches it at " + timefmt::RFC3339(turn)),
              std::string::npos)
        << log_;
    // One second early still waits, and the check at the turn itself fetches. Together they pin
    // the boundary as inclusive.
    EXPECT_TRUE(check(turn - std::chrono::seconds(1)));
    EXPECT_EQ(hits("quorvane-1.3.0"), 0);
    EXPECT_EQ(h_.sched.rolloutAt, turn) << "seen again: the same turn";
  }
  auto s = check(turn);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(errNewVersion)) << s.error().message();
  EXPECT_EQ(hits("quorvane-1.3.0"), 1);
}

TEST_F(UpdateTest, AFailedDownloadBacksOffPerVersionAndDigest) {
  // The served bytes differ in one place: every attempt fails its checksum.
  auto [sum, size] = serveProgram("quorvane-1.3.0", "1.3.0", "ok", true);
  serveManifest(manifest("1.3.0", "quorvane-1.3.0", sum, size), true);
  auto s = check(now_);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("checksum"), std::string::npos) << s.error().message();
  // One check makes three attempts before it gives up, and the back-off then counts the whole
  // check as one failure.
  EXPECT_EQ(hits("quorvane-1.3.0"), 3);
  // Five minutes later: no download, the wait is in the update error.
  EXPECT_TRUE(check(now_ + std::chrono::minutes(5)));
  EXPECT_EQ(hits("quorvane-1.3.0"), 3);
  // SetUp's random source gives the largest value, so the jittered wait is the full first ceiling:
  // 08:00 plus 60 minutes. The check at 61 minutes is therefore past it.
  EXPECT_NE(h_.updateErr.find("tried again at 2026-03-01T09:00:00Z"), std::string::npos) << h_.updateErr;
  // Once the wait is over the same pair is fetched again, and now it is whole.
  serveProgram("quorvane-1.3.0", "1.3.0", "ok");
  s = check(now_ + std::chrono::minutes(61));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(errNewVersion)) << s.error().message();
}

TEST_F(UpdateTest, AProgramThatIsNotOursOrSaysAnotherVersionIsRemoved) {
  // Not a build of ours: bytes without the build record.
  Value v = control("POST", "/_control/files", Value(json::Object{{"path", prefix_ + "p"}, {"text", "MZ not ours"}}));
  // The manifest gives the true digest and size of these bytes, so the download itself passes and
  // the build record is what stops the file. The version in the message is empty because the file
  // is not run.
  serveManifest(manifest("1.3.0", "p", v.GetString("sha256"), v.Find("size")->as_int()), true);
  auto s = check(now_);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().message().find("the downloaded program says \"\", not \"1.3.0\" (not a build of this program"),
            std::string::npos)
      << s.error().message();
  EXPECT_FALSE(platform::Exists(newPath(program_)));
  // Ours, but it says another version.
  auto [sum, size] = serveProgram("q", "1.4.0", "ok");
  // The same version again, but another digest. Back-offs are kept per version and digest, so the
  // failure above does not hold this one back.
  serveManifest(manifest("1.3.0", "q", sum, size), true);
  s = check(now_);
  ASSERT_FALSE(s);
  // Here the program could be asked and answered, so there is no error to show in the brackets.
  // The mismatch of 1.4.0 and 1.3.0 alone refuses it.
  EXPECT_NE(s.error().message().find("the downloaded program says \"1.4.0\", not \"1.3.0\" (<nil>): not used"),
            std::string::npos)
      << s.error().message();
  EXPECT_FALSE(platform::Exists(newPath(program_)));
  EXPECT_EQ(reported(program_), "1.2.1");
}

TEST_F(UpdateTest, AVersionThatFailedHereWaitsADay) {
  auto [sum, size] = serveProgram("quorvane-1.3.0", "1.3.0", "ok");
  serveManifest(manifest("1.3.0", "quorvane-1.3.0", sum, size, "2026-03-10T00:00:00Z"), true);
  Time failedAt = *timefmt::ParseRFC3339("2026-03-01T10:00:00Z");
  // Written by hand as a finished rollback would leave it: from, to, time of failure and reason.
  // The reason being set is what makes the helper wait.
  ASSERT_TRUE(config::WriteUpdate(cfg_, {"1.2.1", "1.3.0", failedAt, "self-test failed"}));
  EXPECT_TRUE(check(failedAt + std::chrono::hours(23) + std::chrono::minutes(59)));
  EXPECT_EQ(h_.updateErr, "1.3.0 failed here at 2026-03-01T10:00:00Z (self-test failed): tried again a day later");
  EXPECT_EQ(hits("quorvane-1.3.0"), 0);
  // Exactly 24 hours is enough, while 23 hours and 59 minutes above was not.
  auto s = check(failedAt + std::chrono::hours(24));
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(errNewVersion)) << s.error().message();
}

TEST_F(UpdateTest, ANewProgramThatDiesAtItsStartIsRolledBackAfterThreeStarts) {
  auto [sum, size] = serveProgram("quorvane-1.3.0", "1.3.0", "fail");
  serveManifest(manifest("1.3.0", "quorvane-1.3.0", sum, size), true);
  auto s = check(now_);
  ASSERT_FALSE(s);
  ASSERT_TRUE(s.error().Is(errNewVersion)) << s.error().message();
  // Each of these starts runs the new program, which exits with 3 without marking itself healthy.
  // They use up the starts it is allowed.
  for (int i = 1; i <= install::kHealthyWithin; ++i) EXPECT_EQ(start().exit_code, 3) << "start " << i;
  // The next start finds the allowance spent and restores the old program instead of running the
  // service again. That is why starts.log below holds three failing lines and not four.
  auto back = start();
  EXPECT_EQ(back.exit_code, 1);
  EXPECT_NE(back.output.find("update to 1.3.0 failed, 1.2.1 is back: version 1.3.0 did not mark itself healthy "
                             "within 3 starts"),
            std::string::npos)
      << back.output;
  EXPECT_EQ(reported(program_), "1.2.1");
  // The failed program is set aside under its own name, and the old one has its place back.
  EXPECT_EQ(reported(program_ + ".bad"), "1.3.0");
  auto [u, ok] = config::ReadUpdate(cfg_);
  EXPECT_TRUE(ok);
  EXPECT_FALSE(u.Failed.empty());
  auto loaded = config::Load(cfg_.Dir);
  ASSERT_TRUE(loaded);
  // SetUp saved 1.2.1 here; after the rollback the stored version is empty.
  EXPECT_EQ(loaded->Version, "");
  auto ev = events("update_failed");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].Find("details")->Find("restored")->as_bool(), true);
  EXPECT_EQ(ev[0].Find("details")->GetString("to"), "1.3.0");
  // The restored program starts normally; the next check waits a day for 1.3.0.
  EXPECT_EQ(start().exit_code, 0);
  EXPECT_EQ(testing::ReadAll(data_ / "starts.log"), "1.3.0 fail\n1.3.0 fail\n1.3.0 fail\n1.2.1 ok\n");
  EXPECT_TRUE(check(now_ + std::chrono::hours(1)));
  EXPECT_NE(h_.updateErr.find("tried again a day later"), std::string::npos) << h_.updateErr;
}

TEST_F(UpdateTest, TheRestoredProgramReportsASwapThatDidNotStick) {
  // A record of a swap to 1.3.0 that nothing marked failed, with 1.2.1 running again.
  ASSERT_TRUE(config::WriteUpdate(cfg_, {"1.2.1", "1.3.0", now_, ""}));
  // With neither key nor address there can be no update check, so this shows that the leftover
  // record is dealt with regardless of whether updates are on.
  policy_.publicKey.clear();
  h_.cfg.UpdateURL.clear();
  EXPECT_TRUE(check(now_));
  auto [u, ok] = config::ReadUpdate(cfg_);
  EXPECT_NE(u.Failed.find("did not keep running here"), std::string::npos) << u.Failed;
  EXPECT_EQ(events("update_failed").size(), 1u);
}

TEST_F(UpdateTest, RunningProgramIsSwappedUnderItsName) {
  // The program runs (as the helper does while it swaps itself) during the swap.
  put(program_, standin("1.2.1", "wait"));
  const std::string go = data_ / "go";
  // In "wait" mode the child keeps running until the file named by its second argument appears,
  // which holds the program file in use during the swap.
  auto child = platform::StartDetached(program_, {"service", go});
  ASSERT_TRUE(child);
  // The log line proves that the child is really up. Swapping before that could replace a file
  // nobody is running yet and test nothing.
  ASSERT_TRUE(testing::WaitUntil([&] { return platform::Exists(data_ / "starts.log"); }, std::chrono::seconds(60)));
  const std::string next = newPath(program_);
  put(next, standin("1.3.0", "ok"));
  // Windows lets the file of a running program be renamed but not overwritten, so the old one has
  // to move aside before the new one takes the name.
  auto s = wrapper::Replace(program_, next, program_ + ".old");
  EXPECT_TRUE(s) << (s ? "" : s.error().message());
  EXPECT_EQ(reported(program_), "1.3.0");
  EXPECT_EQ(reported(program_ + ".old"), "1.2.1");
  // Releases the child, and the wait below makes sure it has ended before the test and its
  // directory go away.
  testing::WriteAll(go, "");
  EXPECT_TRUE(testing::WaitUntil([&] { return !platform::ProcessRunning(*child); }, std::chrono::seconds(60)));
}

// Where the running program is signed, the new one must verify and name the same
// certificate, before it ever runs; an unsigned program keeps the manifest's rule alone. The
// signature checks go through fakes: Wine does not verify signatures as Windows does.
TEST_F(UpdateTest, ASignedProgramTakesOnlyAProgramSignedByItsOwnCertificate) {
  const platform::Signer a{std::string(64, 'a'), "Example Corp"}, b{std::string(64, 'b'), "Someone Else"};
  struct Case {
    const char* what;
    // Three states: a signer, no signature (an empty optional), and a signature that could not be
    // read (an error). The last must refuse the update and not pass for unsigned.
    Result<std::optional<platform::Signer>> running;
    Result<platform::Signer> candidate;
    std::string refusal;  // empty: taken
  } cases[] = {
      {"unsigned running program", std::optional<platform::Signer>(), Fail("no signature"), ""},
      {"same certificate", std::optional(a), a, ""},
      {"another certificate", std::optional(a), b, "is signed by Someone Else (certificate bbbbbbbbbbbbbbbb...), not by "
                                                   "this program's Example Corp"},
      {"no valid signature", std::optional(a), Fail("No signature was present in the subject"),
       "signature does not verify (No signature was present in the subject), and this program is signed by Example Corp"},
      {"own signature unreadable", Fail("bad PKCS#7"), a, "the running program's signature cannot be read (bad PKCS#7)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A version of its own for each case, 1.3.1 to 1.3.5, so that a back-off left by a refused
    // case cannot block the next.
    const std::string version = "1.3." + std::to_string(++n);
    // An earlier case that was taken has swapped the program, so every case starts by putting
    // 1.2.1 back.
    put(program_, standin("1.2.1", "ok"));
    auto [sum, size] = serveProgram("quorvane-" + version, version, "ok");
    serveManifest(manifest(version, "quorvane-" + version, sum, size), true);
    std::vector<std::string> asked;
    // The fakes hold references to this round's case and list, so both are set anew in each round.
    // The list records who was asked, and in what order.
    policy_.signers.embedded = [&](const std::string& p) {
      asked.push_back("running " + p);
      return c.running;
    };
    policy_.signers.verified = [&](const std::string& p) {
      // Checked on the sealed copy, which has not run yet.
      asked.push_back("candidate " + p + (reported(program_) == "1.2.1" ? "" : " (already swapped)"));
      return c.candidate;
    };
    auto s = check(now_);
    ASSERT_FALSE(s);
    if (c.refusal.empty()) {
      EXPECT_TRUE(s.error().Is(errNewVersion)) << s.error().message();
      EXPECT_EQ(reported(program_), version);
    } else {
      EXPECT_NE(s.error().message().find(c.refusal), std::string::npos) << s.error().message();
      EXPECT_NE(s.error().message().find(": not used"), std::string::npos) << s.error().message();
      EXPECT_EQ(reported(program_), "1.2.1") << "the installed program stays";
      EXPECT_FALSE(platform::Exists(newPath(program_))) << "the refused program is removed";
      // The key is the version, a space and the digest, so a corrected program under the same
      // version is not held back.
      EXPECT_TRUE(h_.updateBackoff.contains(version + " " + sum)) << "and backs off";
    }
    ASSERT_FALSE(asked.empty());
    // The running program is asked first in every case, because its answer decides whether the new
    // one needs a signature at all.
    EXPECT_EQ(asked[0], "running " + program_);
    if (c.running && *c.running) {
      EXPECT_EQ(asked.at(1), "candidate " + newPath(program_));
    }
    if (c.running && !*c.running) {
      EXPECT_EQ(asked.size(), 1u) << "an unsigned program asks nothing of the new one";
    }
  }
}

TEST(UpdateBasics, IsOursReadsTheBuildRecord) {
  EXPECT_TRUE(isOurs(QUORVANE_STANDIN));
  // This test program contains the path text searched for below as a plain literal, and is still
  // not taken for a build: the text alone is not a record.
  auto self = isOurs(testing::SelfPath());
  ASSERT_FALSE(self);
  EXPECT_NE(self.error().message().find("not a build of this program"), std::string::npos);
  testing::TempDir dir;
  // The stand-in's own record with another main package (no framed record in this file).
  std::string bytes = testing::ReadAll(QUORVANE_STANDIN);
  size_t at = bytes.find("{\"path\":\"quorvane/cmd/quorvane\"");
  ASSERT_NE(at, std::string::npos);
  // The nine characters {"path":" come before the value, and quorvane/cmd/quorvane is 21 long. The
  // replacement is shorter, so the record also has to be found at a changed length.
  bytes.replace(at + 9, 21, "evil/cmd/x");
  testing::WriteAll(dir / "other", bytes);
  auto other = isOurs(dir / "other");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message(), "a different program (evil/cmd/x)");
}

TEST(UpdateBasics, VersionsCompareByNumbers) {
  EXPECT_GT(compareVersions("1.10", "1.9"), 0);
  // As text "1.2.10" would sort before "1.2.9", and laptops on 1.2.9 would refuse the newer
  // release as older.
  EXPECT_GT(compareVersions("1.2.10", "1.2.9"), 0);
  // A missing part counts as 0.
  EXPECT_EQ(compareVersions("1.2", "1.2.0"), 0);
  EXPECT_LT(compareVersions("1.2.0-rc", "1.2.0"), 0);
  EXPECT_LT(compareVersions("0.9", "1.0"), 0);
}

TEST(UpdateBasics, NamesAndAddresses) {
  EXPECT_EQ(newPath("C:/Q/bin/quorvane.exe"), "C:/Q/bin/quorvane.new.exe");
  EXPECT_EQ(newPath("/q/bin/quorvane"), "/q/bin/quorvane.new");
  // The dot belongs to a directory, not to the file name, so it is not taken for an extension.
  EXPECT_EQ(newPath("/q.d/bin/quorvane"), "/q.d/bin/quorvane.new");
  // A relative path replaces the last part of the manifest's address, one with a leading slash
  // starts from the host's root, and a full address is taken as it is, even on another host.
  EXPECT_EQ(*resolveAgainst("https://h/rel/latest.json", "q.exe"), "https://h/rel/q.exe");
  EXPECT_EQ(*resolveAgainst("https://h/rel/latest.json", "/q.exe"), "https://h/q.exe");
  EXPECT_EQ(*resolveAgainst("https://h/rel/latest.json", "https://o/q.exe"), "https://o/q.exe");
}

TEST(UpdateBasics, SignatureOfTheFixtureKey) {
  auto spki = keys::DecodeBase64(fixture("test-key.pub"));
  ASSERT_TRUE(spki);
  ASSERT_TRUE(keys::P256Point(*spki));
  // Taking the point out of the key and wrapping it again must give the same bytes, so nothing of
  // the encoding is lost on the way.
  EXPECT_EQ(keys::P256Spki(*keys::P256Point(*spki)), *spki);
  // Made with: printf 'hello' > m; tools/sign-manifest sign test-key.pem m
  auto sig = keys::DecodeBase64(fixture("hello.sig"));
  ASSERT_TRUE(sig);
  EXPECT_TRUE(platform::VerifyP256(*spki, "hello", *sig));
  // One letter differs, so key and signature are well formed and only the match fails. That has
  // its own error kind, kBadSignature.
  auto bad = platform::VerifyP256(*spki, "hellO", *sig);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(platform::kBadSignature));
  // A signature missing its last byte, and below it a key missing its first, must come back as
  // errors too. Which error is left open.
  EXPECT_FALSE(platform::VerifyP256(*spki, "hello", sig->substr(0, sig->size() - 1)));
  EXPECT_FALSE(platform::VerifyP256(spki->substr(1), "hello", *sig));
}

}  // namespace
}  // namespace quorvane::helper
