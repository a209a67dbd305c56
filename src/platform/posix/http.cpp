/*
 * Runs HTTP requests through a libcurl opened at run time: Do returns a whole answer, Stream hands
 * a long one on piece by piece. lib() loads the table of curl functions once, and the other code
 * calls curl through it. A client owns one curl handle, so it carries one transfer at a time. Do
 * and Stream each reset that handle, set their options, let callbacks fill a struct on their own
 * stack, and then judge the transfer by curl's result code together with what the callbacks noted.
 */
#include "platform/http.h"

// The library is called through pointers (see lib()), so its type-checking macros must not
// stand in for the names.
#define CURL_DISABLE_TYPECHECK 1
#include <curl/curl.h>
#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

namespace quorvane::platform {
namespace {

// libcurl is opened on first use: the hook, which never speaks HTTP and runs while an AI
// tool waits, then starts without loading it and the thirty libraries it brings along.
struct CurlLib {
  std::string error;  // empty: loaded
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  void (*easy_reset)(CURL*) = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
  int (*strnequal)(const char*, const char*, size_t) = nullptr;
};

// Stores the looked-up address in fn with the type the field already has. Only the first missing
// name is kept in error; the later lookups still run, so a table with an error may be partly
// filled and must not be called through.
template <typename F>
void bind(void* handle, const char* name, F& fn, std::string& error) {
  fn = reinterpret_cast<F>(::dlsym(handle, name));
  if (fn == nullptr && error.empty()) error = std::string("libcurl: no ") + name;
}

CurlLib loadCurl() {
  CurlLib l;
  // The handle is never closed, because the pointers taken from it are valid only while the
  // library stays loaded.
  void* h = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* why = ::dlerror();
    l.error = std::string("libcurl.so.4 could not be loaded: ") + (why != nullptr ? why : "unknown");
    return l;
  }
  bind(h, "curl_global_init", l.global_init, l.error);
  bind(h, "curl_easy_init", l.easy_init, l.error);
  bind(h, "curl_easy_cleanup", l.easy_cleanup, l.error);
  bind(h, "curl_easy_reset", l.easy_reset, l.error);
  bind(h, "curl_easy_setopt", l.easy_setopt, l.error);
  bind(h, "curl_easy_perform", l.easy_perform, l.error);
  bind(h, "curl_easy_getinfo", l.easy_getinfo, l.error);
  bind(h, "curl_easy_strerror", l.easy_strerror, l.error);
  bind(h, "curl_slist_append", l.slist_append, l.error);
  bind(h, "curl_slist_free_all", l.slist_free_all, l.error);
  bind(h, "curl_strnequal", l.strnequal, l.error);
  if (l.error.empty()) l.global_init(CURL_GLOBAL_DEFAULT);
  return l;
}

// The static is initialised once even when several threads arrive together, so curl's global
// set-up also runs once. A failed load is remembered too: later calls see the same error and no
// second attempt is made.
const CurlLib& lib() {
  static const CurlLib l = loadCurl();
  return l;
}

// What the callbacks collect during one transfer.
struct Transfer {
  HttpResponse resp;
  size_t limit = 0;
  bool headers_done = false;  // a final (non-1xx) status and its headers arrived
};

// Takes one header line per call, the status line and the closing blank line included. In
// "HTTP/1.1 404 Not Found" the first space is at index 8, so the three characters from 9 give 404.
// A "100 Continue" block leaves headers_done false at its blank line, since 100 is below 200. A
// line without a colon is dropped.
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

// With a limit of 10 and 8 bytes held, a piece of 5 finds room for 2: they are appended, the body
// reaches 10 and 0 is returned. Curl reports that as a write error, which Do must expect. The body
// never grows past the limit, so the subtraction for room cannot wrap.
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
  // Stays null when the library or the handle could not be set up; Do and Stream test it before
  // any other curl call.
  CURL* easy = nullptr;
  ProxySettings fallback;
};

