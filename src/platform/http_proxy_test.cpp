// The proxy a request goes through: the choice, and a recorded proxy really used when the
// system names none.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using Sock = SOCKET;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
using Sock = int;
#endif

#include <cstdlib>
#include <string>
#include <thread>

#include "platform/http.h"

namespace quorvane::platform {
namespace {

// Builds a recorded ProxySettings for the cases below; the bypass list stays empty, and
// auto_detect is off unless asked for.
ProxySettings settings(std::string pac, std::string proxy, bool detect = false) {
  ProxySettings p;
  p.auto_detect = detect;
  p.pac_url = std::move(pac);
  p.proxy = std::move(proxy);
  return p;
}

TEST(ChooseProxy, TheNetworkFirstThenTheRecordedScriptThenTheRecordedProxy) {
  ProxySettings none, script = settings("https://wpad.corp/proxy.pac", ""), named = settings("", "proxy.corp:8080"),
                      both = settings("HTTPS://wpad.corp/proxy.pac", "proxy.corp:8080");
  // A script over plain http is never fetched: anyone on the way could answer for it.
  ProxySettings plain = settings("http://wpad.corp/proxy.pac", ""), plainBoth = settings("http://wpad.corp/proxy.pac", "proxy.corp:8080");
  struct Case {
    bool automatic;
    ProxySettings recorded;
    ProxyRoute want;
  } cases[] = {
      {true, none, ProxyRoute::kAutomatic},    {true, both, ProxyRoute::kAutomatic},
      {false, script, ProxyRoute::kScript},    {false, both, ProxyRoute::kScript},
      {false, named, ProxyRoute::kNamed},      {false, none, ProxyRoute::kDirect},
      {false, settings("", "", true), ProxyRoute::kDirect},
      {false, plain, ProxyRoute::kDirect},     {false, plainBoth, ProxyRoute::kNamed},
      {false, settings("https://", ""), ProxyRoute::kDirect},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ChooseProxy(c.automatic, c.recorded), c.want) << c.automatic << " " << c.recorded.pac_url << " " << c.recorded.proxy;
}

void closeSock(Sock s) {
#ifdef _WIN32
  closesocket(s);
#else
  ::close(s);
#endif
}

// A proxy that answers one request and keeps its request line.
struct OneShotProxy {
  Sock listener{};
  int port = 0;
  std::string request;
  std::thread th;

