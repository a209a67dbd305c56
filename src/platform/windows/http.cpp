#include "platform/http.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <map>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/windows/wide.h"

namespace quorvane::platform {
namespace {

using Clock = std::chrono::steady_clock;

struct Inet {
  HINTERNET h = nullptr;
  Inet() = default;
  explicit Inet(HINTERNET x) : h(x) {}
  ~Inet() {
    if (h != nullptr) WinHttpCloseHandle(h);
  }
  Inet(const Inet&) = delete;
  Inet& operator=(const Inet&) = delete;
};

// WinHTTP's own codes, for a winhttp.dll without their texts (Wine's has none): a bare
// number tells the person reading the message nothing.
const char* knownText(DWORD code) {
  switch (code) {
    case 12001: return "No more handles could be generated at this time";
    case 12002: return "The operation timed out";
    case 12004: return "An internal error occurred in WinHTTP";
    case 12005: return "The URL is invalid";
    case 12006: return "The URL does not use a recognized protocol (http or https)";
    case 12007: return "The server name or address could not be resolved";
    case 12017: return "The operation was canceled";
    case 12029: return "A connection with the server could not be established";
    case 12030: return "The connection with the server was terminated abnormally";
    case 12031: return "The connection with the server was reset";
    case 12037: return "The server's certificate has expired or is not yet valid";
    case 12038: return "The server's certificate names another host";
    case 12044: return "The server asks for a client certificate";
    case 12045: return "The server's certificate was issued by an authority that is not trusted";
    case 12057: return "The server's certificate could not be checked for revocation";
    case 12152: return "The server returned an invalid or unrecognized response";
    case 12156: return "A redirect could not be followed";
    case 12157: return "An error occurred in the secure channel";
    case 12166: return "The proxy auto-configuration script failed";
    case 12167: return "The proxy auto-configuration script could not be downloaded";
    case 12169: return "The server's certificate is invalid";
    case 12170: return "The server's certificate has been revoked";
    case 12175: return "A security error occurred (TLS)";
    case 12180: return "No proxy auto-configuration was found";
    default: return nullptr;
  }
}

// WinHTTP's own codes (12xxx) have their texts in winhttp.dll, not in the system table.
std::string errorText(DWORD code) {
  std::string text;
  HMODULE mod = GetModuleHandleW(L"winhttp.dll");
  wchar_t* buf = nullptr;
  if (mod != nullptr) {
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE |
                                 FORMAT_MESSAGE_IGNORE_INSERTS,
                             mod, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    if (n > 0 && buf != nullptr) text = win::Narrow(std::wstring_view(buf, n));
    if (buf != nullptr) LocalFree(buf);
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  if (text.empty() && knownText(code) != nullptr) text = knownText(code);
  if (text.empty()) {
    std::string sys = win::ErrorText(code);
    return sys.rfind("error ", 0) == 0 ? sys : sys + " (" + std::to_string(code) + ")";
  }
  return text + " (" + std::to_string(code) + ")";
}

// Time left until the deadline in milliseconds for WinHTTP's timeouts; nullopt when the
// exchange has no limit, 0 when the time is up.
std::optional<int> remaining(const std::optional<Clock::time_point>& deadline) {
  if (!deadline) return std::nullopt;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 0x7fffffff));
}

// Gives every phase only the time that is left of the whole exchange. Waiting for the
// headers obeys only the receive-response timeout, so that one is set as well.
bool limitPhase(HINTERNET req, const std::optional<Clock::time_point>& deadline) {
  auto ms = remaining(deadline);
  if (!ms) return true;
  if (*ms == 0) {
    SetLastError(ERROR_WINHTTP_TIMEOUT);
    return false;
  }
  DWORD v = static_cast<DWORD>(*ms);
  return WinHttpSetTimeouts(req, *ms, *ms, *ms, *ms) &&
         WinHttpSetOption(req, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &v, sizeof v) &&
         WinHttpSetOption(req, WINHTTP_OPTION_RECEIVE_TIMEOUT, &v, sizeof v);
}

HttpHeaders parseHeaders(const std::string& raw) {
  HttpHeaders out;
  size_t pos = raw.find("\r\n");  // skip the status line
  while (pos != std::string::npos && pos + 2 < raw.size()) {
    size_t start = pos + 2;
    size_t end = raw.find("\r\n", start);
    std::string line = raw.substr(start, end == std::string::npos ? std::string::npos : end - start);
    pos = end;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    size_t v = colon + 1;
    while (v < line.size() && (line[v] == ' ' || line[v] == '\t')) ++v;
    out.emplace_back(line.substr(0, colon), line.substr(v));
  }
  return out;
}

std::string rawHeaders(HINTERNET req) {
  DWORD size = 0;
  WinHttpQueryHeaders(req, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &size,
                      WINHTTP_NO_HEADER_INDEX);
  if (size == 0) return {};
  std::wstring buf(size / sizeof(wchar_t) + 1, L'\0');
  if (!WinHttpQueryHeaders(req, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, buf.data(), &size,
                           WINHTTP_NO_HEADER_INDEX))
    return {};
  buf.resize(size / sizeof(wchar_t));
  return win::Narrow(buf);
}

// Reads at most limit bytes; a failure (the time limit, a closed connection) ends the body.
void readBody(HINTERNET req, size_t limit, const std::optional<Clock::time_point>& deadline, std::string& body) {
  char buf[64 * 1024];
  while (body.size() < limit) {
    if (!limitPhase(req, deadline)) return;
    DWORD want = static_cast<DWORD>(std::min(sizeof buf, limit - body.size()));
    DWORD got = 0;
    if (!WinHttpReadData(req, buf, want, &got) || got == 0) return;
    body.append(buf, got);
  }
}

}  // namespace

