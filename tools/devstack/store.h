// devstack's persistent record of everything it received, in SQLite.
// Every operation is serialised by one mutex, so an offset check and the
// append that follows it are atomic with respect to other requests.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "util.h"

struct sqlite3;

namespace devstack {

struct BackupId {
  std::string laptop, tool, key;
};

class Store {
 public:
  Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Opens (creating when needed) `dir`/devstack.db. Empty on success, else the error.
  std::string Open(const std::string& dir);

  // Where a backup's stored bytes end: its first chunk's offset plus the bytes stored since
  // (0 when it has none).
  int64_t RawSize(const BackupId& id);
  struct Append {
    bool appended;   // false: offset differed from the stored count (a new backup takes any)
    int64_t stored;  // count after the request
  };
  Append AppendRaw(const BackupId& id, int64_t offset, const std::string& chunk,
                   int64_t final_size);
  // Truncates, or pads with NUL bytes, so that the stored count is `offset` (the first offset
  // kept, or lowered to `offset`).
  void ForceRaw(const BackupId& id, int64_t offset);
  json RawState(const std::string& laptop);  // {"tool/key": count}
  // The stored bytes, from the backup's first offset on.
  std::optional<std::string> RawBytes(const BackupId& id);
  json Backups(const std::string& laptop_filter, const std::string& name_filter);

  // Appends a record of `kind` (heartbeat, event, span, ...).
  void Add(const std::string& kind, const std::string& laptop, const std::string& name,
           const json& body);
  json List(const std::string& kind, const std::string& laptop_filter = "",
            const std::string& name_filter = "");

  // Registration: returns the answer {laptop_id, name, name_slug}.
  json Register(const json& body);
  bool SetLaptopName(const std::string& laptop, const std::string& name);
  json Laptops();

  json Setting(const std::string& key, const json& fallback);
  void SetSetting(const std::string& key, const json& value);

  void Reset();

 private:
  bool exec(const char* sql);
  int64_t rawSizeLocked(const BackupId& id);
  int64_t rawFirstLocked(const BackupId& id);
  bool rawExistsLocked(const BackupId& id);
  std::optional<std::string> rawBytesLocked(const BackupId& id);

  std::mutex mu_;
  sqlite3* db_ = nullptr;
};

}  // namespace devstack
