// A fleet of helpers against one backend, decided by the helper's own scheduling functions
// (helper/schedule.h) on a fake clock: no threads, no sockets. It prints the backend's
// requests per minute before, during and after a 30-minute outage, while a new version rolls
// out, and after the whole fleet woke in the same minute, once with the helper's timers and
// once with the fixed steps they replaced, and checks the targets:
//   the peak after the outage (and after the wake) at most 2x the steady rate;
//   95% of the fleet updated within the check period plus the spread;
//   no minute with more than 5% of the fleet downloading.
//
// Run: build/native/bench/fleet_sim [helpers] [seed]
//
// Each helper runs a round every 30 seconds from its boot (boots spread over an hour, as a
// morning's are), and per round, in the loop's order: the update check (latest.json and its
// signature), the policy, the backend's offsets when it has none, one upload per chat that
// changed (two chats, each changing in 10% of rounds), the heartbeat. A new program restarts
// the helper a minute later with every job due, as the service's restart does. The hourly
// work asks the backend nothing on a round like this and is left out.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "helper/helper.h"
#include "helper/schedule.h"

namespace {

using namespace std::chrono_literals;
using quorvane::helper::Time;
namespace h = quorvane::helper;
using std::chrono::nanoseconds;

constexpr int kChats = 2;
constexpr double kChange = 0.10;

// The scenario, in minutes from the start of the steady hour.
constexpr int kFirst = -120, kEnd = 330;
constexpr int kOutageFrom = 60, kOutageTo = 90;
constexpr int kPublish = 180;
constexpr int kSleepFrom = 260, kSleepTo = 290;

enum Kind { kState, kUpload, kBeat, kPolicy, kManifest, kDownload, kKinds };
const char* const kKindNames[kKinds] = {"state", "upload", "beat", "policy", "manifest", "download"};

struct Rng {
  uint64_t s;
  uint64_t operator()() {
    uint64_t z = (s += 0x9e3779b97f4a7c15ull);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }
  bool chance(double p) { return h::unitOf((*this)()) < p; }
};

struct Laptop {
  std::string id;
  std::chrono::seconds phase{};
  Time boot{};
  Time runFrom{};  // no round before this (a restart under way)
  // One run's state, as the helper record holds it.
  Time lastUpdate{}, lastPolicy{}, lastBeat{}, ended{};
  h::timers sched;
  bool sent = false, down = false;
  int changed = 0;  // chats changed since their last upload (a bit each)
  bool updated = false;
  void restart(Time at) {
    runFrom = at;
    lastUpdate = lastPolicy = lastBeat = ended = Time{};
    auto phase0 = sched.phase;
    sched = h::timers{};
    sched.phase = phase0;
    sent = down = false;
  }
};

struct Mode {
  const char* name;
  bool jitter;
};

struct Result {
  std::vector<std::array<int64_t, kKinds>> perMinute;
  int64_t total(int minute) const {
    int64_t n = 0;
    for (int64_t k : perMinute[size_t(minute - kFirst)]) n += k;
    return n;
  }
  int64_t of(int minute, Kind k) const { return perMinute[size_t(minute - kFirst)][k]; }
  double updatedBy95 = -1;  // minutes after the publication
  int64_t updated = 0;
};

Time at(int minute) { return *quorvane::timefmt::ParseRFC3339("2026-03-02T08:00:00Z") + std::chrono::minutes(minute); }

Result simulate(const Mode& mode, int n, uint64_t seed) {
  Rng rng{seed};
  const Time t0 = at(kFirst);
  std::vector<Laptop> fleet(static_cast<size_t>(n));
  // Laptops by their round's second in the half minute.
  std::array<std::vector<Laptop*>, 30> bySecond;
  for (int i = 0; i < n; ++i) {
    Laptop& l = fleet[size_t(i)];
    l.id = "laptop-" + std::to_string(seed) + "-" + std::to_string(i);
    l.phase = h::phaseOf(l.id);
    l.boot = t0 + std::chrono::seconds(rng() % 3600);
    l.runFrom = l.boot;
    l.sched.phase = l.phase;
    bySecond[size_t(std::chrono::duration_cast<std::chrono::seconds>(l.boot - t0).count() % 30)].push_back(&l);
  }
  Result r;
  r.perMinute.assign(size_t(kEnd - kFirst), {});
  const std::string release = "2.0.0";
  auto due = [&](Time last, Time now, nanoseconds period, const Laptop& l) {
    if (mode.jitter) return h::isDue(last, now, period, l.phase, l.sched.woke);
    return last == Time{} || now - last >= period;
  };

  for (int64_t sec = 0; sec < int64_t(kEnd - kFirst) * 60; ++sec) {
    const Time now = t0 + std::chrono::seconds(sec);
    const int minute = kFirst + int(sec / 60);
    const bool outage = minute >= kOutageFrom && minute < kOutageTo;
    const bool asleep = minute >= kSleepFrom && minute < kSleepTo;
    const bool published = minute >= kPublish;
    auto& count = r.perMinute[size_t(sec / 60)];
    for (Laptop* lp : bySecond[size_t(sec % 30)]) {
      Laptop& l = *lp;
      if (now < l.runFrom || asleep) continue;
      // The loop: a wake, then the update check before the round.
      if (mode.jitter && h::sleptBetween(l.ended, now, h::kRoundPause)) l.sched.woke = now;
      bool updateDue = due(l.lastUpdate, now, h::kUpdatePeriod, l) ||
                       (mode.jitter && l.sched.rolloutAt != Time{} && now >= l.sched.rolloutAt &&
                        l.lastUpdate < l.sched.rolloutAt);
      if (updateDue) {
        l.lastUpdate = now;
        ++count[kManifest];
        if (!outage) ++count[kManifest];  // the signature
        if (!outage && published && !l.updated) {
          if (l.sched.rolloutOf != release) {
            l.sched.rolloutOf = release;
            l.sched.rolloutAt = now + (mode.jitter ? h::rolloutDelay(l.id, release, h::kUpdateSpread) : 0ns);
          }
          if (now >= l.sched.rolloutAt) {
            ++count[kDownload];
            l.updated = true;
            ++r.updated;
            if (r.updated * 100 >= int64_t(n) * 95 && r.updatedBy95 < 0)
              r.updatedBy95 = double(std::chrono::duration_cast<std::chrono::seconds>(now - at(kPublish)).count()) / 60;
            l.restart(now + 60s);
            continue;
          }
        }
      }
      // The round.
      if (due(l.lastPolicy, now, h::kPolicyPeriod, l)) {
        l.lastPolicy = now;
        ++count[kPolicy];
      }
      l.down = false;
      if (!l.sent) {
        if (mode.jitter && l.sched.backend.waits(now, h::kBackendRetryCap)) {
          l.down = true;
        } else {
          ++count[kState];
          if (outage) {
            l.down = true;
            l.sched.backend.failed(now, h::kBackendRetryBase, h::kBackendRetryCap, rng());
          } else {
            l.sent = true;
            l.sched.backend.succeeded();
          }
        }
      }
      for (int c = 0; c < kChats; ++c)
        if (rng.chance(kChange)) l.changed |= 1 << c;
      if (!l.down) {
        for (int c = 0; c < kChats && !l.down; ++c) {
          if (!(l.changed & (1 << c))) continue;
          ++count[kUpload];
          if (outage) {
            l.down = true;
            l.sent = false;
          } else {
            l.changed &= ~(1 << c);
          }
        }
      }
      if (!l.down && due(l.lastBeat, now, h::kBeatPeriod, l)) {
        l.lastBeat = now;
        ++count[kBeat];
      }
      l.ended = now;
    }
  }
  return r;
}

double mean(const Result& r, int from, int to) {
  int64_t n = 0;
  for (int m = from; m < to; ++m) n += r.total(m);
  return double(n) / (to - from);
}

int64_t peak(const Result& r, int from, int to) {
  int64_t p = 0;
  for (int m = from; m < to; ++m) p = std::max(p, r.total(m));
  return p;
}

int64_t worstDownloads(const Result& r) {
  int64_t p = 0;
  for (int m = kPublish; m < kEnd; ++m) p = std::max(p, r.of(m, kDownload));
  return p;
}

void table(const Result& r, int from, int to, const char* what) {
  std::printf("\n%s\n%7s %7s", what, "minute", "total");
  for (const char* k : kKindNames) std::printf(" %8s", k);
  std::printf("\n");
  for (int m = from; m < to; ++m) {
    std::printf("%7d %7lld", m, static_cast<long long>(r.total(m)));
    for (int k = 0; k < kKinds; ++k) std::printf(" %8lld", static_cast<long long>(r.of(m, Kind(k))));
    std::printf("\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
  uint64_t seed = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1;
  const Mode modes[] = {{"fixed steps", false}, {"the helper's timers", true}};
  Result results[2];
  for (int i = 0; i < 2; ++i) results[i] = simulate(modes[i], n, seed);

  const Result& j = results[1];
  std::printf("fleet_sim: %d helpers, seed %llu; minutes from the steady hour's start; backend requests\n", n,
              static_cast<unsigned long long>(seed));
  std::printf("outage: minutes %d-%d; version published at minute %d; all asleep minutes %d-%d\n", kOutageFrom,
              kOutageTo, kPublish, kSleepFrom, kSleepTo);
  table(j, kOutageFrom - 5, kOutageTo + 30, "the helper's timers: before, during and after the outage");
  table(j, kPublish - 2, kPublish + 40, "the helper's timers: the roll-out");
  table(j, kSleepTo - 2, kSleepTo + 15, "the helper's timers: the fleet wakes in one minute");

  std::printf("\n%-40s %16s %22s %s\n", "", modes[0].name, modes[1].name, "target");
  auto row = [&](const char* what, auto f, const char* target) {
    std::printf("%-40s %16s %22s %s\n", what, f(results[0]).c_str(), f(results[1]).c_str(), target);
  };
  auto fmt = [](const char* f, auto... v) {
    char b[64];
    std::snprintf(b, sizeof b, f, v...);
    return std::string(b);
  };
  auto steady = [](const Result& r) { return mean(r, 0, kOutageFrom); };
  row("steady rate (requests/minute)", [&](const Result& r) { return fmt("%.0f", steady(r)); }, "");
  row("during the outage (requests/minute)",
      [&](const Result& r) { return fmt("%.0f", mean(r, kOutageFrom, kOutageTo)); }, "");
  row("peak minute after the outage",
      [&](const Result& r) {
        int64_t p = peak(r, kOutageTo, kOutageTo + 60);
        return fmt("%lld (%.2fx)", static_cast<long long>(p), double(p) / steady(r));
      },
      "<= 2x steady");
  row("peak minute after the wake",
      [&](const Result& r) {
        int64_t p = peak(r, kSleepTo, kEnd);
        return fmt("%lld (%.2fx)", static_cast<long long>(p), double(p) / steady(r));
      },
      "<= 2x steady");
  const double within = double(h::kUpdatePeriod.count() + h::kUpdateSpread.count());
  row("update: 95% of the fleet after (min)",
      [&](const Result& r) { return r.updatedBy95 < 0 ? std::string("never") : fmt("%.1f", r.updatedBy95); },
      fmt("<= %.0f (check period + spread)", within).c_str());
  row("update: worst minute downloading",
      [&](const Result& r) {
        int64_t w = worstDownloads(r);
        return fmt("%lld (%.1f%%)", static_cast<long long>(w), 100.0 * double(w) / n);
      },
      "<= 5% of the fleet");

  bool ok = peak(j, kOutageTo, kOutageTo + 60) <= 2 * steady(j) && peak(j, kSleepTo, kEnd) <= 2 * steady(j) &&
            j.updatedBy95 >= 0 && j.updatedBy95 <= within && worstDownloads(j) * 100 <= int64_t(n) * 5;
  std::printf("\ntargets %s\n", ok ? "met" : "NOT met");
  return ok ? 0 : 1;
}
