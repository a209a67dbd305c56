// Runs the real devstack program on a free port with a temporary data folder
// and talks to it over HTTP.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "util.h"

namespace devstack {
namespace {

namespace fs = std::filesystem;

std::string gzip(const std::string& data) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer instead of its own
  // format.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst-case size, so the single deflate call with Z_FINISH can complete.
  // The buffer is cut to total_out afterwards.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = uInt(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// One devstack process; restartable on the same data folder.
class Process {
 public:
  explicit Process(fs::path data) : data_(std::move(data)) {}
  // Stops the child even when a test gives up early, so no server outlives its test.
  ~Process() { Stop(); }

  // The child's standard output goes into a pipe and its first line names the port. Reading that
  // line is also the wait for the server to be up, so no polling is needed. The method returns
  // void because gtest's ASSERT macros require it.
  void Start() {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      close(fds[1]);
      std::string data = data_.string(), pf = (data_ / "port").string();
      // Port 0 lets the system pick a free port, so test runs side by side don't collide. The port
      // file lies in the data folder, where the restart test reads it.
      execl(DEVSTACK_PROGRAM, "devstack", "--port", "0", "--data", data.c_str(), "--token", "tok",
            "--langfuse-keys", "pk-lf-1:sk-lf-1", "--port-file", pf.c_str(), nullptr);
      // Reached when execl fails. _exit skips the exit handlers and buffered output the child
      // copied from the test program.
      _exit(127);
    }
    // The parent must drop its own write end: otherwise fgets would never see the end of the pipe
    // if the child died before printing, and the test would hang.
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    char line[128] = {};
    ASSERT_NE(fgets(line, sizeof line, out), nullptr) << "devstack printed nothing";
    fclose(out);
    std::string l = line;
    ASSERT_TRUE(l.starts_with("listening on 127.0.0.1:")) << l;
    port_ = std::stoi(l.substr(23));
  }

  // Gives the raw wait status, which is 0 only for a normal exit with code 0; a death by signal is
  // nonzero. Returns -1 when nothing is running.
  int Stop() {
    // Lets Stop be called again, as the destructor does after TearDown. It also keeps -1 away from
    // kill, which would signal every process this user may signal.
    if (pid_ <= 0) return -1;
    kill(pid_, SIGTERM);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    return st;
  }

  int port() const { return port_; }

 private:
  fs::path data_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Gives each test its own server process and its own data folder, so counts and ids in one test
// don't depend on another.
class DevstackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, since mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/devstack-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    proc_ = std::make_unique<Process>(dir_);
    proc_->Start();
  }
  void TearDown() override {
    // The process has to end before the folder is removed, because it keeps its data there. A test
    // that stops the server itself must start it again, or Stop returns -1 and this check fails.
    EXPECT_EQ(proc_->Stop(), 0) << "devstack did not exit cleanly on SIGTERM";
    proc_.reset();
    fs::remove_all(dir_);
  }

  // An empty token sends no Authorization header at all, which differs from sending a wrong one.
  // The port is read on each call, so clients made after a restart reach the new process.
  httplib::Client client(const std::string& token = "tok") {
    httplib::Client c("127.0.0.1", proc_->port());
    c.set_read_timeout(10, 0);
    if (!token.empty()) c.set_bearer_token_auth(token.c_str());
    return c;
  }

  // status is 0 and body is null when the connection ended without an answer.
  struct Put {
    int status;
    json body;
  };
  // An empty body or sha means "the correct one": the chunk gzipped, and the digest of the
  // uncompressed chunk. Tests pass their own values to send an upload that contradicts itself.
  Put put(const std::string& path, int64_t offset, const std::string& chunk,
          const std::string& body = "", const std::string& sha = "") {
    auto c = client();
    // Declares the file as ending with this chunk: offset 8 with 8 bytes gives a final size of 16.
    httplib::Headers h = {{"X-Offset", std::to_string(offset)},
                          {"X-Sha256", sha.empty() ? Sha256Hex(chunk) : sha},
                          {"X-Final-Size", std::to_string(offset + chunk.size())}};
    auto r = c.Put(path.c_str(), h, body.empty() ? gzip(chunk) : body, "application/gzip");
    if (!r) return {0, nullptr};
    return {r->status, json::parse(r->body, nullptr, false)};
  }

