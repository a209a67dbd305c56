/*
 * Checks the service, elevation and clean-up code partly with fakes and partly against the real
 * system. The state words, elevatedArgs and the console mode are tested on plain values. On
 * Windows the test program registers itself as a service and reports through a marker file, while
 * on Linux a shell script stands in for systemctl and logs its calls. The two Registrar objects
 * are entry points for child processes: ChildArgs names one of them and passes its arguments, so
 * the order of arguments on both sides has to match.
 */
#include "install/service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/path.h"
#include "platform/fs.h"
#include "platform/places.h"
#include "platform/process.h"
#include "platform/system.h"
#include "testing/testing.h"

namespace quorvane::install {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::ServiceState;

bool onWindows() { return platform::kServiceManager == platform::ServiceManager::kWindows; }

// The order matters as much as the content: the second case has a stray word, and both options
// must still come before it. The trailing backslash and the non-ASCII home have to come through
// unchanged, since elevatedArgs does no quoting.
TEST(Elevate, HomeAndFlagGoRightAfterTheCommand) {
  struct Case {
    std::vector<std::string> args, want;
  } cases[] = {
      {{"install"}, {"install", "--home", "/h/José Núñez", "--elevated"}},
      {{"install", "stray", "--name", "Ann"}, {"install", "--home", "/h/José Núñez", "--elevated", "stray", "--name", "Ann"}},
      {{"uninstall", "--recorders", "C:\\r x\\"}, {"uninstall", "--home", "/h/José Núñez", "--elevated", "--recorders", "C:\\r x\\"}},
  };
  for (const auto& c : cases) EXPECT_EQ(elevatedArgs(c.args, "/h/José Núñez"), c.want);

  std::string program;
  std::vector<std::string> got;
  // The elevated run's exit code is the result.
  auto code = Elevate({"install", "x"}, [&](const std::string& p, const std::vector<std::string>& a) -> Result<int> {
    program = p;
    got = a;
    return 3;
  });
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 3);
  EXPECT_EQ(program, *platform::ExecutablePath());
  EXPECT_EQ(got, elevatedArgs({"install", "x"}, *platform::HomeDir()));
  // A failed start is handed on as it is, with no prefix added by Elevate.
  auto refused = Elevate({"install"}, [](const std::string&, const std::vector<std::string>&) -> Result<int> {
    return Fail("ask for administrator rights: The operation was canceled by the user");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "ask for administrator rights: The operation was canceled by the user");
}

TEST(NoQuickEdit, ClearsQuickEditAndSetsExtendedFlags) {
  std::vector<uint32_t> set;
  NoQuickEdit({.get = [] { return Result<uint32_t>(0x01F7); },
               .set = [&](uint32_t m) -> Status { set.push_back(m); return Ok(); }});
  ASSERT_EQ(set.size(), 1u);
  // 0x01F7 without 0x0040 is 0x01B7; the other bits of the mode have to survive.
  EXPECT_EQ(set[0], 0x01B7u | 0x0080u);
  EXPECT_EQ(set[0] & 0x0040u, 0u);
  NoQuickEdit({.get = [] { return Result<uint32_t>(Fail("console mode: The handle is invalid")); },
               .set = [&](uint32_t m) -> Status { set.push_back(m); return Ok(); }});
  EXPECT_EQ(set.size(), 1u) << "no console, nothing set";
}

// The last two cases are both failures: only the kNoService code turns one into a plain word, the
// other keeps its message.
TEST(ServiceState, Words) {
  struct Case {
    Result<ServiceState> state;
    std::string want;
  } cases[] = {
      {ServiceState::kRunning, "running ✅"},
      {ServiceState::kStopped, "stopped ❌"},
      {ServiceState::kStartPending, "starting"},
      {ServiceState::kStopPending, "stopping"},
      {ServiceState::kOther, ""},
      {Fail("open service QuorvaneHelper", platform::kNoService), "not installed"},
      {Fail("open service manager: Access is denied"), "unknown (open service manager: Access is denied)"},
  };
  for (const auto& c : cases) EXPECT_EQ(stateWord(c.state), c.want);
}

// Returns void because the ASSERT macros of GoogleTest leave the function with a plain return.
// Called directly on Linux and as the first step of the service manager test on Windows.
void runOutsideTheServiceManagerSaysSo() {
  auto st = platform::RunService("QuorvaneTestNotAService", [](std::stop_token) -> Status { return Ok(); }, 1s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), platform::kNotUnderServiceManager)) << st.error().message();
}