namespace {

struct Proxies {
  ProxySettings fallback;
  // Automatic detection (WPAD) can take seconds when the network has none: its answer per
  // host is kept for a while.
  struct Found {
    Clock::time_point at;
    bool automatic = false;
    std::wstring proxy, bypass;
  };
  std::map<std::wstring, Found> found;
  HINTERNET named = nullptr;  // a session through the recorded proxy
  std::wstring namedFor;
  ~Proxies() {
    if (named != nullptr) WinHttpCloseHandle(named);
  }
};

bool isLoopback(const std::wstring& host) { return host == L"127.0.0.1" || host == L"localhost" || host == L"[::1]" || host == L"::1"; }

// Asks WinHTTP which proxy serves url under the given options; the named proxy, if any.
bool proxyFor(HINTERNET session, const std::wstring& url, WINHTTP_AUTOPROXY_OPTIONS& opts, std::wstring& proxy,
              std::wstring& bypass) {
  WINHTTP_PROXY_INFO info{};
  if (!WinHttpGetProxyForUrl(session, url.c_str(), &opts, &info)) return false;
  bool named = info.dwAccessType == WINHTTP_ACCESS_TYPE_NAMED_PROXY && info.lpszProxy != nullptr && *info.lpszProxy != L'\0';
  if (named) proxy = info.lpszProxy;
  if (info.lpszProxyBypass != nullptr) bypass = info.lpszProxyBypass;
  if (info.lpszProxy != nullptr) GlobalFree(info.lpszProxy);
  if (info.lpszProxyBypass != nullptr) GlobalFree(info.lpszProxyBypass);
  return named;
}

// When the settings recorded in the developer's context apply (automatic detection found no
// proxy), the request goes through a session opened with that proxy; otherwise through the
// session's automatic handling. (A proxy set on the request itself is not honoured by every
// WinHTTP.)
HINTERNET sessionFor(HINTERNET session, Proxies& impl, const std::wstring& url, const std::wstring& host) {
  if (impl.fallback.Empty() || isLoopback(host)) return session;
  auto it = impl.found.find(host);
  if (it == impl.found.end() || Clock::now() - it->second.at > std::chrono::minutes(10)) {
    Proxies::Found f;
    f.at = Clock::now();
    WINHTTP_AUTOPROXY_OPTIONS opts{};
    opts.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
    opts.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    opts.fAutoLogonIfChallenged = TRUE;
    std::wstring p, b;
    f.automatic = proxyFor(session, url, opts, p, b);
    ProxyRoute route = ChooseProxy(f.automatic, impl.fallback);
    bool scripted = false;
    if (route == ProxyRoute::kScript) {
      // A script any user could have named: fetched without the machine account's logon.
      std::wstring pac = win::Widen(impl.fallback.pac_url);
      WINHTTP_AUTOPROXY_OPTIONS script{};
      script.dwFlags = WINHTTP_AUTOPROXY_CONFIG_URL;
      script.lpszAutoConfigUrl = pac.c_str();
      script.fAutoLogonIfChallenged = FALSE;
      scripted = proxyFor(session, url, script, f.proxy, f.bypass);
    }
    if (!f.automatic && !scripted && !impl.fallback.proxy.empty()) {
      f.proxy = win::Widen(impl.fallback.proxy);
      f.bypass = win::Widen(impl.fallback.bypass);
    }
    it = impl.found.insert_or_assign(host, std::move(f)).first;
  }
  const auto& f = it->second;
  if (f.automatic || f.proxy.empty()) return session;
  std::wstring key = f.proxy + L"|" + f.bypass;
  if (impl.named == nullptr || impl.namedFor != key) {
    if (impl.named != nullptr) WinHttpCloseHandle(impl.named);
    impl.named = WinHttpOpen(L"quorvane", WINHTTP_ACCESS_TYPE_NAMED_PROXY, f.proxy.c_str(),
                             f.bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : f.bypass.c_str(), 0);
    // A proxy from the recorded settings is one a user chose: it never gets the machine
    // account's credentials, whatever it calls itself (intranet or not).
    if (impl.named != nullptr) {
      DWORD high = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
      WinHttpSetOption(impl.named, WINHTTP_OPTION_AUTOLOGON_POLICY, &high, sizeof high);
    }
    impl.namedFor = impl.named != nullptr ? key : L"";
  }
  return impl.named != nullptr ? impl.named : session;
}

// A request through the recorded proxy never logs on by itself (set on the request too:
// not every WinHTTP takes the policy from the session).
void noAutoLogon(HINTERNET session, HINTERNET req, const Proxies& impl) {
  if (req == nullptr || session == nullptr || session != impl.named) return;
  DWORD high = WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH;
  WinHttpSetOption(req, WINHTTP_OPTION_AUTOLOGON_POLICY, &high, sizeof high);
}

}  // namespace