  // The default is no token because the /_control/ reads here are made without one; /v1/ reads
  // pass "tok". A lost connection gives null, and text that is not JSON gives a discarded value
  // instead of an exception.
  json get(const std::string& path, const std::string& token = "") {
    auto r = client(token).Get(path.c_str());
    if (!r) return nullptr;
    return json::parse(r->body, nullptr, false);
  }

  int post(const std::string& path, const json& body, const std::string& token = "tok") {
    auto r = client(token).Post(path.c_str(), Dump(body), "application/json");
    return r ? r->status : 0;
  }

  int postSpans(const json& spans, const std::string& user = "pk-lf-1",
                const std::string& pass = "sk-lf-1") {
    httplib::Client c("127.0.0.1", proc_->port());
    c.set_basic_auth(user.c_str(), pass.c_str());
    // The extra pair of braces around an object makes a one-element array, as OTLP wants for
    // resourceSpans, attributes and scopeSpans.
    json env = {{"resourceSpans",
                 {{{"resource",
                    {{"attributes",
                      {{{"key", "service.name"}, {"value", {{"stringValue", "quorvane"}}}}}}}},
                   {"scopeSpans", {{{"scope", {{"name", "quorvane"}}}, {"spans", spans}}}}}}}};
    auto r = c.Post("/api/public/otel/v1/traces", {{"x-langfuse-ingestion-version", "4"}},
                    Dump(env), "application/json");
    return r ? r->status : 0;
  }

  // trace is put in unchecked, so a test can send a malformed id. Times and intValue are strings
  // because OTLP's JSON form writes 64-bit integers that way. The attributes n, x and b give the
  // flattening one integer, one double and one boolean to convert.
  static json span(const std::string& name, const std::string& trace, json tags) {
    return {{"traceId", trace},
            {"spanId", "00112233445566ff"},
            {"name", name},
            {"kind", 1},
            {"startTimeUnixNano", "1700000000000000000"},
            {"endTimeUnixNano", "1700000000000000000"},
            {"attributes",
             {{{"key", "langfuse.observation.type"}, {"value", {{"stringValue", "event"}}}},
              {{"key", "langfuse.trace.tags"},
               {"value",
                {{"arrayValue",
                  {{"values",
                    [&] {
                      // Starts from an explicit array, so a span without tags carries [] and not
                      // null.
                      json v = json::array();
                      for (auto& t : tags) v.push_back({{"stringValue", t}});
                      return v;
                    }()}}}}}},
              {{"key", "n"}, {"value", {{"intValue", "42"}}}},
              {{"key", "x"}, {"value", {{"doubleValue", 1.5}}}},
              {{"key", "b"}, {"value", {{"boolValue", true}}}}}}};
  }

  fs::path dir_;
  std::unique_ptr<Process> proc_;
};

TEST_F(DevstackTest, UploadsAppendAtTheStoredOffsetAndStateCountsThem) {
  // Escaped pieces of the key arrive decoded; the "/" between them stays.
  const std::string path = "/v1/raw/L1/claude/projects/my%20dir/a%3Bb@c.jsonl";
  // Each chunk is 8 bytes, newline included, so the stored offset goes from 0 to 8 to 16.
  auto a = put(path, 0, "{\"a\":1}\n");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body["stored_offset"], 8);
  auto b = put(path, 8, "{\"b\":2}\n");
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.body["stored_offset"], 16);
  put("/v1/raw/L2/codex/sessions/x.jsonl", 0, "other laptop\n");

  // Compares the whole object, which also proves that the upload for L2 is not listed under L1.
  EXPECT_EQ(get("/v1/raw/state/L1", "tok"),
            json::parse(R"({"files":{"claude/projects/my dir/a;b@c.jsonl":16}})"));
  auto bytes =
      client().Get("/_control/raw/bytes?laptop_id=L1&name=claude/projects/my%20dir/a%3Bb@c.jsonl");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->body, "{\"a\":1}\n{\"b\":2}\n");
  auto backups = get("/_control/raw?laptop_id=L1")["backups"];
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0]["text"], "{\"a\":1}\n{\"b\":2}\n");
  EXPECT_EQ(backups[0]["final_size"], 16);
  EXPECT_EQ(get("/_control/uploads?laptop_id=L1")["uploads"].size(), 2u);
}

