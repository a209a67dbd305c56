#include "platform/http.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

namespace quorvane::platform {
namespace {

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What the callbacks collect during one transfer.
struct Transfer {
  HttpResponse resp;
  size_t limit = 0;
  bool headers_done = false;  // a final (non-1xx) status and its headers arrived
};

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim answer's headers are not the answer's.
    t->resp.headers.clear();
    size_t sp = line.find(' ');
    t->resp.status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
  } else if (line.empty()) {
    if (t->resp.status >= 200) t->headers_done = true;
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    t->resp.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  size_t room = t->limit - t->resp.body.size();
  if (len > room) len = room;
  t->resp.body.append(data, len);
  // Returning less than offered ends the transfer: nothing past the limit is read.
  return t->resp.body.size() >= t->limit ? 0 : size * n;
}

bool loopback(const std::string& url) {
  size_t start = url.find("://");
  if (start == std::string::npos) return false;
  std::string_view rest = std::string_view(url).substr(start + 3);
  for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"}) {
    if (rest.starts_with(host) &&
        (rest.size() == host.size() || rest[host.size()] == ':' || rest[host.size()] == '/'))
      return true;
  }
  return false;
}

}  // namespace

struct HttpClient::Impl {
  CURL* easy = nullptr;
};

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {
  globalInit();
  impl_->easy = curl_easy_init();
}

HttpClient::~HttpClient() {
  if (impl_->easy != nullptr) curl_easy_cleanup(impl_->easy);
}

Result<HttpResponse> HttpClient::Do(const HttpRequest& req) {
  const std::string what = req.method + " " + req.url;
  CURL* c = impl_->easy;
  if (c == nullptr) return Fail(what + ": cannot set up the HTTP client");
  curl_easy_reset(c);  // keeps the connection cache

  char errbuf[CURL_ERROR_SIZE] = {};
  Transfer t;
  t.limit = req.body_limit;
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "quorvane");
  if (req.limit.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.limit.count()));
  // A loopback server is never reached through a proxy.
  if (loopback(req.url)) curl_easy_setopt(c, CURLOPT_PROXY, "");

  if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  curl_slist* headers = nullptr;
  bool has_type = false;
  for (const auto& [k, v] : req.headers) {
    if (k.size() == 12 && curl_strnequal(k.c_str(), "Content-Type", 12)) has_type = true;
    headers = curl_slist_append(headers, (k + ": " + v).c_str());
  }
  headers = curl_slist_append(headers, "Expect:");
  if (!has_type) headers = curl_slist_append(headers, "Content-Type:");  // no form type of curl's own
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);

  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  CURLcode rc = curl_easy_perform(c);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);

  if (rc != CURLE_OK && !t.headers_done) {
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
    return Fail(what + ": " + text);
  }
  long code = 0;
  if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code > 0) t.resp.status = int(code);
  return std::move(t.resp);
}

}  // namespace quorvane::platform

namespace quorvane::platform {
namespace {

struct StreamTransfer {
  const HttpStreamRequest* req = nullptr;
  Transfer head;  // status and headers only
  std::chrono::steady_clock::time_point last;
  std::string stop;  // why this side ended the transfer
};

size_t onStreamHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<StreamTransfer*>(user);
  t->last = std::chrono::steady_clock::now();
  bool before = t->head.headers_done;
  size_t r = onHeader(data, size, n, &t->head);
  if (!before && t->head.headers_done && t->req->on_headers) t->req->on_headers(t->head.resp.status, t->head.resp.headers);
  return r;
}

size_t onStreamBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<StreamTransfer*>(user);
  t->last = std::chrono::steady_clock::now();
  if (t->head.resp.status != 200) {
    t->stop = "not read";
    return 0;
  }
  if (!t->req->on_data(std::string_view(data, size * n))) {
    t->stop = "stopped by the receiver";
    return 0;
  }
  return size * n;
}

// Curl calls this about once a second even while nothing arrives: the idle limit and the
// caller's cancellation are checked here.
int onStreamProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<StreamTransfer*>(user);
  if (t->req->cancelled && t->req->cancelled()) {
    t->stop = "cancelled";
    return 1;
  }
  auto quiet = std::chrono::steady_clock::now() - t->last;
  if (quiet > t->req->idle) {
    t->stop = "no data for " + std::to_string(t->req->idle.count() / 1000) + " seconds";
    return 1;
  }
  return 0;
}

}  // namespace

Result<HttpStreamResult> HttpClient::Stream(const HttpStreamRequest& req) {
  const std::string what = "GET " + req.url;
  CURL* c = impl_->easy;
  if (c == nullptr) return Fail(what + ": cannot set up the HTTP client");
  curl_easy_reset(c);
  char errbuf[CURL_ERROR_SIZE] = {};
  StreamTransfer t;
  t.req = &req;
  t.last = std::chrono::steady_clock::now();
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "quorvane");
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.idle.count()));
  if (loopback(req.url)) curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onStreamHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onStreamBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onStreamProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  CURLcode rc = curl_easy_perform(c);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);

  std::string text = !t.stop.empty() ? t.stop : errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
  if (!t.head.headers_done) {
    if (t.stop.starts_with("no data")) text = "no answer within " + std::to_string(req.idle.count() / 1000) + " seconds";
    return Fail(what + ": " + text);
  }
  HttpStreamResult out;
  out.status = t.head.resp.status;
  out.headers = std::move(t.head.resp.headers);
  if (rc != CURLE_OK && out.status == 200) out.body = Fail(text);
  return out;
}

}  // namespace quorvane::platform
