// Usage snapshots (still to come).
#include "helper/usage.h"

namespace quorvane::helper {

void usage(helper&, const std::string&, const std::string&, int64_t, int64_t, double, Time) {}
void claudeUsage(helper&) {}
void claudeCache(helper&) {}
std::string Statusline(const config::Config&, std::string_view) { return ""; }

}  // namespace quorvane::helper