struct HttpClient::Impl {
  HINTERNET session = nullptr;
  Proxies proxies;
};

Result<ProxySettings> UserProxySettings() {
  WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
  if (!WinHttpGetIEProxyConfigForCurrentUser(&ie)) return Fail("the user's proxy settings: " + errorText(GetLastError()));
  ProxySettings p;
  p.auto_detect = ie.fAutoDetect != FALSE;
  if (ie.lpszAutoConfigUrl != nullptr) p.pac_url = win::Narrow(ie.lpszAutoConfigUrl);
  if (ie.lpszProxy != nullptr) p.proxy = win::Narrow(ie.lpszProxy);
  if (ie.lpszProxyBypass != nullptr) p.bypass = win::Narrow(ie.lpszProxyBypass);
  for (wchar_t* w : {ie.lpszAutoConfigUrl, ie.lpszProxy, ie.lpszProxyBypass})
    if (w != nullptr) GlobalFree(w);
  return p;
}

void HttpClient::SetFallbackProxy(const ProxySettings& p) {
  impl_->proxies.fallback = p;
  impl_->proxies.found.clear();
}

HttpClient::HttpClient() : impl_(std::make_unique<Impl>()) {
  // The system's proxy settings; older systems know only the default (WinHTTP) proxy.
  impl_->session = WinHttpOpen(L"quorvane", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                               WINHTTP_NO_PROXY_BYPASS, 0);
  if (impl_->session == nullptr)
    impl_->session = WinHttpOpen(L"quorvane", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                 WINHTTP_NO_PROXY_BYPASS, 0);
}

