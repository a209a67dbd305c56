// HTTP(S) exchanges: libcurl on Linux, WinHTTP (the system's proxy settings and certificate
// store) on Windows.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quorvane::platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // http:// or https://
  HttpHeaders headers;
  std::string body;  // sent with a Content-Length when the method is not GET
  // Limit on the whole exchange: connect, send, headers and reading the answer. 0: none.
  std::chrono::milliseconds limit{0};
  // At most this many answer bytes are read; the rest is never taken off the connection.
  size_t body_limit = 1 << 20;
};

struct HttpResponse {
  int status = 0;
  HttpHeaders headers;  // names as the server sent them
  std::string body;     // at most body_limit bytes
  // The first header of that name (any letter case); empty when absent.
  std::string Header(std::string_view name) const {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    for (const auto& [k, v] : headers) {
      if (k.size() != name.size()) continue;
      bool same = true;
      for (size_t i = 0; i < k.size() && same; ++i) same = lower(k[i]) == lower(name[i]);
      if (same) return v;
    }
    return {};
  }
};

// A GET whose answer body is handed over in pieces as it arrives (downloads).
struct HttpStreamRequest {
  std::string url;
  HttpHeaders headers;
  // The longest wait for the answer's headers and, after them, for any further data; every
  // timeout of the system's HTTP stack is set to this, never shorter.
  std::chrono::milliseconds idle{60000};
  // Called once when the answer's status and headers are in, before any of the body.
  std::function<void(int status, const HttpHeaders& headers)> on_headers;
  // Each piece of a 200 answer's body; returning false ends the transfer.
  std::function<bool(std::string_view)> on_data;
  // Polled about every 100 ms, possibly from another thread; true ends the exchange.
  std::function<bool()> cancelled;
};

struct HttpStreamResult {
  int status = 0;
  HttpHeaders headers;
  // Whether the body arrived whole (only read for status 200): else why it broke off (the
  // idle limit, cancelled, the connection, on_data said stop).
  Status body;
};

// A developer's own proxy settings, recorded in their context for a service that cannot see
// them (a per-user PAC address is invisible to SYSTEM).
struct ProxySettings {
  bool auto_detect = false;
  std::string pac_url;  // automatic configuration script
  std::string proxy;    // "host:port", a URL, or WinHTTP's "scheme=host:port;..." list
  std::string bypass;   // "<local>;*.corp" or a no_proxy list
  bool Empty() const { return !auto_detect && pac_url.empty() && proxy.empty(); }
  bool operator==(const ProxySettings&) const = default;
};

// The current user's proxy settings: their Internet settings on Windows; https_proxy (or
// http_proxy) and no_proxy elsewhere.
Result<ProxySettings> UserProxySettings();

enum class ProxyRoute { kAutomatic, kScript, kNamed, kDirect };
// Whether a recorded configuration script may be fetched: only over https (any user can
// write the record; over plain http anyone on the way could answer for the script).
inline bool ScriptFetchable(std::string_view pac_url) {
  if (pac_url.size() < 9) return false;
  std::string_view scheme = pac_url.substr(0, 8);
  const char* want = "https://";
  for (size_t i = 0; i < 8; ++i) {
    char c = scheme[i] >= 'A' && scheme[i] <= 'Z' ? char(scheme[i] - 'A' + 'a') : scheme[i];
    if (c != want[i]) return false;
  }
  return true;
}
// What a request goes through. A proxy that automatic detection found wins (the network
// says so); then the recorded script (https only), then the recorded proxy; else none.
inline ProxyRoute ChooseProxy(bool automatic_found, const ProxySettings& recorded) {
  if (automatic_found) return ProxyRoute::kAutomatic;
  if (ScriptFetchable(recorded.pac_url)) return ProxyRoute::kScript;
  if (!recorded.proxy.empty()) return ProxyRoute::kNamed;
  return ProxyRoute::kDirect;
}

// One HTTP client; it may reuse connections between its exchanges. One thread at a time.
// No credentials are ever sent on their own: a proxy that asks for a login (407) is an
// answer with that status, never answered with the machine account's logon.
//
// Do fails only when no answer arrived (refused connection, name, TLS, time limit, an
// unsupported scheme...): the error's text is "<METHOD> <url>: <the system's text>". Once
// the status and headers are in, trouble while reading the body (the time limit, a closed
// connection) only shortens the body.
class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  [[nodiscard]] Result<HttpResponse> Do(const HttpRequest& req);
  // Redirects are answers like any other. Fails ("GET <url>: <text>") when no answer's
  // headers arrived: refused, name, TLS, no answer within the idle limit, cancelled.
  [[nodiscard]] Result<HttpStreamResult> Stream(const HttpStreamRequest& req);
  // Settings used when automatic detection finds no proxy (ChooseProxy). Loopback
  // addresses are always reached directly.
  void SetFallbackProxy(const ProxySettings& p);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane::platform