TEST_F(DevstackTest, UploadAtAnotherOffsetAnswers409WithTheStoredCount) {
  const std::string path = "/v1/raw/L1/cursor/quorvane-spool/c1.jsonl";
  put(path, 0, "0123456789");
  // Ten bytes are stored. 4 lies inside them, 11 is one past the end and 20 is far beyond it; 10
  // alone would have been taken.
  for (int64_t off : {4, 11, 20}) {
    auto r = put(path, off, "xyz");
    EXPECT_EQ(r.status, 409) << off;
    EXPECT_EQ(r.body["stored_offset"], 10) << off;
  }
  // Forcing the stored count makes the backend ask for an earlier restart.
  json forced = json::parse(
      client()
          .Post("/_control/raw/offset",
                R"({"laptop_id":"L1","name":"cursor/quorvane-spool/c1.jsonl","offset":3})",
                "application/json")
          ->body);
  EXPECT_EQ(forced["stored_offset"], 3);
  // Offset 10 was right until the count was forced; now it conflicts and the answer names 3.
  auto r = put(path, 10, "abc");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body["stored_offset"], 3);
  EXPECT_EQ(put(path, 3, "DEF").status, 200);
  // Forcing the count to 3 cut the stored bytes to "012", so the new chunk follows those and
  // "3456789" is gone.
  EXPECT_EQ(
      client().Get("/_control/raw/bytes?laptop_id=L1&name=cursor/quorvane-spool/c1.jsonl")->body,
      "012DEF");
}

// The backend keeps a file from some first offset on: a new backup starts wherever its
// first chunk does, and later chunks continue from there.
TEST_F(DevstackTest, ANewBackupStartsAtItsFirstChunksOffset) {
  const std::string path = "/v1/raw/L1/claude/projects/p/s.jsonl";
  // The chunk has 7 bytes, so the count becomes 5007: it is a position in the client's file, not
  // the number of bytes held.
  auto first = put(path, 5000, "line 1\n");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body["stored_offset"], 5007);
  // Refused although nothing is stored below 5000, because the backup already has its starting
  // point.
  EXPECT_EQ(put(path, 0, "again\n").status, 409);
  auto next = put(path, 5007, "line 2\n");
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.body["stored_offset"], 5014);
  EXPECT_EQ(get("/v1/raw/state/L1", "tok")["files"]["claude/projects/p/s.jsonl"], 5014);
  auto backups = get("/_control/raw?laptop_id=L1&name=claude/projects/p/s.jsonl")["backups"];
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(backups[0]["first_offset"], 5000);
  // size is the end position too: 14 bytes are held, from 5000 up to 5014.
  EXPECT_EQ(backups[0]["size"], 5014);
  EXPECT_EQ(backups[0]["text"], "line 1\nline 2\n");

  // An empty first chunk still fixes where the backup starts.
  const std::string empty = "/v1/raw/L1/codex/sessions/e.jsonl";
  // An empty chunk makes put() send a valid gzip stream of zero bytes.
  EXPECT_EQ(put(empty, 300, "").body["stored_offset"], 300);
  EXPECT_EQ(put(empty, 0, "x").status, 409);
  EXPECT_EQ(put(empty, 300, "x").body["stored_offset"], 301);

  // A forced count below the first offset leaves an empty backup starting there.
  client().Post("/_control/raw/offset", R"({"laptop_id":"L1","name":"claude/projects/p/s.jsonl","offset":5003})",
                "application/json");
  // 5003 is above the first offset of 5000, so 3 bytes are kept: "lin".
  EXPECT_EQ(get("/v1/raw/state/L1", "tok")["files"]["claude/projects/p/s.jsonl"], 5003);
  EXPECT_EQ(client().Get("/_control/raw/bytes?laptop_id=L1&name=claude/projects/p/s.jsonl")->body, "lin");
  client().Post("/_control/raw/offset", R"({"laptop_id":"L1","name":"claude/projects/p/s.jsonl","offset":10})",
                "application/json");
  // 10 lies below 5000, so none of the old bytes can stay, and the next chunk is taken at 10 and
  // moves the count to 11.
  EXPECT_EQ(get("/v1/raw/state/L1", "tok")["files"]["claude/projects/p/s.jsonl"], 10);
  EXPECT_EQ(put(path, 10, "z").body["stored_offset"], 11);
}

