#include "server.h"

#include "files.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

namespace devstack {
namespace {

// Limits both the request body as received and the chunk after decompression, so a small gzip body
// cannot unpack without bound.
constexpr size_t kMaxChunk = 64u << 20;  // far above the client's 8 MiB chunks
constexpr int64_t kMaxIngestionVersion = 4;  // the newest the Langfuse stood for takes
const char* kTools[] = {"claude", "codex", "cursor"};
// Parallel to kTools: the same index is the same tool. Upload paths use the names in kTools, span
// tags use these, so claude is tagged claude-code.
const char* kToolLabels[] = {"claude-code", "codex", "cursor"};

void reply(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(Dump(body), "application/json");
}

void fail(httplib::Response& res, int status, const std::string& msg) {
  reply(res, status, {{"error", msg}});
}

std::string pctDecode(std::string_view s) {
  std::string out;
  // A % without two hex digits after it stays as it is: %2F becomes a slash, while 100% and %zz
  // are unchanged.
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(uint8_t(s[i + 1])) &&
        std::isxdigit(uint8_t(s[i + 2]))) {
      out += char(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Path segments of the raw request target, each percent-decoded, so that an
// escaped "/" inside a segment stays inside it.
std::vector<std::string> segments(const std::string& target) {
  // The leading slash gives an empty first segment, so seg[1] is the first name.
  // /v1/raw/lap/claude/a%2Fb?x=1 becomes "", v1, raw, lap, claude and a/b.
  std::string_view t(target);
  t = t.substr(0, t.find('?'));
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t slash = t.find('/', start);
    out.push_back(pctDecode(t.substr(start, slash - start)));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Reduces the header to a lower-case type without parameters, so "Application/JSON; charset=utf-8"
// compares equal to application/json. A missing header gives an empty string.
std::string mediaType(const httplib::Request& req) {
  std::string ct = req.get_header_value("Content-Type");
  ct = ct.substr(0, ct.find(';'));
  while (!ct.empty() && ct.back() == ' ') ct.pop_back();
  std::transform(ct.begin(), ct.end(), ct.begin(), [](unsigned char c) { return std::tolower(c); });
  return ct;
}

bool isHex(const std::string& s, size_t n) {
  return s.size() == n &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isxdigit(c); });
}

// Closes the connection of `req` without an answer. httplib does not hand the
// socket to handlers, so find it by its two port numbers.
void dropConnection(const httplib::Request& req) {
  // Linux only: lists this process's open descriptors. Without /proc it does nothing and the
  // response goes out as usual.
  DIR* d = opendir("/proc/self/fd");
  if (!d) return;
  while (dirent* e = readdir(d)) {
    int fd = std::atoi(e->d_name);
    // Skips the standard streams, and also "." and "..", which atoi turns into 0.
    if (fd <= 2) continue;
    sockaddr_storage local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    // Descriptors that are not connected IPv4 sockets fall out here, among them the listening
    // socket and the directory being read.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0 || local.ss_family != AF_INET)
      continue;
    auto lp = ntohs(reinterpret_cast<sockaddr_in*>(&local)->sin_port);
    auto pp = ntohs(reinterpret_cast<sockaddr_in*>(&peer)->sin_port);
    if (lp == req.local_port && pp == req.remote_port) {
      linger lg{1, 0};  // reset rather than a clean close
      setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
      // Only shuts the socket down. httplib still owns the descriptor and closes it; closing it
      // here could hit a reused number.
      shutdown(fd, SHUT_RDWR);
      break;
    }
  }
  closedir(d);
}

// Reads a JSON object body; answers 415/400 itself when it is not one.
bool jsonBody(const httplib::Request& req, httplib::Response& res, json& out) {
  if (mediaType(req) != "application/json") {
    fail(res, 415, "content type must be application/json");
    return false;
  }
  // Parses without exceptions: bad JSON comes back as a discarded value, which the next check
  // turns into a 400.
  out = json::parse(req.body, nullptr, false);
  if (out.is_discarded() || !out.is_object()) {
    fail(res, 400, "body is not a JSON object");
    return false;
  }
  return true;
}

bool isTool(const std::string& t) { return std::ranges::find(kTools, t) != std::end(kTools); }

json requestHeaders(const httplib::Request& req) {
  json h = json::object();
  for (const auto& [k, v] : req.headers) {
    std::string name = k;
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    // httplib adds the connection's addresses as headers of its own.
    if (name == "remote_addr" || name == "remote_port" || name == "local_addr" ||
        name == "local_port")
      continue;
    std::string val = v;
    // Keep the scheme only: tokens and keys are not written to disk.
    if (name == "authorization") val = val.substr(0, val.find(' ')) + " <redacted>";
    // Headers may repeat, so later values are joined to the first with a comma instead of
    // replacing it.
    if (h.contains(name))
      h[name] = h[name].get<std::string>() + ", " + val;
    else
      h[name] = val;
  }
  return h;
}

// Gives a list in every case, so callers can search the result without checking its type. A text
// such as ["a","b"] is parsed; other text gives an empty list.
json tagsOf(const json& attrs) {
  auto it = attrs.find("langfuse.trace.tags");
  if (it == attrs.end()) return json::array();
  if (it->is_array()) return *it;
  if (it->is_string()) {  // Langfuse also takes tags as a JSON text
    json j = json::parse(it->get<std::string>(), nullptr, false);
    if (j.is_array()) return j;
  }
  return json::array();
}

}  // namespace

std::string Devstack::Bind() {
  if (std::string err = store_.Open(opts_.data_dir); !err.empty()) return err;
  // A handler that waits for a delay, hang or stall holds its worker thread throughout, so the
  // pool is large enough for other requests to go on meanwhile.
  svr_.new_task_queue = [] { return new httplib::ThreadPool(64); };
  svr_.set_payload_max_length(kMaxChunk);
  // A reply goes out in two writes (head, body): without this each answer on a kept-alive
  // connection waits for the client's delayed acknowledgement (about 40 ms).
  svr_.set_tcp_nodelay(true);
  // The one handler for all methods and paths; routing is done in handle. The catch turns
  // exceptions, such as a JSON member of an unexpected type, into a 500 with the reason.
  auto h = [this](const httplib::Request& req, httplib::Response& res) {
    try {
      handle(req, res);
    } catch (const std::exception& e) {
      fail(res, 500, std::string("devstack: ") + e.what());
    }
  };
  svr_.Get(".*", h);
  svr_.Post(".*", h);
  svr_.Put(".*", h);
  svr_.Delete(".*", h);
  svr_.Patch(".*", h);
  // Port 0 lets the system choose, and port_ then holds the real number.
  if (opts_.port == 0) {
    port_ = svr_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return "bind 127.0.0.1: no free port";
  } else {
    if (!svr_.bind_to_port("127.0.0.1", opts_.port))
      return "bind 127.0.0.1:" + std::to_string(opts_.port) + ": address in use or not allowed";
    port_ = opts_.port;
  }
  return "";
}

void Devstack::Serve() { svr_.listen_after_bind(); }

void Devstack::Stop() {
  {
    // Changed under the lock so that a thread about to sleep in wait cannot miss the wake-up.
    // Waits are ended before the server is stopped, so sleeping handlers do not hold up the
    // shutdown.
    std::lock_guard lk(mu_);
    stopping_ = true;
    ++generation_;
  }
  wake_.notify_all();
  svr_.stop();
}

// Returns true when the full time passed and false when cut short. A changed generation_ ends only
// the waits already running, since each compares with the number it started with; stopping_ also
// ends later ones at once.
bool Devstack::wait(int64_t ms) {
  std::unique_lock lk(mu_);
  uint64_t gen = generation_;
  return !wake_.wait_for(lk, std::chrono::milliseconds(ms),
                         [&] { return generation_ != gen || stopping_; });
}

// Picks the first fault in the list that fits and copies it to out, so the caller can use it
// without the lock.
bool Devstack::takeFault(const httplib::Request& req, Fault& out) {
  std::lock_guard lk(mu_);
  for (auto& f : faults_) {
    // A count of 0 is used up, and a negative count has no limit, because only positive ones are
    // reduced below.
    if (f.count == 0 || !req.path.starts_with(f.path_prefix)) continue;
    if (!f.method.empty() && f.method != req.method) continue;
    if (f.chance < 1) {
      rng_ ^= rng_ << 13, rng_ ^= rng_ >> 7, rng_ ^= rng_ << 17;  // xorshift64
      // The top 53 bits divided by 2^53 give a number from 0 up to but not including 1. With
      // chance 0.25 a roll of 0.3 passes this fault by, leaves its count alone and goes on to the
      // next. A chance of 0 therefore does not fire.
      if (double(rng_ >> 11) / double(uint64_t(1) << 53) >= f.chance) continue;
    }
    if (f.count > 0) --f.count;
    ++f.hits;
    out = f;
    return true;
  }
  return false;
}

// Records the size of the body, not its content. Status 0 marks requests whose connection was
// dropped without an answer.
void Devstack::logRequest(const httplib::Request& req, int status, const std::string& outcome) {
  store_.Add("request", "", req.path,
             {{"method", req.method},
              {"path", req.path},
              {"target", req.target},
              {"status", status},
              {"outcome", outcome},
              {"headers", requestHeaders(req)},
              {"body_size", req.body.size()}});
}

void Devstack::handle(const httplib::Request& req, httplib::Response& res) {
  // Comes before the faults, so a fault with a broad prefix cannot lock a test out of control.
  // These calls are not logged as requests either.
  if (req.path == "/_control" || req.path.starts_with("/_control/")) {
    if (!req.remote_addr.starts_with("127.") && req.remote_addr != "::1")
      return fail(res, 403, "control is for loopback callers only");
    return handleControl(req, res);
  }
  Fault f;
  // Effects are tried in a fixed order: delay, conflict, drop or hang, then status. A fault with
  // only a delay falls through to the normal answer afterwards.
  bool faulted = takeFault(req, f);
  if (faulted) {
    if (f.delay_ms > 0) wait(f.delay_ms);
    if (f.conflict) {
      auto seg = segments(req.target);
      // Only an upload can conflict; for other requests the fault goes on to its remaining
      // effects. The answer gives the offset really stored, and the chunk itself is not stored.
      if (seg.size() >= 6 && seg[1] == "v1" && seg[2] == "raw" && req.method == "PUT") {
        BackupId id{seg[3], seg[4], ""};
        for (size_t i = 5; i < seg.size(); ++i) id.key += (i > 5 ? "/" : "") + seg[i];
        reply(res, 409, {{"stored_offset", store_.RawSize(id)}});
        return logRequest(req, 409, "fault");
      }
    }
    if (f.drop || f.hang) {
      // An early end of the wait only shortens the hang; the connection is dropped all the same.
      if (f.hang) wait(f.hang_ms);
      dropConnection(req);
      return logRequest(req, 0, f.hang ? "hung" : "dropped");
    }
    if (f.status != 0) {
      res.status = f.status;
      // 1xx, 204 and 304 carry no body; bytes sent anyway would poison a kept-alive connection
      if (f.status < 200 || f.status == 204 || f.status == 304) {
      } else if (f.body.is_string())
        res.set_content(f.body.get<std::string>(), "text/plain");
      else if (!f.body.is_null())
        res.set_content(Dump(f.body), "application/json");
      else
        res.set_content(Dump({{"error", "injected fault"}}), "application/json");
      if (f.cut_at >= 0 && !res.body.empty()) {
        // The full length announced, the connection closed after cut_at bytes of it.
        std::string content = std::move(res.body);
        std::string type = res.get_header_value("Content-Type");
        // set_content_provider sets the type again, so the old header is removed to avoid sending
        // it twice.
        res.headers.erase("Content-Type");
        res.body.clear();
        // For a 24-byte body and cut_at 10, the client is told 24 and gets 10. A cut_at beyond the
        // end sends the whole body.
        size_t cut = std::min(content.size(), size_t(f.cut_at));
        res.set_content_provider(content.size(), type,
                                 [content, cut](size_t offset, size_t length, httplib::DataSink& sink) {
                                   if (offset >= cut) return false;
                                   sink.write(content.data() + offset, std::min(length, cut - offset));
                                   return true;
                                 });
      }
      return logRequest(req, f.status, "fault");
    }
  }
  // Files need no token. The provider streams after this returns, so a download that is later cut
  // or stalled is still logged as answered.
  if (ServeFile(req, res, [this](int64_t ms) { return wait(ms); })) return logRequest(req, res.status, "answered");
  // Splits the raw target, not req.path, which is already decoded and would turn an escaped slash
  // into a separator.
  auto seg = segments(req.target);
  if (seg.size() >= 3 && seg[1] == "v1")
    handleBackend(req, res, seg);
  else if (req.path == "/api/public/otel/v1/traces" && req.method == "POST")
    handleTraces(req, res);
  else
    fail(res, 404, "not found");
  // By now the request has taken effect, for example a chunk is stored, but the client hears
  // nothing. This is the case in which it has to retry without doing harm.
  if (faulted && f.lose_answer) {
    dropConnection(req);
    return logRequest(req, 0, "lost");
  }
  logRequest(req, res.status, "answered");
}

void Devstack::handleBackend(const httplib::Request& req, httplib::Response& res,
                             const std::vector<std::string>& seg) {
  if (req.get_header_value("Authorization") != "Bearer " + opts_.token)
    return fail(res, 401, "missing or wrong helper token");
  const std::string& m = req.method;
  const std::string& what = seg[2];
  size_t n = seg.size();
  json body;
  // n is tested before seg[3] and seg[4] are read, and those exist only when the path is long
  // enough. Branches that break out of the chain without returning end in the ok answer at the
  // bottom.
  if (what == "raw" && n == 5 && seg[3] == "state" && m == "GET") {
    return reply(res, 200, {{"files", store_.RawState(seg[4])}});
  } else if (what == "raw" && n >= 6 && m == "PUT") {
    return handleRaw(req, res, seg);
  } else if (what == "heartbeat" && n == 3 && m == "POST") {
    if (!jsonBody(req, res, body)) return;
    if (!body.contains("laptop_id") || !body["laptop_id"].is_string())
      return fail(res, 400, "heartbeat needs laptop_id");
    store_.Add("heartbeat", body["laptop_id"], "", body);
  } else if (what == "policy" && n == 3 && m == "GET") {
    return reply(res, 200, store_.Setting("policy", DefaultPolicy()));
  } else if (what == "events" && n == 3 && m == "POST") {
    if (!jsonBody(req, res, body)) return;
    if (!body.contains("laptop_id") || !body["laptop_id"].is_string() || !body.contains("type") ||
        !body["type"].is_string() || body["type"].get<std::string>().empty() ||
        !body.contains("details") || !body["details"].is_object())
      return fail(res, 400, "event needs laptop_id, type and details (an object)");
    // The type becomes the record's name, which is why an empty one is refused above.
    store_.Add("event", body["laptop_id"], body["type"], body);
  } else if (what == "laptops" && n == 4 && seg[3] == "register" && m == "POST") {
    if (!jsonBody(req, res, body)) return;
    // Checks the slug, not the raw name, so a name of punctuation alone is refused.
    if (!body.contains("name") || !body["name"].is_string() ||
        Slugify(body["name"].get<std::string>()).empty())
      return fail(res, 400, "registration needs a name with letters or digits");
    if (body.contains("laptop_id") && !body["laptop_id"].is_string())
      return fail(res, 400, "laptop_id must be text");
    json answer = store_.Register(body);
    // Keeps the request and the answer together, filed under the id that was given out, which need
    // not be the one asked for.
    store_.Add("registration", answer["laptop_id"], "", {{"request", body}, {"answer", answer}});
    return reply(res, 200, answer);
  } else if (what == "selftest" && n == 4 && m == "GET") {
    return reply(res, 200, selftest(seg[3]));
  } else if (what == "install-failed" && n == 3 && m == "POST") {
    if (!jsonBody(req, res, body)) return;
    // Accepts only a flat object of texts and names the first member that is not one.
    for (const auto& [k, v] : body.items())
      if (!v.is_string()) return fail(res, 400, "install failure members must be text: " + k);
    store_.Add("install_failure", "", "", body);
  } else {
    return fail(res, 404, "not found");
  }
  reply(res, 200, {{"ok", true}});
}

void Devstack::handleRaw(const httplib::Request& req, httplib::Response& res,
                         const std::vector<std::string>& seg) {
  BackupId id{seg[3], seg[4], ""};
  // The key is all that follows the tool, joined again with slashes: segments a and b/c give
  // a/b/c.
  for (size_t i = 5; i < seg.size(); ++i) id.key += (i > 5 ? "/" : "") + seg[i];
  if (id.laptop.empty() || !isTool(id.tool) || id.key.empty())
    return fail(res, 400, "path must be /v1/raw/{laptop}/{claude|codex|cursor}/{key}");
  int64_t stored = store_.RawSize(id);
  // Refusals made through this carry the stored offset, so a client can see where to go on without
  // another request.
  auto bad = [&](const std::string& msg) {
    reply(res, 400, {{"error", msg}, {"stored_offset", stored}});
  };
  if (mediaType(req) != "application/gzip")
    return fail(res, 415, "content type must be application/gzip");
  auto offset = ParseCount(req.get_header_value("X-Offset"));
  auto final_size = ParseCount(req.get_header_value("X-Final-Size"));
  std::string sha = req.get_header_value("X-Sha256");
  if (!offset) return bad("X-Offset must be a non-negative integer");
  if (!final_size) return bad("X-Final-Size must be a non-negative integer");
  if (!isHex(sha, 64)) return bad("X-Sha256 must be 64 hexadecimal digits");
  // The digest covers the uncompressed chunk, so it can be checked only after unpacking.
  auto chunk = Gunzip(req.body, kMaxChunk);
  if (!chunk) return bad("body is not a complete gzip stream");
  std::string sum = Sha256Hex(*chunk);
  if (sum != sha) return bad("X-Sha256 does not match the uncompressed chunk (it is " + sum + ")");
  // With offset 100 and a 50-byte chunk, a final size of 120 is refused because the chunk ends at
  // 150.
  if (*final_size < *offset + int64_t(chunk->size()))
    return bad("X-Final-Size is below the end of this chunk");
  // The append decides whether the offset fits. From here on r.stored is reported and not the
  // earlier stored, which may be out of date if another upload ran in between.
  auto r = store_.AppendRaw(id, *offset, *chunk, *final_size);
  int status = r.appended ? 200 : 409;
  // Conflicts are recorded as well as accepted chunks; uploads refused earlier leave only the
  // request record.
  store_.Add("upload", id.laptop, id.tool + "/" + id.key,
             {{"laptop_id", id.laptop},
              {"tool", id.tool},
              {"key", id.key},
              {"name", id.tool + "/" + id.key},
              {"offset", *offset},
              {"length", chunk->size()},
              {"compressed_length", req.body.size()},
              {"final_size", *final_size},
              {"sha256", sha},
              {"status", status},
              {"stored_offset", r.stored}});
  reply(res, status, {{"stored_offset", r.stored}});
}

void Devstack::handleTraces(const httplib::Request& req, httplib::Response& res) {
  std::string auth = req.get_header_value("Authorization");
  std::optional<std::string> creds;
  if (auth.starts_with("Basic ")) creds = Base64Decode(auth.substr(6));
  std::string pk, sk;
  if (creds && creds->find(':') != std::string::npos) {
    // Splits at the first colon, as main does when reading the keys. Credentials without a colon
    // leave pk empty, and main accepts no empty public key, so the lookup fails.
    pk = creds->substr(0, creds->find(':'));
    sk = creds->substr(creds->find(':') + 1);
  }
  auto key = opts_.langfuse_keys.find(pk);
  if (!creds || key == opts_.langfuse_keys.end() || key->second != sk)
    return fail(res, 401, "invalid Langfuse credentials");
  std::string mt = mediaType(req);
  json doc;
  if (mt == "application/json") {
    doc = json::parse(req.body, nullptr, false);
  } else if (mt == "application/x-protobuf") {
    // A failed decode becomes a discarded value, the same as failed JSON, so one check below
    // covers both encodings.
    doc = OtlpProtoToJson(req.body).value_or(json(json::value_t::discarded));
  } else {
    return fail(res, 400,
                "content type must be application/json or application/x-protobuf, not " + mt);
  }
  std::string version = req.get_header_value("x-langfuse-ingestion-version");
  bool digits = !version.empty() && std::ranges::all_of(version, [](char ch) { return ch >= '0' && ch <= '9'; });
  // Only plain digits are judged: 4 passes, 5 is refused, and so is a number too large for
  // ParseCount. A missing or non-numeric version passes.
  if (auto v = ParseCount(version); digits && (!v || *v > kMaxIngestionVersion))
    return fail(res, 400, "unsupported x-langfuse-ingestion-version " + version);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("resourceSpans") ||
      !doc["resourceSpans"].is_array())
    return fail(res, 400, "body must be an OTLP JSON object with resourceSpans");
  // Collected first and stored after the loops, so a 400 for a later span leaves nothing of the
  // request in the store.
  std::vector<json> spans, dropped;
  // Ids, names and times may arrive as text or as numbers. Text is kept, null becomes empty and
  // anything else is written out as JSON, so 123 and "123" end up alike.
  auto text = [](const json& v) {
    return v.is_string() ? v.get<std::string>() : v.is_null() ? "" : v.dump();
  };
  for (const auto& rs : doc["resourceSpans"]) {
    json resource = rs.contains("resource") && rs["resource"].is_object()
                        ? FlattenAttributes(rs["resource"].value("attributes", json::array()))
                        : json::object();
    if (!rs.contains("scopeSpans") || !rs["scopeSpans"].is_array()) continue;
    for (const auto& ss : rs["scopeSpans"]) {
      json scope = ss.contains("scope") && ss["scope"].is_object() ? ss["scope"] : json::object();
      if (!ss.contains("spans") || !ss["spans"].is_array()) continue;
      for (const auto& sp : ss["spans"]) {
        if (!sp.is_object()) return fail(res, 400, "a span is not an object");
        std::string trace = text(sp.value("traceId", json(""))),
                    span = text(sp.value("spanId", json("")));
        std::string parent = text(sp.value("parentSpanId", json("")));
        // Langfuse takes the request and drops such a span.
        if (!isHex(trace, 32) || !isHex(span, 16) || !(parent.empty() || isHex(parent, 16))) {
          dropped.push_back({{"traceId", trace},
                             {"spanId", span},
                             {"parentSpanId", parent},
                             {"name", text(sp.value("name", json("")))},
                             {"reason", "span ids must be hexadecimal: traceId 32 digits, spanId 16"}});
          continue;
        }
        // Each span gets its own copy of the resource, scope and key, so a record can be read
        // alone. ingestionVersion is null when the header was absent, which differs from an empty
        // header.
        spans.push_back(
            {{"traceId", trace},
             {"spanId", span},
             {"parentSpanId", parent},
             {"name", text(sp.value("name", json("")))},
             {"kind", sp.value("kind", json(0))},
             {"startTimeUnixNano", text(sp.value("startTimeUnixNano", json("")))},
             {"endTimeUnixNano", text(sp.value("endTimeUnixNano", json("")))},
             {"status", sp.value("status", json::object())},
             {"attributes", FlattenAttributes(sp.value("attributes", json::array()))},
             {"events", sp.value("events", json::array())},
             {"resource", resource},
             {"scope", scope},
             {"ingestionVersion",
              req.has_header("x-langfuse-ingestion-version") ? json(version) : json(nullptr)},
             {"publicKey", pk}});
      }
    }
  }
  // The span name becomes the record's name, by which selftest finds its spans. Dropped spans go
  // under another kind, so they do not count there.
  for (const auto& s : spans) store_.Add("span", "", s["name"], s);
  for (const auto& d : dropped) store_.Add("dropped_span", "", d["name"], d);
  // Answers 200 with an empty object even when every span was dropped.
  reply(res, 200, json::object());
}

// Reports which tools have delivered a span named selftest for this laptop. For laptop lap1, one
// span must carry both machine:lap1 and, say, tool:claude-code to set claude to true; tags spread
// over two spans do not count.
json Devstack::selftest(const std::string& laptop) {
  json seen = {{"claude", false}, {"codex", false}, {"cursor", false}};
  std::string machine = "machine:" + laptop;
  for (const auto& item : store_.List("span", "", "selftest")) {
    json tags = tagsOf(item["body"].value("attributes", json::object()));
    // Compares JSON values, so a tag that is not text simply does not match.
    auto has = [&](const std::string& t) { return std::ranges::find(tags, json(t)) != tags.end(); };
    if (!has(machine)) continue;
    for (size_t i = 0; i < std::size(kTools); ++i)
      if (has(std::string("tool:") + kToolLabels[i])) seen[kTools[i]] = true;
  }
  return seen;
}

}  // namespace devstack
