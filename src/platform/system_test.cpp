#include "platform/system.h"

#include <cstdio>
#include <map>
#include <utility>
#include <vector>

#include "testing/testing.h"

namespace quorvane::platform {
namespace {

// Each date gets its own zone rule, not today's. ctest runs this child once per zone with TZ
// set (see CMakeLists.txt): Wine takes its time zone from TZ at the start of a Linux
// process, not from a Windows parent's environment, so the zone cannot be set from a test.
testing::Registrar zoneRules("local-offsets", [](const std::vector<std::string>& args) {
  const std::map<std::string, std::vector<std::pair<const char*, int>>> table{
      {"Europe/Berlin",
       {{"2020-07-15T12:00:00Z", 7200},
        {"2020-01-15T12:00:00Z", 3600},
        {"2021-03-28T00:59:59Z", 3600},
        {"2021-03-28T01:00:00Z", 7200},
        {"2021-10-31T00:59:59Z", 7200},
        {"2021-10-31T01:00:00Z", 3600}}},
      {"America/New_York", {{"2020-07-15T12:00:00Z", -4 * 3600}, {"2020-12-15T12:00:00Z", -5 * 3600}}},
      {"Australia/Sydney", {{"2020-07-15T12:00:00Z", 10 * 3600}, {"2020-12-15T12:00:00Z", 11 * 3600}}},
      {"UTC", {{"2020-07-15T12:00:00Z", 0}}},
  };
  if (args.size() != 1 || !table.contains(args[0]) || Getenv("TZ") != args[0]) {
    std::fprintf(stderr, "usage: --child=local-offsets <zone>, with TZ set to the zone\n");
    return 2;
  }
  int failed = 0;
  for (const auto& [time, want] : table.at(args[0])) {
    int got = LocalOffset(*timefmt::ParseRFC3339(time));
    if (got != want) {
      std::fprintf(stderr, "%s at %s: offset %d, want %d\n", args[0].c_str(), time, got, want);
      failed = 1;
    }
  }
  return failed;
});

}  // namespace
}  // namespace quorvane::platform