HttpClient::~HttpClient() {
  if (impl_->session != nullptr) WinHttpCloseHandle(impl_->session);
}

Result<HttpResponse> HttpClient::Do(const HttpRequest& req) {
  const std::string what = req.method + " " + req.url;
  auto fail = [&](DWORD code) { return Fail(what + ": " + errorText(code)); };
  std::optional<Clock::time_point> deadline;
  if (req.limit.count() > 0) deadline = Clock::now() + req.limit;
  if (impl_->session == nullptr) return Fail(what + ": cannot set up the HTTP client");

  std::wstring url = win::Widen(req.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = DWORD(-1);
  if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts)) return fail(GetLastError());
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
    return Fail(what + ": unsupported protocol scheme");
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  HINTERNET via = sessionFor(impl_->session, impl_->proxies, url, host);
  Inet conn(WinHttpConnect(via, host.c_str(), parts.nPort, 0));
  if (conn.h == nullptr) return fail(GetLastError());
  DWORD flags = parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0;
  std::wstring method = win::Widen(req.method);
  Inet r(WinHttpOpenRequest(conn.h, method.c_str(), path.c_str(), nullptr, WINHTTP_NO_REFERER,
                            WINHTTP_DEFAULT_ACCEPT_TYPES, flags));
  if (r.h == nullptr) return fail(GetLastError());
  noAutoLogon(via, r.h, impl_->proxies);
  // Redirects are answers of their own, as on the other systems.
  DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS;
  WinHttpSetOption(r.h, WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects, sizeof no_redirects);

  std::wstring headers;
  for (const auto& [k, v] : req.headers) headers += win::Widen(k + ": " + v + "\r\n");
  if (!limitPhase(r.h, deadline)) return fail(GetLastError());
  DWORD len = static_cast<DWORD>(req.body.size());
  if (!WinHttpSendRequest(r.h, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                          static_cast<DWORD>(headers.size()),
                          req.body.empty() ? WINHTTP_NO_REQUEST_DATA : const_cast<char*>(req.body.data()), len, len,
                          0))
    return fail(GetLastError());
  if (!limitPhase(r.h, deadline)) return fail(GetLastError());
  if (!WinHttpReceiveResponse(r.h, nullptr)) return fail(GetLastError());

  HttpResponse resp;
  DWORD status = 0, size = sizeof status;
  if (!WinHttpQueryHeaders(r.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                           &status, &size, WINHTTP_NO_HEADER_INDEX))
    return fail(GetLastError());
  resp.status = static_cast<int>(status);
  resp.headers = parseHeaders(rawHeaders(r.h));
  readBody(r.h, req.body_limit, deadline, resp.body);
  return resp;
}

}  // namespace quorvane::platform

namespace quorvane::platform {
namespace {

// Closes the request handle from a second thread when the caller cancels, which ends a
// blocking WinHTTP call at once; the handle is closed exactly once, by whoever is first.
class CancelWatch {
 public:
  CancelWatch(HINTERNET req, const std::function<bool()>& cancelled) : req_(req) {
    if (!cancelled) return;
    thread_ = std::thread([this, cancelled] {
      std::unique_lock lk(mu_);
      while (!done_) {
        if (cv_.wait_for(lk, std::chrono::milliseconds(100), [this] { return done_; })) break;
        lk.unlock();
        bool stop = cancelled();
        lk.lock();
        if (stop && !done_) {
          fired_ = true;
          WinHttpCloseHandle(req_);
          return;
        }
      }
    });
  }
  ~CancelWatch() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (!fired_) WinHttpCloseHandle(req_);
  }
  bool fired() {
    std::lock_guard lk(mu_);
    return fired_;
  }