namespace {

bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

// libcurl takes the proxy variables itself; the recorded settings only fill in when they
// name none for this scheme.
void setProxy(CURL* c, const std::string& url, const ProxySettings& fallback) {
  // Decided before the environment and the fallback are looked at, so neither has a say for a
  // loopback address.
  if (loopback(url)) {
    lib().easy_setopt(c, CURLOPT_PROXY, "");
    return;
  }
  bool https = url.starts_with("https:");
  // Mirrors the names libcurl itself reads. It takes http_proxy in lower case only, so HTTP_PROXY
  // does not count as found.
  bool found = (https ? envSet("https_proxy") || envSet("HTTPS_PROXY") : envSet("http_proxy")) ||
               envSet("all_proxy") || envSet("ALL_PROXY");
  // For any other route the proxy options stay untouched and libcurl's own reading of the
  // environment applies.
  if (ChooseProxy(found, fallback) != ProxyRoute::kNamed) return;
  lib().easy_setopt(c, CURLOPT_PROXY, fallback.proxy.c_str());
  if (!fallback.bypass.empty()) lib().easy_setopt(c, CURLOPT_NOPROXY, fallback.bypass.c_str());
}

}  // namespace

// The first variable that is set and not empty wins, in the order listed: an empty https_proxy is
// passed over in favour of HTTPS_PROXY. With none set the fields stay as constructed, which is not
// an error.
Result<ProxySettings> UserProxySettings() {
  ProxySettings p;
  for (const char* name : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
      p.proxy = v;
      break;
    }
  }
  for (const char* name : {"no_proxy", "NO_PROXY"}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') {
      p.bypass = v;
      break;
    }
  }
  return p;
}

void HttpClient::SetFallbackProxy(const ProxySettings& p) { impl_->fallback = p; }

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {
  if (lib().error.empty()) impl_->easy = lib().easy_init();
}

HttpClient::~HttpClient() {
  if (impl_->easy != nullptr) lib().easy_cleanup(impl_->easy);
}

// Fails only when no answer can be given; an HTTP error status such as 404 is a normal result. The
// reset also drops the callback pointers of the previous call, which aimed at a struct that no
// longer exists.
Result<HttpResponse> HttpClient::Do(const HttpRequest& req) {
  const std::string what = req.method + " " + req.url;
  CURL* c = impl_->easy;
  if (c == nullptr) return Fail(what + ": cannot set up the HTTP client" + (lib().error.empty() ? "" : ": " + lib().error));
  lib().easy_reset(c);  // keeps the connection cache

  char errbuf[CURL_ERROR_SIZE] = {};
  Transfer t;
  t.limit = req.body_limit;
  lib().easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  lib().easy_setopt(c, CURLOPT_URL, req.url.c_str());
  lib().easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  lib().easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  lib().easy_setopt(c, CURLOPT_USERAGENT, "quorvane");
  // Covers the whole transfer, connecting included. A limit of zero or less sets no time limit.
  if (req.limit.count() > 0) lib().easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.limit.count()));
  setProxy(c, req.url, impl_->fallback);

  if (req.method == "GET") {
    lib().easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else {
    // Curl does not copy these bytes, so req.body must stay unchanged until easy_perform returns.
    // The explicit size lets a body contain zero bytes. The option also makes the request a POST;
    // for a method such as PUT, CURLOPT_CUSTOMREQUEST then replaces just the word sent.
    lib().easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    lib().easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    if (req.method != "POST") lib().easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  curl_slist* headers = nullptr;
  bool has_type = false;
  for (const auto& [k, v] : req.headers) {
    // "Content-Type" is 12 characters long, so the size test keeps longer names that merely begin
    // with it from matching. The comparison ignores case.
    if (k.size() == 12 && lib().strnequal(k.c_str(), "Content-Type", 12)) has_type = true;
    headers = lib().slist_append(headers, (k + ": " + v).c_str());
  }
  // A name with nothing after the colon removes curl's own header: without this, curl may send
  // "Expect: 100-continue" with a larger body and wait for an interim answer first.
  headers = lib().slist_append(headers, "Expect:");
  if (!has_type) headers = lib().slist_append(headers, "Content-Type:");  // no form type of curl's own
  lib().easy_setopt(c, CURLOPT_HTTPHEADER, headers);

  lib().easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  lib().easy_setopt(c, CURLOPT_HEADERDATA, &t);
  lib().easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  lib().easy_setopt(c, CURLOPT_WRITEDATA, &t);

  CURLcode rc = lib().easy_perform(c);
  // The handle outlives this call while the header list and errbuf do not, so it must let go of
  // both. The text in errbuf is still read below.
  lib().easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  lib().slist_free_all(headers);
  lib().easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);

  // A proxy that refused the tunnel for want of a login answered: that answer, not a failure.
  long connect = 0;
  if (rc != CURLE_OK && lib().easy_getinfo(c, CURLINFO_HTTP_CONNECTCODE, &connect) == CURLE_OK && connect == 407) {
    HttpResponse resp;
    resp.status = 407;
    return resp;
  }
  // An error after complete headers is not a failure here: a body cut at body_limit ends in a
  // write error and is returned with the bytes kept so far.
  if (rc != CURLE_OK && !t.headers_done) {
    std::string text = errbuf[0] != '\0' ? std::string(errbuf) : lib().easy_strerror(rc);
    return Fail(what + ": " + text);
  }
  long code = 0;
  if (lib().easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK && code > 0) t.resp.status = int(code);
  return std::move(t.resp);
}

}  // namespace quorvane::platform

