/*
 * Keeps uploaded backup bytes, received records, laptop registrations and settings in one SQLite
 * database. A backup is one raw_meta row, which makes it exist, plus raw_chunks rows whose bytes
 * follow on from each other; sizes and contents are computed from the chunks on demand. Open has
 * to succeed before the data methods are called. Those methods take mu_ themselves, while the
 * helpers ending in Locked expect it to be held already, because a std::mutex cannot be locked
 * twice by one thread. Structured values are stored as JSON text and parsed again on the way out.
 */
#include "store.h"

#include <sqlite3.h>

#include <algorithm>
#include <random>
#include <vector>

namespace devstack {
namespace {

// One prepared statement; binds by position, steps, finalises on scope exit.
class Stmt {
 public:
  // If the SQL does not prepare, st_ stays null; row() then reports no row and run() does nothing.
  Stmt(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &st_, nullptr); }
  ~Stmt() { sqlite3_finalize(st_); }
  // A copy would finalise the same statement twice.
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // Parameter positions start at 1, column positions at 0. SQLITE_TRANSIENT makes SQLite copy the
  // bytes, so a temporary such as NowRfc3339() may be passed.
  Stmt& text(int i, const std::string& s) {
    sqlite3_bind_text(st_, i, s.data(), int(s.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // An empty string binds as a zero-length blob, not NULL, so length(data) is 0 and off +
  // length(data) still yields the offset.
  Stmt& blob(int i, const std::string& s) {
    sqlite3_bind_blob64(st_, i, s.data(), s.size(), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& num(int i, int64_t v) {
    sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  bool row() { return st_ && sqlite3_step(st_) == SQLITE_ROW; }
  void run() {
    if (st_) sqlite3_step(st_);
  }
  int64_t col64(int i) { return sqlite3_column_int64(st_, i); }
  // Reads through the blob call with an explicit byte count, so it serves text and chunks with
  // embedded NULs alike. NULL and zero-length values both come back as an empty string; an integer
  // comes back as its decimal text.
  std::string colText(int i) {
    auto* p = static_cast<const char*>(sqlite3_column_blob(st_, i));
    return p ? std::string(p, size_t(sqlite3_column_bytes(st_, i))) : std::string();
  }

 private:
  sqlite3_stmt* st_ = nullptr;
};

// IF NOT EXISTS lets this run on each Open without touching existing data. The key of raw_chunks
// includes off, so a backup has at most one chunk per start offset.
const char* kSchema = R"(
PRAGMA journal_mode=WAL;
PRAGMA synchronous=NORMAL;
CREATE TABLE IF NOT EXISTS raw_chunks(laptop TEXT, tool TEXT, key TEXT, off INTEGER, data BLOB,
  PRIMARY KEY(laptop, tool, key, off));
CREATE TABLE IF NOT EXISTS raw_meta(laptop TEXT, tool TEXT, key TEXT, final_size INTEGER,
  updated_at TEXT, PRIMARY KEY(laptop, tool, key));
CREATE TABLE IF NOT EXISTS records(id INTEGER PRIMARY KEY AUTOINCREMENT, kind TEXT,
  received_at TEXT, laptop TEXT, name TEXT, body TEXT);
CREATE INDEX IF NOT EXISTS records_kind ON records(kind, id);
CREATE TABLE IF NOT EXISTS laptops(laptop_id TEXT PRIMARY KEY, name TEXT, name_slug TEXT,
  body TEXT, registered_at TEXT, updated_at TEXT);
CREATE TABLE IF NOT EXISTS settings(k TEXT PRIMARY KEY, v TEXT);
)";

// Builds a random id in UUID version 4 form: the literal 4 is the version, and 0x8000 over 14
// random bits sets the variant, so 0xffff becomes 0xbfff. The text takes 36 characters plus the
// terminator, which fits buf.
std::string newLaptopId() {
  std::random_device rd;
  std::mt19937_64 gen((uint64_t(rd()) << 32) ^ rd());
  uint64_t a = gen(), b = gen();
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-%04x-%012llx", uint32_t(a >> 32),
                uint32_t(a >> 16) & 0xffff, uint32_t(a) & 0xfff,
                0x8000 | (uint32_t(b >> 48) & 0x3fff),
                static_cast<unsigned long long>(b & 0xffffffffffffULL));
  return buf;
}

// Parsing with exceptions turned off yields a discarded value for bad text, which is swapped for
// the fallback.
json parseOr(const std::string& text, json fallback) {
  json j = json::parse(text, nullptr, false);
  return j.is_discarded() ? fallback : j;
}

}  // namespace

Store::~Store() {
  if (db_) sqlite3_close(db_);
}

bool Store::exec(const char* sql) {
  return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

std::string Store::Open(const std::string& dir) {
  std::string path = dir + "/devstack.db";
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK)
    return path + ": " + (db_ ? sqlite3_errmsg(db_) : "cannot open");
  // Wait up to 5 seconds for a lock held by another connection before a statement fails as busy.
  sqlite3_busy_timeout(db_, 5000);
  if (!exec(kSchema)) return path + ": " + sqlite3_errmsg(db_);
  return "";
}

// A backup holds the file from its first chunk's offset on; the count is where its bytes end
// (an empty first chunk is kept as an empty row, so that its offset counts).
int64_t Store::rawSizeLocked(const BackupId& id) {
  // A chunk of 50 bytes at offset 100 gives 150. MAX over no rows is NULL, which COALESCE turns
  // into 0.
  Stmt s(db_,
         "SELECT COALESCE(MAX(off + length(data)),0) FROM raw_chunks WHERE laptop=? AND tool=? AND "
         "key=?");
  s.text(1, id.laptop).text(2, id.tool).text(3, id.key);
  return s.row() ? s.col64(0) : 0;
}

int64_t Store::rawFirstLocked(const BackupId& id) {
  Stmt s(db_, "SELECT COALESCE(MIN(off),0) FROM raw_chunks WHERE laptop=? AND tool=? AND key=?");
  s.text(1, id.laptop).text(2, id.tool).text(3, id.key);
  return s.row() ? s.col64(0) : 0;
}

// Goes by raw_meta, not by chunks: a backup forced to 0 has no chunk rows but still exists, so its
// next append must name offset 0.
bool Store::rawExistsLocked(const BackupId& id) {
  Stmt m(db_, "SELECT 1 FROM raw_meta WHERE laptop=? AND tool=? AND key=?");
  m.text(1, id.laptop).text(2, id.tool).text(3, id.key);
  return m.row();
}

int64_t Store::RawSize(const BackupId& id) {
  std::lock_guard lk(mu_);
  return rawSizeLocked(id);
}

Store::Append Store::AppendRaw(const BackupId& id, int64_t offset, const std::string& chunk,
                               int64_t final_size) {
  std::lock_guard lk(mu_);
  // The check and the write share one lock, so two uploads naming the same offset cannot both
  // pass. After a first chunk of 50 bytes at 100, only offset 150 is accepted; any other gets
  // {false, 150} and stores nothing.
  const bool first = !rawExistsLocked(id);
  int64_t stored = rawSizeLocked(id);
  // Like the real backend: a new backup starts at whatever offset its first chunk names.
  if (!first && offset != stored) return {false, stored};
  exec("BEGIN");
  // A later empty chunk adds no row but still updates final_size and updated_at below.
  if (!chunk.empty() || first) {
    // REPLACE matters after an empty first chunk: the next one has the same offset and takes over
    // that placeholder row instead of clashing with its key.
    Stmt s(db_, "INSERT OR REPLACE INTO raw_chunks(laptop,tool,key,off,data) VALUES(?,?,?,?,?)");
    s.text(1, id.laptop).text(2, id.tool).text(3, id.key).num(4, offset).blob(5, chunk).run();
  }
  Stmt m(db_,
         "INSERT INTO raw_meta(laptop,tool,key,final_size,updated_at) VALUES(?,?,?,?,?) "
         "ON CONFLICT(laptop,tool,key) DO UPDATE SET final_size=excluded.final_size, "
         "updated_at=excluded.updated_at");
  m.text(1, id.laptop)
      .text(2, id.tool)
      .text(3, id.key)
      .num(4, final_size)
      .text(5, NowRfc3339())
      .run();
  exec("COMMIT");
  return {true, offset + int64_t(chunk.size())};
}

void Store::ForceRaw(const BackupId& id, int64_t offset) {
  std::lock_guard lk(mu_);
  // All chunks are merged into one string and written back as a single row; an unknown backup
  // starts as empty at offset 0.
  std::string bytes = rawBytesLocked(id).value_or("");
  // The bytes keep their first offset; a count at or below it leaves an empty backup there.
  int64_t first = std::min(rawFirstLocked(id), offset);
  // With 50 bytes stored from 100: offset 120 keeps 20 bytes, 180 pads with 30 NULs, and 60 moves
  // the start to 60 and keeps none.
  bytes.resize(size_t(offset - first), '\0');
  exec("BEGIN");
  Stmt d(db_, "DELETE FROM raw_chunks WHERE laptop=? AND tool=? AND key=?");
  d.text(1, id.laptop).text(2, id.tool).text(3, id.key).run();
  // The empty row is needed when first is above 0, since it alone carries the offset. At 0 no row
  // is needed, as a missing one already counts as 0.
  if (!bytes.empty() || first > 0) {
    Stmt s(db_, "INSERT INTO raw_chunks(laptop,tool,key,off,data) VALUES(?,?,?,?,?)");
    s.text(1, id.laptop).text(2, id.tool).text(3, id.key).num(4, first).blob(5, bytes).run();
  }
  // A backup created here has no final size; an existing one keeps the value it had.
  Stmt m(db_,
         "INSERT INTO raw_meta(laptop,tool,key,final_size,updated_at) VALUES(?,?,?,NULL,?) "
         "ON CONFLICT(laptop,tool,key) DO UPDATE SET updated_at=excluded.updated_at");
  m.text(1, id.laptop).text(2, id.tool).text(3, id.key).text(4, NowRfc3339()).run();
  exec("COMMIT");
}

json Store::RawState(const std::string& laptop) {
  std::lock_guard lk(mu_);
  json files = json::object();
  // Starts from raw_meta so that a backup without chunks is listed too, with count 0.
  Stmt s(
      db_,
      "SELECT m.tool, m.key, COALESCE((SELECT MAX(c.off + length(c.data)) FROM raw_chunks c WHERE "
      "c.laptop=m.laptop AND c.tool=m.tool AND c.key=m.key),0) FROM raw_meta m WHERE m.laptop=?");
  s.text(1, laptop);
  while (s.row()) files[s.colText(0) + "/" + s.colText(1)] = s.col64(2);
  return files;
}

std::optional<std::string> Store::rawBytesLocked(const BackupId& id) {
  Stmt s(db_, "SELECT data FROM raw_chunks WHERE laptop=? AND tool=? AND key=? ORDER BY off");
  s.text(1, id.laptop).text(2, id.tool).text(3, id.key);
  std::string out;
  bool any = false;
  while (s.row()) {
    out += s.colText(0);
    any = true;
  }
  // No chunks can mean an empty backup or an unknown one; raw_meta decides between "" and nullopt.
  if (!any) {
    Stmt m(db_, "SELECT 1 FROM raw_meta WHERE laptop=? AND tool=? AND key=?");
    m.text(1, id.laptop).text(2, id.tool).text(3, id.key);
    if (!m.row()) return std::nullopt;
  }
  return out;
}

std::optional<std::string> Store::RawBytes(const BackupId& id) {
  std::lock_guard lk(mu_);
  return rawBytesLocked(id);
}

json Store::Backups(const std::string& laptop_filter, const std::string& name_filter) {
  // The matching backups are collected first and the lock released, because RawBytes below locks
  // mu_ itself.
  std::vector<std::pair<BackupId, json>> metas;
  {
    std::lock_guard lk(mu_);
    Stmt s(db_,
           "SELECT laptop, tool, key, final_size, updated_at FROM raw_meta ORDER BY laptop, tool, "
           "key");
    while (s.row()) {
      BackupId id{s.colText(0), s.colText(1), s.colText(2)};
      if (!laptop_filter.empty() && id.laptop != laptop_filter) continue;
      if (!name_filter.empty() && id.tool + "/" + id.key != name_filter) continue;
      // Read as text to tell NULL from 0: NULL gives an empty string and is reported as null,
      // where col64 would return 0.
      std::string fs = s.colText(3);
      metas.push_back({id,
                       {{"final_size", fs.empty() ? json(nullptr) : json(std::stoll(fs))},
                        {"updated_at", s.colText(4)}}});
    }
  }
  json out = json::array();
  for (auto& [id, meta] : metas) {
    std::string bytes = RawBytes(id).value_or("");
    int64_t first = 0;
    {
      std::lock_guard lk(mu_);
      first = rawFirstLocked(id);
    }
    // size is the end offset, as in RawSize, not the number of bytes returned: 50 bytes from 100
    // give 150. base64 can carry any content; text is null unless the bytes are valid UTF-8.
    json b = {{"laptop_id", id.laptop},
              {"tool", id.tool},
              {"key", id.key},
              {"name", id.tool + "/" + id.key},
              {"first_offset", first},
              {"size", first + int64_t(bytes.size())},
              {"final_size", meta["final_size"]},
              {"updated_at", meta["updated_at"]},
              {"base64", Base64Encode(bytes)},
              {"text", IsUtf8(bytes) ? json(bytes) : json(nullptr)}};
    out.push_back(std::move(b));
  }
  return out;
}

void Store::Add(const std::string& kind, const std::string& laptop, const std::string& name,
                const json& body) {
  std::lock_guard lk(mu_);
  Stmt s(db_, "INSERT INTO records(kind, received_at, laptop, name, body) VALUES(?,?,?,?,?)");
  s.text(1, kind).text(2, NowRfc3339()).text(3, laptop).text(4, name).text(5, Dump(body)).run();
}

json Store::List(const std::string& kind, const std::string& laptop_filter,
                 const std::string& name_filter) {
  std::lock_guard lk(mu_);
  json out = json::array();
  // Ordering by the autoincrement id returns records in the order they were added. An empty filter
  // matches everything, others must match exactly.
  Stmt s(db_, "SELECT id, received_at, laptop, name, body FROM records WHERE kind=? ORDER BY id");
  s.text(1, kind);
  while (s.row()) {
    if (!laptop_filter.empty() && s.colText(2) != laptop_filter) continue;
    if (!name_filter.empty() && s.colText(3) != name_filter) continue;
    out.push_back({{"seq", s.col64(0)},
                   {"received_at", s.colText(1)},
                   {"body", parseOr(s.colText(4), nullptr)}});
  }
  return out;
}

json Store::Register(const json& body) {
  std::lock_guard lk(mu_);
  // body must be a JSON object: value() throws on any other type, and also when a field is present
  // with an unsuitable type.
  std::string id = body.value("laptop_id", "");
  std::string name = body.value("name", "");
  bool refresh = body.value("refresh", false);
  if (id.empty()) id = newLaptopId();
  Stmt q(db_, "SELECT name FROM laptops WHERE laptop_id=?");
  q.text(1, id);
  bool known = q.row();
  // A refresh keeps the name the backend holds; an explicit registration sets it.
  if (known && refresh) name = q.colText(0);
  std::string slug = Slugify(name);
  std::string now = NowRfc3339();
  // registered_at is left out of the update, so it keeps the time of the first registration while
  // the rest is replaced.
  Stmt s(db_,
         "INSERT INTO laptops(laptop_id,name,name_slug,body,registered_at,updated_at) "
         "VALUES(?,?,?,?,?,?) ON CONFLICT(laptop_id) DO UPDATE SET name=excluded.name, "
         "name_slug=excluded.name_slug, body=excluded.body, updated_at=excluded.updated_at");
  s.text(1, id).text(2, name).text(3, slug).text(4, Dump(body)).text(5, now).text(6, now).run();
  return {{"laptop_id", id}, {"name", name}, {"name_slug", slug}};
}

// Changes the name without touching the stored registration body. A later Register with refresh
// set keeps this name.
bool Store::SetLaptopName(const std::string& laptop, const std::string& name) {
  std::lock_guard lk(mu_);
  Stmt s(db_, "UPDATE laptops SET name=?, name_slug=?, updated_at=? WHERE laptop_id=?");
  s.text(1, name).text(2, Slugify(name)).text(3, NowRfc3339()).text(4, laptop).run();
  // Read under the lock, before another statement can change the count. It is 0 for an unknown
  // laptop, which is not created.
  return sqlite3_changes(db_) > 0;
}

json Store::Laptops() {
  std::lock_guard lk(mu_);
  json out = json::array();
  Stmt s(db_,
         "SELECT laptop_id, name, name_slug, body, registered_at, updated_at FROM laptops "
         "ORDER BY registered_at, laptop_id");
  while (s.row())
    out.push_back({{"laptop_id", s.colText(0)},
                   {"name", s.colText(1)},
                   {"name_slug", s.colText(2)},
                   {"registration", parseOr(s.colText(3), nullptr)},
                   {"registered_at", s.colText(4)},
                   {"updated_at", s.colText(5)}});
  return out;
}

json Store::Setting(const std::string& key, const json& fallback) {
  std::lock_guard lk(mu_);
  Stmt s(db_, "SELECT v FROM settings WHERE k=?");
  s.text(1, key);
  // The fallback covers both a missing key and text that does not parse; a stored JSON null is
  // returned as null.
  return s.row() ? parseOr(s.colText(0), fallback) : fallback;
}

void Store::SetSetting(const std::string& key, const json& value) {
  std::lock_guard lk(mu_);
  Stmt s(db_, "INSERT INTO settings(k,v) VALUES(?,?) ON CONFLICT(k) DO UPDATE SET v=excluded.v");
  s.text(1, key).text(2, Dump(value)).run();
}

// Empties the tables in one transaction and keeps the schema and connection. Record ids continue
// from where they were, because AUTOINCREMENT remembers the highest one used even after its rows
// are deleted.
void Store::Reset() {
  std::lock_guard lk(mu_);
  exec(
      "BEGIN; DELETE FROM raw_chunks; DELETE FROM raw_meta; DELETE FROM records; "
      "DELETE FROM laptops; DELETE FROM settings; COMMIT;");
}

}  // namespace devstack
