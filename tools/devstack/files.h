// Files served for download tests under /files/, with faults of their own: slow, stalled,
// cut short, wrong bytes, any status, redirects. Registered through /_control/files.
#pragma once

#include <httplib.h>

#include <cstdint>
#include <functional>

namespace devstack {

// Sleeps up to ms; false when ended early (reset or stop).
using Waiter = std::function<bool(int64_t ms)>;

// GET /files/...: answers and returns true, or returns false for other paths.
bool ServeFile(const httplib::Request& req, httplib::Response& res, const Waiter& wait);
// POST /_control/files, GET /_control/files, DELETE /_control/files: true when handled.
bool ControlFiles(const httplib::Request& req, httplib::Response& res);

}  // namespace devstack
