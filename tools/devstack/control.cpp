// The /_control/ interface: scripted faults, policy, forced offsets, read-back
// of everything received, reset.
#include <algorithm>

#include "files.h"
#include "server.h"

namespace devstack {
namespace {

void reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(Dump(body), "application/json");
}

// Returns void, so a handler can refuse and leave in one statement: return fail(...).
void fail(httplib::Response& res, int status, const std::string& msg) {
  reply(res, status, {{"error", msg}});
}

// A negative cut_at means the answer is not cut, and it is listed as null so a reader can't take
// it for a byte count.
json faultJson(const Fault& f) {
  return {{"id", f.id},           {"path_prefix", f.path_prefix},
          {"method", f.method},   {"count", f.count},
          {"hits", f.hits},       {"delay_ms", f.delay_ms},
          {"drop", f.drop},       {"hang", f.hang},
          {"hang_ms", f.hang_ms}, {"status", f.status},
          {"body", f.body},       {"cut_at", f.cut_at < 0 ? json(nullptr) : json(f.cut_at)},
          {"lose_answer", f.lose_answer}, {"conflict", f.conflict},
          {"chance", f.chance}};
}

// Reads a fault from its JSON form; empty on success, else what is wrong.
std::string parseFault(const json& j, Fault& f) {
  // f is filled in as the checks go, so after an error it may be half written and the caller must
  // discard it. The contains() tests come before each j[...] because j is const, and indexing a
  // const object with an absent key is undefined.
  if (!j.is_object()) return "fault must be a JSON object";
  if (!j.contains("path_prefix") || !j["path_prefix"].is_string() ||
      !j["path_prefix"].get<std::string>().starts_with("/"))
    return "path_prefix must be text beginning with /";
  f.path_prefix = j["path_prefix"];
  // An absent key passes and leaves the default in out. The value is written before the range
  // test, which does no harm because a false result makes parseFault refuse the whole fault. 3.0
  // is refused, since JSON stores it as a float.
  auto integer = [&](const char* k, int64_t& out, int64_t lo, int64_t hi) -> bool {
    if (!j.contains(k)) return true;
    if (!j[k].is_number_integer()) return false;
    out = j[k].get<int64_t>();
    return out >= lo && out <= hi;
  };
  auto flag = [&](const char* k, bool& out) -> bool {
    if (!j.contains(k)) return true;
    if (!j[k].is_boolean()) return false;
    out = j[k];
    return true;
  };
  // Held as int64_t because integer() writes that type, then narrowed into f.status once it is
  // known to fit. It stays 0 when the key is absent, which the last check reads as "no status"; an
  // explicit 0 is out of range.
  int64_t status = 0;
  if (j.contains("method")) {
    if (!j["method"].is_string()) return "method must be text";
    f.method = j["method"];
    // Upper-cased so that "put" and "PUT" script the same fault. The lambda takes unsigned char
    // because toupper is undefined for negative values.
    std::transform(f.method.begin(), f.method.end(), f.method.begin(),
                   [](unsigned char c) { return std::toupper(c); });
  }
  // The range -1 to 1000000000 includes 0, so 0 needs its own test.
  if (!integer("count", f.count, -1, 1000000000) || f.count == 0)
    return "count must be a positive integer, or -1 for every request";
  if (!integer("delay_ms", f.delay_ms, 0, 600000)) return "delay_ms must be 0 to 600000";
  if (!integer("hang_ms", f.hang_ms, 0, 600000)) return "hang_ms must be 0 to 600000";
  if (!integer("status", status, 100, 599)) return "status must be 100 to 599";
  if (!flag("drop", f.drop) || !flag("hang", f.hang) || !flag("lose_answer", f.lose_answer) ||
      !flag("conflict", f.conflict))
    return "drop, hang, lose_answer and conflict must be true or false";
  if (j.contains("chance")) {
    if (!j["chance"].is_number() || j["chance"].get<double>() <= 0 || j["chance"].get<double>() > 1)
      return "chance must be a number above 0 and at most 1";
    f.chance = j["chance"].get<double>();
  }
  // The cast matters: shifting a plain int by 40 bits would be undefined.
  if (!integer("cut_at", f.cut_at, 0, int64_t(1) << 40)) return "cut_at must be a byte count";
  f.status = int(status);
  if (j.contains("body")) f.body = j["body"];
  // body, cut_at, hang_ms, count and chance only shape some other effect.
  // {"path_prefix":"/v1/policy","cut_at":4} is refused, while the same fault with "status":200 is
  // taken.
  if (!f.drop && !f.hang && f.status == 0 && f.delay_ms == 0 && !f.lose_answer && !f.conflict)
    return "a fault needs status, drop, hang, lose_answer, conflict or delay_ms";
  return "";
}

// Records whose body devstack built itself are listed flat; records that are
// a client's request body are listed under "body", exactly as received.
json flat(json items) {
  // items is the function's own copy, so it is rewritten in place. A record whose body is not an
  // object comes out with just seq and received_at.
  for (auto& it : items) {
    json body = it["body"].is_object() ? it["body"] : json::object();
    // Set after the body is copied, so the record's own seq and received_at win over members of
    // the same name in the body.
    body["seq"] = it["seq"];
    body["received_at"] = it["received_at"];
    it = std::move(body);
  }
  return items;
}

}  // namespace

