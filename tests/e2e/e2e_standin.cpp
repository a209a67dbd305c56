// node, uv and python for the install end-to-end test, packed as the real archives. As uv,
// "venv ... FOLDER" makes FOLDER's python (a copy of itself); other uv calls succeed. As
// python or node running a recorder script, it sends the hook event it was given to
// Langfuse as one span "e2e-recorded" (attributes session_id and the recorder's tags), with
// the address and keys of the recorder environment: the event's whole road ends at devstack.
#include <chrono>
#include <filesystem>
#include <random>

#include "base/json.h"
#include "base/path.h"
#include "platform/args.h"
#include "platform/http.h"
#include "platform/system.h"

namespace {

std::string base64(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8 | (unsigned char)in[i + 2];
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  if (i + 1 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16;
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    unsigned v = (unsigned char)in[i] << 16 | (unsigned char)in[i + 1] << 8;
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}

std::string hex(size_t digits) {
  static std::mt19937_64 rng(std::random_device{}());
  std::string s;
  while (s.size() < digits) s += "0123456789abcdef"[rng() & 15];
  return s;
}

int record() {
  using namespace quorvane;
  std::string input = platform::ReadAllStdin();
  auto event = json::Parse(input);
  std::string session;
  if (event && event->is_object())
    if (const json::Value* v = event->FindExact("session_id"); v != nullptr && v->is_string()) session = v->as_string();
  std::string tags = platform::Getenv("CC_LANGFUSE_TRACE_TAGS");
  auto attr = [](const std::string& k, const std::string& v) {
    return json::Value(json::Object{{"key", k}, {"value", json::Value(json::Object{{"stringValue", v}})}});
  };
  json::Value span(json::Object{{"traceId", hex(32)},
                                {"spanId", hex(16)},
                                {"name", "e2e-recorded"},
                                {"kind", 1},
                                {"startTimeUnixNano", "1"},
                                {"endTimeUnixNano", "2"},
                                {"attributes", json::Value(json::Array{attr("session_id", session),
                                                                       attr("langfuse.trace.tags", tags)})}});
  json::Value body(json::Object{
      {"resourceSpans",
       json::Value(json::Array{json::Value(json::Object{
           {"resource", json::Value(json::Object{{"attributes", json::Value(json::Array{})}})},
           {"scopeSpans", json::Value(json::Array{json::Value(json::Object{
                              {"scope", json::Value(json::Object{{"name", "e2e"}})},
                              {"spans", json::Value(json::Array{span})}})})}})})}});
  platform::HttpClient http;
  std::string auth = base64(platform::Getenv("LANGFUSE_PUBLIC_KEY") + ":" + platform::Getenv("LANGFUSE_SECRET_KEY"));
  auto r = http.Do({.method = "POST",
                    .url = platform::Getenv("LANGFUSE_BASE_URL") + "/api/public/otel/v1/traces",
                    .headers = {{"Content-Type", "application/json"}, {"Authorization", "Basic " + auth}},
                    .body = json::Write(body),
                    .limit = std::chrono::seconds(30)});
  return r && r->status == 200 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::vector<std::string> args = quorvane::platform::CommandLineArgs(argc, argv);
  fs::path self = quorvane::FsPath(args.empty() ? std::string(argv[0]) : args[0]);
  if (auto exe = quorvane::platform::ExecutablePath()) self = quorvane::FsPath(*exe);
  std::string name = quorvane::Utf8(self.stem());
  if (name == "uv") {
    if (args.size() > 2 && args[1] == "venv") {
      bool exe = self.extension() == ".exe";
      fs::path py = quorvane::FsPath(args.back()) / (exe ? "Scripts" : "bin") / (exe ? "python.exe" : "python");
      fs::create_directories(py.parent_path());
      fs::copy_file(self, py, fs::copy_options::overwrite_existing);
    }
    return 0;
  }
  if (args.size() > 1 && (name == "python" || name == "node")) return record();
  return 0;
}