TEST(Service, RunOutsideTheServiceManagerSaysSo) {
  if (onWindows()) GTEST_SKIP() << "on Windows a step of Service.ThroughTheServiceManager";
  runOutsideTheServiceManagerSaysSo();
}

// The service process of the tests: runs until stopped, then notes how it ended. "ignore"
// never answers a stop; "fail" ends at once with an error.
testing::Registrar serviceChild("service-run", [](const std::vector<std::string>& a) {
  // The same order as in testService; at() throws if an argument is missing.
  const std::string name = a.at(0), marker = a.at(1), mode = a.at(2);
  // The last argument is the grace after a stop: one second where the stop is ignored, so the test
  // stays short, and 20 seconds where a clean end is expected.
  auto st = platform::RunService(
      name,
      [&](std::stop_token stop) -> Status {
        // The marker is how the test sees into this process: it holds running until the loop ends,
        // and only a stop that was answered changes it.
        testing::WriteAll(marker, "running");
        if (mode == "fail") return Fail("helper: broken");
        while (!stop.stop_requested() || mode == "ignore") std::this_thread::sleep_for(20ms);
        testing::WriteAll(marker, "stopped cleanly");
        return Ok();
      },
      std::chrono::milliseconds(mode == "ignore" ? 1000 : 20000));
  return st ? 0 : 1;
});

// A query that fails counts as not there yet, so the wait goes on until the state matches or 60
// seconds have passed.
bool waitFor(const std::string& name, ServiceState want) {
  return testing::WaitUntil(
      [&] {
        auto s = platform::QueryService(name);
        return s && *s == want;
      },
      60s);
}

// Starts from the real helperService, so the recovery settings checked later are the ones the
// product uses; program, name and arguments are replaced to run this test program instead.
platform::ServiceConfig testService(const std::string& name, const std::string& marker, const std::string& mode) {
  platform::ServiceConfig cfg = helperService(testing::SelfPath());
  cfg.name = name;
  cfg.display_name = name;  // display names are unique among services too
  cfg.args = testing::ChildArgs("service-run", {name, marker, mode});
  return cfg;
}

void installStartQueryStopAndDelete() {
  testing::TempDir tmp;
  const std::string name = "QuorvaneTest" + std::to_string(platform::CurrentPid());
  const std::string marker = tmp / "marker";
  std::vector<std::pair<std::string, platform::Recovery>> recovery;
  // Takes the place of the real recovery call and records what InstallService asks for.
  platform::ServiceSeams seams{.set_recovery = [&](const std::string& n, const platform::Recovery& r) -> Status {
    recovery.emplace_back(n, r);
    return Ok();
  }};

  auto installed = platform::InstallService(testService(name, marker, "wait"), seams);
  ASSERT_TRUE(installed) << installed.error().message();
  ASSERT_TRUE(waitFor(name, ServiceState::kRunning));
  ASSERT_EQ(recovery.size(), 1u);
  EXPECT_EQ(recovery[0].first, name);
  EXPECT_EQ(recovery[0].second.restarts, (std::vector<std::chrono::seconds>{30s, 60s, 300s}));
  EXPECT_EQ(recovery[0].second.reset, 86400s);
  EXPECT_TRUE(recovery[0].second.on_non_crash_failures);

  // Installing over the running service stops it (cleanly), rewrites it and starts it again.
  ASSERT_TRUE(platform::InstallService(testService(name, marker, "wait"), seams));
  ASSERT_TRUE(waitFor(name, ServiceState::kRunning));
  EXPECT_EQ(recovery.size(), 2u);

  ASSERT_TRUE(platform::RemoveService(name));
  // Read after RemoveService returned, so this holds only if the removal waited for the service to
  // end its loop.
  EXPECT_EQ(testing::ReadAll(marker), "stopped cleanly");
  EXPECT_EQ(stateWord(platform::QueryService(name)), "not installed");
  EXPECT_TRUE(platform::RemoveService(name)) << "nothing to remove is success";
}