TEST_F(DevstackTest, MalformedUploadsAre400AndStoreNothing) {
  const std::string path = "/v1/raw/L1/codex/sessions/r.jsonl";
  std::string gz = gzip("hello\n");
  // An empty body or sha falls back to put()'s correct value, so each case breaks one thing. The
  // digest must cover the uncompressed bytes. Cutting 4 bytes removes just the length field that
  // ends a gzip stream, so the data itself is whole and the missing trailer has to be noticed.
  struct Case {
    const char* name;
    std::string target, body, sha;
  } cases[] = {
      {"sha of other bytes", path, "", Sha256Hex("other")},
      {"sha of the compressed body", path, "", Sha256Hex(gz)},
      {"not gzip", path, "hello\n", ""},
      {"truncated gzip", path, gz.substr(0, gz.size() - 4), ""},
      {"gzip with trailing junk", path, gz + "junk", ""},
      {"unknown tool", "/v1/raw/L1/vim/r.jsonl", "", ""},
  };
  for (const auto& c : cases) {
    auto r = put(c.target, 0, "hello\n", c.body, c.sha);
    EXPECT_EQ(r.status, 400) << c.name;
  }
  // The bad uploads named the same new file at offset 0, so any one of them being stored would
  // show up here.
  EXPECT_EQ(get("/v1/raw/state/L1", "tok")["files"], json::object());
}

TEST_F(DevstackTest, WrongCredentialsAre401) {
  // The empty token stands for a request with no Authorization header, "wrong" for one with a
  // token that doesn't match.
  for (const std::string token : {"", "wrong"}) {
    auto c = client(token);
    EXPECT_EQ(c.Get("/v1/policy")->status, 401) << token;
    EXPECT_EQ(c.Get("/v1/raw/state/L1")->status, 401) << token;
    EXPECT_EQ(c.Get("/v1/selftest/L1")->status, 401) << token;
    EXPECT_EQ(post("/v1/heartbeat", {{"laptop_id", "L1"}}, token), 401) << token;
    EXPECT_EQ(post("/v1/laptops/register", {{"name", "Ann Lee"}}, token), 401) << token;
  }
  json one = json::array({span("x", std::string(32, 'a'), json::array())});
  // Each call gets one half of the key pair right, so neither half is enough alone.
  EXPECT_EQ(postSpans(one, "pk-lf-1", "wrong"), 401);
  EXPECT_EQ(postSpans(one, "pk-other", "sk-lf-1"), 401);
  EXPECT_EQ(get("/_control/spans")["spans"].size(), 0u);
  // The same span is taken with the right pair, which shows the refusals came from the credentials
  // and not from the body.
  EXPECT_EQ(postSpans(one), 200);
}

TEST_F(DevstackTest, SpansAreStoredWithFlattenedAttributes) {
  json sp = span("git-commit", std::string(32, 'b'), {"tool:codex", "repo:x"});
  ASSERT_EQ(postSpans(json::array({sp})), 200);
  auto spans = get("/_control/spans")["spans"];
  ASSERT_EQ(spans.size(), 1u);
  const json& s = spans[0];
  EXPECT_EQ(s["traceId"], std::string(32, 'b'));
  EXPECT_EQ(s["spanId"], "00112233445566ff");
  EXPECT_EQ(s["name"], "git-commit");
  EXPECT_EQ(s["startTimeUnixNano"], "1700000000000000000");
  EXPECT_EQ(s["attributes"]["langfuse.trace.tags"], json({"tool:codex", "repo:x"}));
  // Sent as the string "42" in intValue and stored as a number.
  EXPECT_EQ(s["attributes"]["n"], 42);
  EXPECT_EQ(s["attributes"]["x"], 1.5);
  EXPECT_EQ(s["attributes"]["b"], true);
  EXPECT_EQ(s["resource"]["service.name"], "quorvane");
  EXPECT_EQ(s["ingestionVersion"], "4");

  // As Langfuse does: a span with malformed ids is dropped, the request still taken.
  json bad = span("y", "not-hex", json::array());
  json good = span("z", std::string(32, 'c'), json::array());
  EXPECT_EQ(postSpans(json::array({bad, good})), 200);
  auto after = get("/_control/spans");
  // Two spans: the first one of this test and the well-formed one from the mixed request.
  EXPECT_EQ(after["spans"].size(), 2u);
  ASSERT_EQ(after["dropped"].size(), 1u);
  EXPECT_EQ(after["dropped"][0]["name"], "y");
  EXPECT_EQ(after["dropped"][0]["traceId"], "not-hex");
  // The name filter applies to the dropped list as well; the dropped span is called "y".
  EXPECT_EQ(get("/_control/spans?name=z")["dropped"].size(), 0u);
}