namespace quorvane::platform {
namespace {

struct StreamTransfer {
  // Borrowed from Stream's caller, which waits inside Stream for as long as the callbacks run.
  const HttpStreamRequest* req = nullptr;
  Transfer head;  // status and headers only
  // Time of the latest header or body piece; onStreamProgress measures the silence from it.
  std::chrono::steady_clock::time_point last;
  std::string stop;  // why this side ended the transfer
};

// on_headers runs at most once, on the blank line that turns headers_done true, and so before body
// pieces are passed on. It may be left unset.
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
  // A body with another status is refused at its first piece. Stream then returns status and
  // headers without a body error, because it reports one for 200 only.
  if (t->head.resp.status != 200) {
    t->stop = "not read";
    return 0;
  }
  // on_data is called without a test, so it must be set. Its view points into curl's buffer and is
  // valid only during the call.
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
  // A non-zero return makes curl abort the transfer. With an idle limit of 30000 ms, the first
  // check after more than 30 seconds of silence stops it.
  if (quiet > t->req->idle) {
    t->stop = "no data for " + std::to_string(t->req->idle.count() / 1000) + " seconds";
    return 1;
  }
  return 0;
}

}  // namespace

// Sets no limit on the total time, so a stream may run as long as pieces keep arriving. Fails only
// if no complete headers came; a later break on a 200 answer is put into the result's body
// instead.
Result<HttpStreamResult> HttpClient::Stream(const HttpStreamRequest& req) {
  const std::string what = "GET " + req.url;
  CURL* c = impl_->easy;
  if (c == nullptr) return Fail(what + ": cannot set up the HTTP client" + (lib().error.empty() ? "" : ": " + lib().error));
  lib().easy_reset(c);
  char errbuf[CURL_ERROR_SIZE] = {};
  StreamTransfer t;
  t.req = &req;
  // Set before the transfer starts, so that waiting for the first header counts as silence too.
  t.last = std::chrono::steady_clock::now();
  lib().easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  lib().easy_setopt(c, CURLOPT_URL, req.url.c_str());
  lib().easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  lib().easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  lib().easy_setopt(c, CURLOPT_USERAGENT, "quorvane");
  lib().easy_setopt(c, CURLOPT_HTTPGET, 1L);
  lib().easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.idle.count()));
  setProxy(c, req.url, impl_->fallback);
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers) headers = lib().slist_append(headers, (k + ": " + v).c_str());
  lib().easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  lib().easy_setopt(c, CURLOPT_HEADERFUNCTION, onStreamHeader);
  lib().easy_setopt(c, CURLOPT_HEADERDATA, &t);
  lib().easy_setopt(c, CURLOPT_WRITEFUNCTION, onStreamBody);
  lib().easy_setopt(c, CURLOPT_WRITEDATA, &t);
  lib().easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onStreamProgress);
  lib().easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // Curl leaves the progress function uncalled unless this is 0; cancellation and the idle limit
  // depend on it.
  lib().easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

  CURLcode rc = lib().easy_perform(c);
  lib().easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  lib().slist_free_all(headers);
  lib().easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);

  // The reason noted by a callback comes first, since curl would only report that a callback ended
  // the transfer.
  std::string text = !t.stop.empty() ? t.stop : errbuf[0] != '\0' ? std::string(errbuf) : lib().easy_strerror(rc);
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