 private:
  HINTERNET req_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false, fired_ = false;
  std::thread thread_;
};

}  // namespace

Result<HttpStreamResult> HttpClient::Stream(const HttpStreamRequest& req) {
  const std::string what = "GET " + req.url;
  if (impl_->session == nullptr) return Fail(what + ": cannot set up the HTTP client");
  std::wstring url = win::Widen(req.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = DWORD(-1);
  if (!WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts))
    return Fail(what + ": " + errorText(GetLastError()));
  if (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)
    return Fail(what + ": unsupported protocol scheme");
  std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";
  HINTERNET via = sessionFor(impl_->session, impl_->proxies, url, host);
  Inet conn(WinHttpConnect(via, host.c_str(), parts.nPort, 0));
  if (conn.h == nullptr) return Fail(what + ": " + errorText(GetLastError()));
  HINTERNET r = WinHttpOpenRequest(conn.h, L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                   WINHTTP_DEFAULT_ACCEPT_TYPES,
                                   parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
  if (r == nullptr) return Fail(what + ": " + errorText(GetLastError()));
  noAutoLogon(via, r, impl_->proxies);
  CancelWatch watch(r, req.cancelled);
  auto fail = [&](DWORD code) {
    if (watch.fired()) return Fail(what + ": cancelled");
    if (code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT)
      return Fail(what + ": no answer within " + std::to_string(req.idle.count() / 1000) + " seconds");
    return Fail(what + ": " + errorText(code));
  };
  DWORD no_redirects = WINHTTP_DISABLE_REDIRECTS;
  WinHttpSetOption(r, WINHTTP_OPTION_DISABLE_FEATURE, &no_redirects, sizeof no_redirects);
  // Every phase may wait as long as the idle limit (WinHTTP's own receive default is 30 s).
  int ms = static_cast<int>(std::clamp<long long>(req.idle.count(), 1, 0x7fffffff));
  DWORD v = static_cast<DWORD>(ms);
  WinHttpSetTimeouts(r, ms, ms, ms, ms);
  WinHttpSetOption(r, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &v, sizeof v);
  WinHttpSetOption(r, WINHTTP_OPTION_RECEIVE_TIMEOUT, &v, sizeof v);
  std::wstring headers;
  for (const auto& [k, val] : req.headers) headers += win::Widen(k + ": " + val + "\r\n");
  if (!WinHttpSendRequest(r, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                          static_cast<DWORD>(headers.size()), WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
      !WinHttpReceiveResponse(r, nullptr))
    return fail(GetLastError());
  HttpStreamResult out;
  DWORD status = 0, size = sizeof status;
  if (!WinHttpQueryHeaders(r, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                           &status, &size, WINHTTP_NO_HEADER_INDEX))
    return fail(GetLastError());
  out.status = static_cast<int>(status);
  out.headers = parseHeaders(rawHeaders(r));
  if (req.on_headers) req.on_headers(out.status, out.headers);
  if (out.status != 200) return out;
  std::string buf(256 * 1024, '\0');
  for (;;) {
    // Only what has arrived: a read that waits to fill its buffer would lose it to a stall.
    DWORD avail = 0, got = 0;
    if (!WinHttpQueryDataAvailable(r, &avail) ||
        (avail > 0 && !WinHttpReadData(r, buf.data(), std::min<DWORD>(avail, DWORD(buf.size())), &got))) {
      DWORD code = GetLastError();
      out.body = watch.fired() ? Fail("cancelled")
                 : (code == ERROR_WINHTTP_TIMEOUT || code == WSAETIMEDOUT)
                     ? Fail("no data for " + std::to_string(req.idle.count() / 1000) + " seconds")
                     : Fail(errorText(code));
      break;
    }
    if (avail == 0 || got == 0) break;
    if (!req.on_data(std::string_view(buf.data(), got))) {
      out.body = Fail("stopped by the receiver");
      break;
    }
  }
  return out;
}

}  // namespace quorvane::platform