TEST_F(DevstackTest, IngestionRefusesWhatLangfuseRefuses) {
  // Built here because postSpans fixes the version header and the content type, which are what
  // this test varies.
  json env = {{"resourceSpans",
               {{{"scopeSpans", {{{"spans", {span("v", std::string(32, 'f'), json::array())}}}}}}}}};
  httplib::Client c("127.0.0.1", proc_->port());
  c.set_basic_auth("pk-lf-1", "sk-lf-1");
  struct Case {
    const char* name;
    std::string version, type;
    int want;
  } cases[] = {
      {"version 4", "4", "application/json", 200},
      {"version 3", "3", "application/json", 200},
      {"version 5", "5", "application/json", 400},
      {"a huge version", "99999999999999999999999", "application/json", 400},
      {"text body", "4", "text/plain", 400},
      {"form body", "4", "application/x-www-form-urlencoded", 400},
  };
  for (const auto& k : cases) {
    auto r = c.Post("/api/public/otel/v1/traces", {{"x-langfuse-ingestion-version", k.version}}, Dump(env),
                    k.type.c_str());
    ASSERT_TRUE(r) << k.name;
    EXPECT_EQ(r->status, k.want) << k.name;
  }
  // Two of the six cases answer 200, and just those two left a span.
  EXPECT_EQ(get("/_control/spans?name=v")["spans"].size(), 2u);
  // Rate limits and refused projects are scripted like any other answer.
  for (int status : {429, 403}) {
    post("/_control/fault", {{"path_prefix", "/api/public/otel"}, {"status", status}}, "");
    auto r = c.Post("/api/public/otel/v1/traces", {{"x-langfuse-ingestion-version", "4"}}, Dump(env),
                    "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status);
  }
  // Still two: a request answered by a fault with a status does not store its spans.
  EXPECT_EQ(get("/_control/spans?name=v")["spans"].size(), 2u);
}

// Protobuf wire helpers: enough to build one export request.
std::string varint(uint64_t v) {
  // Seven bits per byte, lowest first, with the top bit set while more follow: 300 becomes 0xAC
  // 0x02. The do loop makes 0 come out as one byte instead of none.
  std::string s;
  do {
    s += char((v & 0x7f) | (v > 0x7f ? 0x80 : 0));
    v >>= 7;
  } while (v);
  return s;
}
// Wire type 2, a length followed by bytes: field(1, "rec") is 0x0A 0x03 "rec". Nested messages
// have the same form, so calls nest to build the tree.
std::string field(int num, const std::string& bytes) {
  return varint(uint64_t(num) << 3 | 2) + varint(bytes.size()) + bytes;
}
// Wire type 1: eight bytes, lowest first, with no length.
std::string fixed64(int num, uint64_t v) {
  std::string s = varint(uint64_t(num) << 3 | 1);
  for (int i = 0; i < 8; ++i) s += char(v >> (8 * i));
  return s;
}
// Wire type 0: intField(3, 7) is 0x18 0x07.
std::string intField(int num, uint64_t v) { return varint(uint64_t(num) << 3) + varint(v); }
// One OTLP attribute: the key is field 1 and the already encoded value message is field 2.
std::string kv(const std::string& k, const std::string& any) { return field(1, k) + field(2, any); }

TEST_F(DevstackTest, ProtobufAndGzippedExportsAreTakenToo) {
  std::string tags = field(5, field(1, field(1, "tool:cursor")) + field(1, field(1, "machine:L9")));
  // The ids are raw bytes here, 16 and 8 of them, while the JSON form carries them as hex text.
  // The stored span is expected to have the hex form either way.
  std::string sp = field(1, std::string(16, '\xab')) + field(2, std::string(8, '\x01')) +
                   field(5, "selftest") + intField(6, 1) + fixed64(7, 1700000000000000001ULL) +
                   fixed64(8, 1700000000000000002ULL) + field(9, kv("langfuse.trace.tags", tags)) +
                   field(9, kv("n", intField(3, 7))) + field(15, intField(3, 1));
  std::string req = field(1, field(1, field(1, kv("service.name", field(1, "rec")))) +
                                 field(2, field(1, field(1, "scope-x")) + field(2, sp)));
  httplib::Client c("127.0.0.1", proc_->port());
  c.set_basic_auth("pk-lf-1", "sk-lf-1");
  EXPECT_EQ(c.Post("/api/public/otel/v1/traces", req, "application/x-protobuf")->status, 200);
  // With three bytes cut off, the outer length promises more than the body holds, so decoding must
  // fail instead of taking a partial span.
  EXPECT_EQ(
      c.Post("/api/public/otel/v1/traces", req.substr(0, req.size() - 3), "application/x-protobuf")
          ->status,
      400);
  EXPECT_EQ(c.Post("/api/public/otel/v1/traces", req, "text/plain")->status, 400);

  auto spans = get("/_control/spans")["spans"];
  // One span from three requests, so neither the truncated nor the text/plain one was stored.
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0]["traceId"], "abababababababababababababababab");
  EXPECT_EQ(spans[0]["spanId"], "0101010101010101");
  // Compared as text: this value is above 2^53, and a double would lose its last digit.
  EXPECT_EQ(spans[0]["endTimeUnixNano"], "1700000000000000002");
  EXPECT_EQ(spans[0]["attributes"]["n"], 7);
  EXPECT_EQ(spans[0]["resource"]["service.name"], "rec");
  EXPECT_EQ(spans[0]["scope"]["name"], "scope-x");
  EXPECT_EQ(spans[0]["status"]["code"], 1);
  // The span is named "selftest" and tagged tool:cursor and machine:L9, which is enough for cursor
  // on L9; it has no "selftest" tag.
  EXPECT_EQ(get("/v1/selftest/L9", "tok")["cursor"], true);

  // A gzip-encoded JSON export is undone before parsing.
  json env = {
      {"resourceSpans",
       {{{"scopeSpans", {{{"spans", {span("gz", std::string(32, '1'), json::array())}}}}}}}}};
  httplib::Headers h = {{"Content-Encoding", "gzip"}};
  EXPECT_EQ(c.Post("/api/public/otel/v1/traces", h, gzip(Dump(env)), "application/json")->status,
            200);
  EXPECT_EQ(get("/_control/spans?name=gz")["spans"].size(), 1u);
}