// A chain of path and method tests. A branch with something to report answers and returns; one
// that merely succeeds falls out of the chain to the {"ok": true} at the end. ControlFiles goes
// first, and a true result from it ends the handling here.
void Devstack::handleControl(const httplib::Request& req, httplib::Response& res) {
  if (ControlFiles(req, res)) return;
  const std::string& p = req.path;
  const std::string& m = req.method;
  std::string laptop = req.get_param_value("laptop_id"), name = req.get_param_value("name");
  // Parses without exceptions, so bad JSON gives a discarded value. When this returns false the
  // 400 is already in res, and the caller must return without answering again.
  auto body = [&](json& out) {
    out = json::parse(req.body, nullptr, false);
    if (out.is_discarded()) {
      fail(res, 400, "body is not JSON");
      return false;
    }
    return true;
  };
  // Splits at the first slash, as keys may hold more: "claude/projects/p/s.jsonl" gives tool
  // "claude" and key "projects/p/s.jsonl". With no slash the key is empty; the npos test is needed
  // because npos + 1 is 0, which would make the whole name the key as well.
  auto backupOf = [](const std::string& laptop_id, const std::string& backup) {
    size_t slash = backup.find('/');
    return BackupId{laptop_id, backup.substr(0, slash),
                    slash == std::string::npos ? "" : backup.substr(slash + 1)};
  };
  json j;
  if (p == "/_control/health" && m == "GET") {
    return reply(res, 200, {{"ok", true}, {"port", port_}});
  } else if (p == "/_control/reset" && m == "POST") {
    {
      // The inner block releases mu_ before the waiters are woken and the store is emptied.
      // next_fault_ is left alone, so an id handed out before a reset is not given to a later
      // fault.
      std::lock_guard lk(mu_);
      faults_.clear();
      ++generation_;  // ends hangs and delays in progress
    }
    wake_.notify_all();
    store_.Reset();
  } else if (p == "/_control/fault" && m == "POST") {
    if (!body(j)) return;
    Fault f;
    if (std::string err = parseFault(j, f); !err.empty()) return fail(res, 400, err);
    // Taken after parsing, and held while the id is drawn and the fault is added, so two requests
    // at once can't get the same id.
    std::lock_guard lk(mu_);
    f.id = next_fault_++;
    faults_.push_back(f);
    return reply(res, 200, {{"id", f.id}});
  } else if (p == "/_control/faults" && m == "GET") {
    std::lock_guard lk(mu_);
    json list = json::array();
    for (const auto& f : faults_) list.push_back(faultJson(f));
    return reply(res, 200, {{"faults", list}});
  } else if (p == "/_control/faults" && m == "DELETE") {
    std::lock_guard lk(mu_);
    faults_.clear();
  } else if (p.starts_with("/_control/faults/") && m == "DELETE") {
    std::lock_guard lk(mu_);
    // 17 is the length of "/_control/faults/". Text that ParseCount can't read leaves id empty, so
    // nothing matches and the answer is 404, as for an unknown id.
    auto id = ParseCount(p.substr(17));
    auto n = std::erase_if(faults_, [&](const Fault& f) { return id && f.id == *id; });
    if (n == 0) return fail(res, 404, "no such fault");
  } else if (p == "/_control/policy" && m == "POST") {
    if (!body(j)) return;
    store_.SetSetting("policy", j);
  } else if (p == "/_control/policy" && m == "GET") {
    return reply(res, 200, store_.Setting("policy", DefaultPolicy()));
  } else if (p == "/_control/raw/offset" && m == "POST") {
    if (!body(j)) return;
    // is_object() has to come first, because indexing an array or a number by key throws.
    if (!j.is_object() || !j.contains("laptop_id") || !j["laptop_id"].is_string() ||
        !j.contains("name") || !j["name"].is_string() || !j.contains("offset") ||
        !j["offset"].is_number_integer() || j["offset"].get<int64_t>() < 0)
      return fail(res, 400, "needs laptop_id, name (tool/key) and offset >= 0");
    BackupId id = backupOf(j["laptop_id"], j["name"]);
    if (id.laptop.empty() || id.tool.empty() || id.key.empty())
      return fail(res, 400, "name must be tool/key");
    store_.ForceRaw(id, j["offset"].get<int64_t>());
    // Reports the size read back from the store, not the offset that was asked for.
    return reply(res, 200, {{"name", j["name"]}, {"stored_offset", store_.RawSize(id)}});
  } else if (p == "/_control/raw" && m == "GET") {
    return reply(res, 200, {{"backups", store_.Backups(laptop, name)}});
  } else if (p == "/_control/raw/bytes" && m == "GET") {
    // A backup that exists but holds no bytes still answers 200; 404 means there is none by that
    // name.
    auto bytes = store_.RawBytes(backupOf(laptop, name));
    if (!bytes) return fail(res, 404, "no such backup");
    res.status = 200;
    return res.set_content(*bytes, "application/octet-stream");
  } else if (p.starts_with("/_control/raw/state/") && m == "GET") {
    return reply(res, 200, {{"files", store_.RawState(p.substr(20))}});
  } else if (p.starts_with("/_control/selftest/") && m == "GET") {
    return reply(res, 200, selftest(p.substr(19)));
  } else if (p == "/_control/laptops" && m == "GET") {
    return reply(res, 200, {{"laptops", store_.Laptops()}});
  } else if (p == "/_control/laptops" && m == "POST") {
    if (!body(j)) return;
    if (!j.is_object() || !j.contains("laptop_id") || !j["laptop_id"].is_string() ||
        !j.contains("name") || !j["name"].is_string())
      return fail(res, 400, "needs laptop_id and name");
    if (!store_.SetLaptopName(j["laptop_id"], j["name"])) return fail(res, 404, "no such laptop");
  } else if (m == "GET" && (p == "/_control/spans" || p == "/_control/uploads" ||
                            p == "/_control/requests" || p == "/_control/registrations")) {
    // The keys must match the paths in the condition above, or at() throws. substr(10) drops
    // "/_control/", so "/_control/spans" is answered under "spans".
    static const std::map<std::string, std::string> kinds = {
        {"/_control/spans", "span"},
        {"/_control/uploads", "upload"},
        {"/_control/requests", "request"},
        {"/_control/registrations", "registration"}};
    std::string member = p.substr(10);
    json answer = {{member, flat(store_.List(kinds.at(p), laptop, name))}};
    if (p == "/_control/spans") answer["dropped"] = flat(store_.List("dropped_span", laptop, name));
    return reply(res, 200, answer);
  } else if (m == "GET" && (p == "/_control/heartbeats" || p == "/_control/events" ||
                            p == "/_control/install-failures")) {
    // These records keep the client's body nested, so flat() is not applied. The member name is
    // spelled out because it can't be cut from the path: "install-failures" is answered as
    // "install_failures".
    static const std::map<std::string, std::pair<std::string, std::string>> kinds = {
        {"/_control/heartbeats", {"heartbeat", "heartbeats"}},
        {"/_control/events", {"event", "events"}},
        {"/_control/install-failures", {"install_failure", "install_failures"}}};
    auto [kind, member] = kinds.at(p);
    return reply(res, 200, {{member, store_.List(kind, laptop, name)}});
  } else if (p == "/_control/dump" && m == "GET") {
    // Uses the same flat or nested form for each kind as its own endpoint. The request log is not
    // part of the dump.
    json all = {{"backups", store_.Backups("", "")},
                {"spans", flat(store_.List("span"))},
                {"dropped_spans", flat(store_.List("dropped_span"))},
                {"uploads", flat(store_.List("upload"))},
                {"registrations", flat(store_.List("registration"))},
                {"laptops", store_.Laptops()},
                {"heartbeats", store_.List("heartbeat")},
                {"events", store_.List("event")},
                {"install_failures", store_.List("install_failure")},
                {"policy", store_.Setting("policy", DefaultPolicy())}};
    return reply(res, 200, all);
  } else {
    return fail(res, 404, "no such control endpoint");
  }
  // Reached after a reset, a fault deletion, a policy change or a laptop rename.
  reply(res, 200, {{"ok", true}});
}

}  // namespace devstack