void aStopTheHelperIgnoresEndsTheServiceAfterTheGrace() {
  testing::TempDir tmp;
  const std::string name = "QuorvaneTestIgnore" + std::to_string(platform::CurrentPid());
  platform::ServiceSeams seams{.set_recovery = [](const std::string&, const platform::Recovery&) { return Ok(); }};
  auto installed = platform::InstallService(testService(name, tmp / "marker", "ignore"), seams);
  ASSERT_TRUE(installed) << installed.error().message();
  ASSERT_TRUE(waitFor(name, ServiceState::kRunning));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(platform::RemoveService(name));
  // Leaves room for the one-second grace plus the manager's own work, yet fails if the removal
  // waits for the ignoring loop.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 15s);
  // The loop was cut off, so the line after it that writes the other marker text didn't run.
  EXPECT_EQ(testing::ReadAll(tmp / "marker"), "running");
  EXPECT_EQ(stateWord(platform::QueryService(name)), "not installed");
}

// The program itself as the service: the helper runs under the manager and a stop ends it.
void theProgramRunsTheHelperAsAService() {
  testing::TempDir data;
  ASSERT_TRUE(platform::MakeDirs(data / "bin"));
  // The copy lies in a bin folder below data, and the helper then keeps its log and lock under
  // data; the config has to be there before the service starts.
  const std::string exe = data / ("bin/" + platform::ProgramFileName());
  fs::copy_file(FsPath(testing::ProgramPath()), FsPath(exe));
  testing::WriteAll(data / "config.json", R"({"name":"Ann","backend_url":"http://127.0.0.1:9","helper_token":"t","laptop_id":"lap-svc"})");
  testing::WriteAll(data / "preinstall.json", R"({"created_at":"2026-12-18T12:00:00Z","chats":{},"files":{}})");
  const std::string name = "QuorvaneTestHelper" + std::to_string(platform::CurrentPid());
  platform::ServiceConfig cfg = helperService(exe);
  cfg.name = cfg.display_name = name;
  platform::ServiceSeams seams{.set_recovery = [](const std::string&, const platform::Recovery&) { return Ok(); }};
  auto installed = platform::InstallService(cfg, seams);
  ASSERT_TRUE(installed) << installed.error().message();
  ASSERT_TRUE(waitFor(name, ServiceState::kRunning));
  // The helper has begun its work once its own log appears.
  EXPECT_TRUE(testing::WaitUntil([&] { return platform::Exists(data / "helper/helper.log"); }, 60s));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(platform::RemoveService(name));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 25s);
  EXPECT_EQ(stateWord(platform::QueryService(name)), "not installed");
  EXPECT_FALSE(platform::Exists(data / "helper/helper.lock")) << "a clean stop releases the lock";
}

// One test, so that no two services of these tests start at once: under Wine a process that
// calls the dispatcher while another service starts can take that service's place.
TEST(Service, ThroughTheServiceManager) {
  if (!onWindows()) GTEST_SKIP() << "the Windows service control manager (Linux: the systemd test)";
  {
    // SCOPED_TRACE puts the step's name into a failure message. An ASSERT that fails inside a step
    // ends only that step, and the next ones still run.
    SCOPED_TRACE("outside the service manager");
    runOutsideTheServiceManagerSaysSo();
  }
  {
    SCOPED_TRACE("install, start, query, reinstall, stop and delete");
    installStartQueryStopAndDelete();
  }
  {
    SCOPED_TRACE("a helper that ignores the stop");
    aStopTheHelperIgnoresEndsTheServiceAfterTheGrace();
  }
  {
    SCOPED_TRACE("the program as the service");
    theProgramRunsTheHelperAsAService();
  }
}