TEST_F(DevstackTest, SelftestTurnsTrueForTheToolWhoseSpanCarriesThisLaptop) {
  EXPECT_EQ(get("/v1/selftest/L1", "tok"),
            json::parse(R"({"claude":false,"codex":false,"cursor":false})"));
  // The first span should count for L1. The second names another laptop, and the third has the
  // right laptop but is not named "selftest". The tag tool:claude-code is answered under "claude".
  ASSERT_EQ(
      postSpans(json::array(
          {span("selftest", std::string(32, 'c'), {"selftest", "tool:claude-code", "machine:L1"}),
           span("selftest", std::string(32, 'd'), {"selftest", "tool:codex", "machine:L2"}),
           span("other", std::string(32, 'e'), {"tool:cursor", "machine:L1"})})),
      200);
  EXPECT_EQ(get("/v1/selftest/L1", "tok"),
            json::parse(R"({"claude":true,"codex":false,"cursor":false})"));
  EXPECT_EQ(get("/v1/selftest/L2", "tok")["codex"], true);
}

TEST_F(DevstackTest, ScriptedFaultsAnswerTheNextRequests) {
  // A count of 2 covers the first two heartbeats and lets the third through. The policy request
  // between them does not match the prefix and so uses up none of it.
  ASSERT_EQ(post("/_control/fault",
                 {{"path_prefix", "/v1/heartbeat"}, {"status", 503}, {"count", 2}}, ""),
            200);
  json hb = {{"laptop_id", "L1"}, {"queue_size", 0}};
  EXPECT_EQ(post("/v1/heartbeat", hb), 503);
  EXPECT_EQ(get("/v1/policy", "tok")["company_domains"], json::array());  // other paths unaffected
  EXPECT_EQ(post("/v1/heartbeat", hb), 503);
  EXPECT_EQ(post("/v1/heartbeat", hb), 200);
  auto beats = get("/_control/heartbeats")["heartbeats"];
  // One record from three heartbeats: the two answered 503 were not stored.
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(beats[0]["body"], hb);

  // A dropped connection and a hang both leave the client without an answer.
  post("/_control/fault", {{"path_prefix", "/v1/policy"}, {"drop", true}}, "");
  EXPECT_FALSE(client().Get("/v1/policy"));
  post("/_control/fault", {{"path_prefix", "/v1/policy"}, {"hang", true}, {"hang_ms", 60000}}, "");
  // The client gives up after 1 second, well before the 60-second hang would end.
  auto c = client();
  c.set_read_timeout(1, 0);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.Get("/v1/policy"));
  // Tells a hang from a drop: a closed connection would have failed at once. The limit is a little
  // under the timeout to allow for timer slack.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
  // The hang was used up by the request above, so the next one is answered normally.
  EXPECT_EQ(client().Get("/v1/policy")->status, 200);
  // A cut answer announces its whole length and closes after cut_at bytes.
  post("/_control/fault", {{"path_prefix", "/v1/policy"}, {"status", 200}, {"body", "0123456789"}, {"cut_at", 4}}, "");
  auto cut = client().Get("/v1/policy");
  // A client may report a short answer as an error or hand over the part it got; both are
  // accepted, but not the full 10 bytes.
  EXPECT_TRUE(!cut || cut->body.size() < 10) << cut->body;
  auto reqs = get("/_control/requests?name=/v1/policy")["requests"];
  ASSERT_GE(reqs.size(), 3u);
  // Entry 0 is the policy read made between the heartbeats, so entry 1 is the dropped one.
  EXPECT_EQ(reqs[1]["outcome"], "dropped");
}