  // The default answer's Content-Length of 2 matches its body "ok".
  explicit OneShotProxy(std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok") {
#ifdef _WIN32
    WSADATA w;
    WSAStartup(MAKEWORD(2, 2), &w);
#endif
    listener = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the system picks a free one; getsockname below reads it back for the
    // tests to use.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 1);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    // The thread takes a copy of answer, which would otherwise be gone once the constructor
    // returns, but it holds this, so the object must stay where it was built. It writes request
    // without a lock: read that only after joining th.
    th = std::thread([this, answer] {
      Sock c = ::accept(listener, nullptr, nullptr);
      char buf[4096];
      // A request may come in several pieces, so reading goes on until the blank line that ends
      // its headers, or until the connection ends or fails. Body bytes that came along are kept
      // too.
      while (request.find("\r\n\r\n") == std::string::npos) {
        int n = static_cast<int>(::recv(c, buf, sizeof buf, 0));
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
      }
      ::send(c, answer.data(), static_cast<int>(answer.size()), 0);
      closeSock(c);
    });
  }
  ~OneShotProxy() {
    closeSock(listener);
    // The tests usually join th themselves; a thread still joinable here would end the process
    // when destroyed.
    if (th.joinable()) th.join();
  }
};

TEST(HttpProxy, TheRecordedProxyCarriesARequestWhenTheSystemNamesNone) {
  // libcurl takes proxies from these variables, so one set on the machine running the tests could
  // draw the request away from the proxy below. They stay cleared for the rest of the process.
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"}) {
#ifdef _WIN32
    _putenv_s(v, "");
#else
    ::unsetenv(v);
#endif
  }
  OneShotProxy proxy;
  HttpClient http;
  http.SetFallbackProxy(settings("", "127.0.0.1:" + std::to_string(proxy.port)));
  HttpRequest req;
  // Names under .invalid never resolve, so an answer can only have come through the proxy.
  req.url = "http://backend.invalid/v1/ping";
  req.limit = std::chrono::seconds(20);
  auto resp = http.Do(req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "ok");
  // Joined before request is read, as the proxy's thread writes it.
  proxy.th.join();
  // A proxy gets the whole address in the request line (WinHTTP names the port).
  std::string line = proxy.request.substr(0, proxy.request.find("\r\n"));
  EXPECT_TRUE(line == "GET http://backend.invalid/v1/ping HTTP/1.1" || line == "GET http://backend.invalid:80/v1/ping HTTP/1.1")
      << proxy.request;
}

TEST(HttpProxy, AProxyAskingForALoginIsAnsweredWithNoCredentials) {
  for (const char* v : {"https_proxy", "HTTPS_PROXY", "http_proxy", "all_proxy", "ALL_PROXY"}) {
#ifdef _WIN32
    _putenv_s(v, "");
#else
    ::unsetenv(v);
#endif
  }
  // The two schemes meet the 407 differently: http sends the POST itself to the proxy, while https
  // first asks for a tunnel with CONNECT and is refused there.
  for (std::string url : {"http://backend.invalid/v1/heartbeat", "https://backend.invalid/v1/heartbeat"}) {
    SCOPED_TRACE(url);
#ifdef _WIN32
    // Wine's WinHTTP fails a tunnel refused with 407 (12157); Windows gives the status
    // (HACKING.md, the checks on a real laptop).
    if (url.starts_with("https:")) continue;
#endif
    // Negotiate and NTLM are the schemes a client could answer with the current logon unasked.
    // Each URL gets a new proxy, as one serves a single connection.
    OneShotProxy proxy(
        "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Negotiate\r\n"
        "Proxy-Authenticate: NTLM\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    HttpClient http;
    http.SetFallbackProxy(settings("", "127.0.0.1:" + std::to_string(proxy.port)));
    HttpRequest req;
    req.method = "POST";
    req.url = url;
    req.body = "{}";
    req.limit = std::chrono::seconds(20);
    auto resp = http.Do(req);
    proxy.th.join();
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 407);
    // Only the headers of the first connection are looked at here.
    EXPECT_EQ(proxy.request.find("Proxy-Authorization"), std::string::npos) << proxy.request;
  }
}

#ifdef _WIN32
// The user's Internet settings as the system keeps them: a header, then the proxy, the
// bypass list and the script address, each a length and its bytes. Nothing: removed.
void putConnectionSettings(const std::string& proxy, const std::string& bypass, const std::string& pac) {
  std::string blob;
  auto dword = [&](uint32_t v) { blob.append(reinterpret_cast<const char*>(&v), 4); };
  dword(0x46);
  dword(1);
  // The flags follow from which strings are given: with a proxy and a script they are 0x1 | 0x2 |
  // 0x4 = 7, with a proxy alone 3.
  dword(0x1 | (proxy.empty() ? 0 : 0x2) | (pac.empty() ? 0 : 0x4));
  for (const auto* s : {&proxy, &bypass, &pac}) {
    dword(static_cast<uint32_t>(s->size()));
    blob += *s;
  }
  blob.append(32, '\0');
  HKEY key;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections",
                            0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // The bypass list alone does not keep the value: without a proxy and a script it is deleted.
  if (proxy.empty() && pac.empty())
    RegDeleteValueW(key, L"DefaultConnectionSettings");
  else
    RegSetValueExW(key, L"DefaultConnectionSettings", 0, REG_BINARY, reinterpret_cast<const BYTE*>(blob.data()),
                   static_cast<DWORD>(blob.size()));
  RegCloseKey(key);
}
#endif

TEST(HttpProxy, TheUsersSettingsAreRead) {
#ifdef _WIN32
  putConnectionSettings("proxy.corp:8080", "<local>", "http://wpad.corp/proxy.pac");
  auto p = UserProxySettings();
  // Removed before the checks, because a failed ASSERT_TRUE returns at once and would leave the
  // test's settings in the registry.
  putConnectionSettings("", "", "");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->proxy, "proxy.corp:8080");
  EXPECT_EQ(p->bypass, "<local>");
  // The http script address is read back as it stands; the https rule applies only when a route is
  // chosen.
  EXPECT_EQ(p->pac_url, "http://wpad.corp/proxy.pac");
#else
  ::setenv("https_proxy", "http://proxy.corp:8080", 1);
  ::setenv("no_proxy", "localhost,.corp", 1);
  // Read while the variables are set; they are gone again before a check can end the test early.
  auto p = UserProxySettings();
  ::unsetenv("https_proxy");
  ::unsetenv("no_proxy");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->proxy, "http://proxy.corp:8080");
  EXPECT_EQ(p->bypass, "localhost,.corp");
#endif
}

}  // namespace
}  // namespace quorvane::platform