TEST(Service, SystemdUnitAndItsCalls) {
  if (onWindows()) GTEST_SKIP() << "systemd is the Linux service manager";
  testing::TempDir tmp;
  const std::string log = tmp / "calls", units = tmp / "units";
  // Writes its arguments as one line per call to the log, and answers active only to is-active.
  testing::WriteAll(tmp / "systemctl",
                    "#!/bin/sh\necho \"$*\" >>'" + log + "'\n[ \"$1\" = is-active ] && echo active\nexit 0\n");
  fs::permissions(FsPath(tmp / "systemctl"), fs::perms::owner_all);
  platform::ServiceSeams seams{.unit_dir = units, .systemd_running = [] { return true; }, .systemctl = tmp / "systemctl"};

  // The space in the path checks the quoting in ExecStart. RestartSec=30 matches the first of the
  // three restart delays of helperService, and StartLimitIntervalSec=0 turns off systemd's limit
  // on repeated starts.
  ASSERT_TRUE(installService("/opt/quo vane/bin/quorvane", seams));
  EXPECT_EQ(testing::ReadAll(units + "/quorvane-helper.service"),
            "[Unit]\n"
            "Description=Quorvane helper\n"
            "After=network-online.target\n"
            "Wants=network-online.target\n"
            "StartLimitIntervalSec=0\n"
            "\n"
            "[Service]\n"
            "Type=simple\n"
            "ExecStart=\"/opt/quo vane/bin/quorvane\" \"helper\"\n"
            "Restart=on-failure\n"
            "RestartSec=30\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  EXPECT_EQ(serviceState(seams), "running ✅");
  ASSERT_TRUE(removeService(seams));
  EXPECT_FALSE(platform::Exists(units + "/quorvane-helper.service"));
  // Answered without systemctl: the log below has a single is-active line, from the query made
  // while the unit existed.
  EXPECT_EQ(serviceState(seams), "not installed");
  EXPECT_EQ(testing::ReadAll(log),
            "daemon-reload\n"
            "enable quorvane-helper.service\n"
            "restart quorvane-helper.service\n"
            "is-active quorvane-helper.service\n"
            "disable --now quorvane-helper.service\n"
            "daemon-reload\n");

  // Without systemd (a container): the unit only, no calls, and it counts as stopped.
  const std::string calls = testing::ReadAll(log);
  seams.systemd_running = [] { return false; };
  ASSERT_TRUE(installService("/opt/q/quorvane", seams));
  EXPECT_EQ(serviceState(seams), "stopped ❌");
  ASSERT_TRUE(removeService(seams));
  EXPECT_EQ(serviceState(seams), "not installed");
  EXPECT_EQ(testing::ReadAll(log), calls);

  // A refusal's output is one message line (it goes into the uninstall's sentence).
  ASSERT_TRUE(installService("/opt/q/quorvane", seams));
  seams.systemd_running = [] { return true; };
  testing::WriteAll(tmp / "systemctl", "#!/bin/sh\necho 'Failed to disable unit.'\necho 'Access denied'\nexit 1\n");
  auto st = removeService(seams);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "systemctl disable --now quorvane-helper.service: exit code 1: Failed to disable unit.; Access denied");
}

TEST(StopHandHelper, RemovesTheDevelopersStartUpEntryOnly) {
  if (!onWindows()) GTEST_SKIP() << "start-up entries are a Windows registry key";
  const std::string reg = platform::SystemProgram("reg.exe");
  const std::string key = "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  auto run = [&](std::vector<std::string> args) {
    auto r = platform::Run({.program = reg, .args = std::move(args), .timeout = 60s});
    return r ? r->exit_code : -1;
  };
  ASSERT_EQ(run({"add", key, "/v", "Quorvane helper (dev)", "/d", "x helper", "/f"}), 0);
  // The second entry shows that only the helper's own value is removed and not the whole key.
  ASSERT_EQ(run({"add", key, "/v", "Other tool", "/d", "y", "/f"}), 0);
  stopHandHelper(*platform::HomeDir());
  EXPECT_NE(run({"query", key, "/v", "Quorvane helper (dev)"}), 0);
  EXPECT_EQ(run({"query", key, "/v", "Other tool"}), 0);
  // These are entries of the account running the test, so the extra one is taken out again.
  EXPECT_EQ(run({"delete", key, "/v", "Other tool", "/f"}), 0);
}

// Has to run as a separate process, because removeBin compares its argument with the folder of the
// running program.
testing::Registrar removeOwnBin("remove-own-bin", [](const std::vector<std::string>& a) {
  removeBin(a.at(0));
  return fs::exists(FsPath(a.at(0))) ? 1 : 0;
});

TEST(RemoveBin, RemovesTheFolderAlsoWhenTheRunningProgramLiesInIt) {
  testing::TempDir tmp;
  const std::string bin = tmp / "bin";
  testing::WriteAll(bin + "/quorvane.exe.old", "x");
  // Here the running program lies elsewhere, so nothing is moved and the folder is simply removed.
  removeBin(bin);
  EXPECT_FALSE(fs::exists(FsPath(bin)));

  const std::string copy = bin + "/" + Utf8(FsPath(testing::SelfPath()).filename());
  fs::create_directories(FsPath(bin));
  fs::copy_file(FsPath(testing::SelfPath()), FsPath(copy));
  // 60 seconds cover removeBin's ten one-second pauses. The child reports through its exit code
  // whether the folder was gone while it still ran.
  auto r = platform::Run({.program = copy, .args = testing::ChildArgs("remove-own-bin", {bin}), .timeout = 60s});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 0) << r->output;
  EXPECT_FALSE(fs::exists(FsPath(bin)));
}

}  // namespace
}  // namespace quorvane::install