TEST_F(DevstackTest, UploadFaultsLoseTheAnswerOrConflictAtTheTrueOffset) {
  const std::string path = "/v1/raw/L1/claude/projects/p/f.jsonl";
  put(path, 0, "one\n");
  // Stored, then the connection closes without the answer.
  post("/_control/fault", {{"path_prefix", "/v1/raw/"}, {"method", "PUT"}, {"lose_answer", true}}, "");
  // 0 is put()'s mark for no answer. The 4 bytes were stored all the same, so the count read next
  // is 8, and a client that sent the chunk again at 4 would get a 409.
  EXPECT_EQ(put(path, 4, "two\n").status, 0);
  EXPECT_EQ(get("/v1/raw/state/L1", "tok")["files"]["claude/projects/p/f.jsonl"], 8);
  // A 409 that names where the backup really ends, storing nothing.
  post("/_control/fault", {{"path_prefix", "/v1/raw/"}, {"conflict", true}}, "");
  // Offset 8 is the correct one, so this 409 comes from the fault alone.
  auto c = put(path, 8, "three\n");
  EXPECT_EQ(c.status, 409);
  EXPECT_EQ(c.body["stored_offset"], 8);
  EXPECT_EQ(client().Get("/_control/raw/bytes?laptop_id=L1&name=claude/projects/p/f.jsonl")->body, "one\ntwo\n");
  auto reqs = get("/_control/requests?name=/v1/raw/L1/claude/projects/p/f.jsonl")["requests"];
  // Three uploads are logged, the lost and the refused one included; the state read has another
  // path and is not among them.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1]["outcome"], "lost");
  // A fault with a chance takes only part of the requests, and its count only for those.
  ASSERT_EQ(post("/_control/fault", {{"path_prefix", "/v1/policy"}, {"status", 503}, {"count", -1}, {"chance", 0.5}}, ""),
            200);
  // With chance 0.5 about 100 of 200 are refused, with a standard deviation near 7, so the limits
  // of 50 and 150 are some seven deviations away and a chance failure is very unlikely.
  int refused = 0;
  for (int i = 0; i < 200; ++i) refused += client().Get("/v1/policy")->status == 503;
  EXPECT_GT(refused, 50);
  EXPECT_LT(refused, 150);
  // hits counts the requests the fault took, not the ones it let pass. back() is the newest fault.
  EXPECT_EQ(get("/_control/faults")["faults"].back()["hits"], refused);
  // 0 is refused because a chance must be above 0; such a fault could never act.
  EXPECT_EQ(post("/_control/fault", {{"path_prefix", "/v1/policy"}, {"status", 503}, {"chance", 0}}, ""), 400);
}

TEST_F(DevstackTest, RegistrationGivesIdsAndRefreshKeepsTheBackendsName) {
  // Sent directly because post() returns just the status and this test needs the answer's body.
  // The empty laptop_id asks for a new id.
  json first = json::parse(client()
                               .Post("/v1/laptops/register",
                                     R"({"name":"Ann  Lee-Smith","laptop_id":"","refresh":false})",
                                     "application/json")
                               ->body);
  std::string id = first["laptop_id"];
  EXPECT_FALSE(id.empty());
  // The two spaces collapse into a single hyphen.
  EXPECT_EQ(first["name_slug"], "ann-lee-smith");
  post("/_control/laptops", {{"laptop_id", id}, {"name", "Ann Lee"}}, "");
  json refreshed = json::parse(
      client()
          .Post("/v1/laptops/register",
                Dump({{"name", "Old"}, {"laptop_id", id}, {"refresh", true}}), "application/json")
          ->body);
  // The client sent "Old", yet the name set through /_control/laptops comes back, with a slug made
  // from it.
  EXPECT_EQ(refreshed, json({{"laptop_id", id}, {"name", "Ann Lee"}, {"name_slug", "ann-lee"}}));
  // A name made only of punctuation is refused, and the count that follows shows it left no
  // registration.
  EXPECT_EQ(post("/v1/laptops/register", {{"name", "!!!"}}), 400);
  EXPECT_EQ(get("/_control/registrations")["registrations"].size(), 2u);
}

TEST_F(DevstackTest, EverythingSurvivesARestart) {
  put("/v1/raw/L1/claude/projects/p/s.jsonl", 0, "line\n");
  post("/v1/events", {{"laptop_id", "L1"}, {"type", "uninstalled"}, {"details", json::object()}});
  post("/_control/policy",
       {{"company_accounts", {"a@co.example"}},
        {"company_domains", {"co.example"}},
        {"company_only_tools", {"claude"}}},
       "");
  postSpans(json::array({span("selftest", std::string(32, 'f'), {"tool:cursor", "machine:L1"})}));
  EXPECT_EQ(proc_->Stop(), 0);  // SIGTERM is a clean exit
  // The new process asks for port 0 again, so its port may differ; the helpers read proc_->port()
  // on each call.
  proc_->Start();
  EXPECT_EQ(get("/v1/raw/state/L1", "tok")["files"]["claude/projects/p/s.jsonl"], 5);
  // Appending proves the file can still grow after the restart: 5 bytes before, 5 more now.
  EXPECT_EQ(put("/v1/raw/L1/claude/projects/p/s.jsonl", 5, "more\n").body["stored_offset"], 10);
  EXPECT_EQ(get("/v1/policy", "tok")["company_only_tools"], json({"claude"}));
  EXPECT_EQ(get("/v1/selftest/L1", "tok")["cursor"], true);
  EXPECT_EQ(get("/_control/events")["events"][0]["body"]["type"], "uninstalled");
  std::string port;
  std::getline(*std::make_unique<std::ifstream>(dir_ / "port"), port);
  // The port file has to name the second process's port, not the one left by the first.
  EXPECT_EQ(port, std::to_string(proc_->port()));

  // Checked after the restart, so the reset must also clear data that was loaded from disk.
  post("/_control/reset", json::object(), "");
  EXPECT_EQ(get("/v1/raw/state/L1", "tok")["files"], json::object());
  EXPECT_EQ(get("/_control/spans")["spans"].size(), 0u);
}

// Runs only under the ctest fixture (DEVSTACK_PORT_FILE set): the shared
// instance is up and takes its token.
TEST(DevstackFixture, SharedInstanceAnswers) {
  // Without the variable the test is skipped, not failed, so the program can also be run by hand.
  const char* port_file = std::getenv("DEVSTACK_PORT_FILE");
  if (!port_file) GTEST_SKIP() << "not under the devstack fixture";
  std::ifstream f(port_file);
  int port = 0;
  ASSERT_TRUE(f >> port);
  httplib::Client c("127.0.0.1", port);
  // DEVSTACK_TOKEN must be set together with DEVSTACK_PORT_FILE and hold the shared instance's
  // token.
  c.set_bearer_token_auth(std::getenv("DEVSTACK_TOKEN"));
  auto r = c.Get("/v1/policy");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

}  // namespace
}  // namespace devstack
