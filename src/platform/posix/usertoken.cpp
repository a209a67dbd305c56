#include "platform/usertoken.h"

#include <string_view>

namespace quorvane::platform {
namespace {

class posixTokens : public TokenSource {
 public:
  bool System() override { return false; }
  Result<UserToken> Developer(const std::string&) override {
    return Fail("developer token: no signed-in sessions on this system");
  }
};

std::string norm(std::string_view s) {
  std::string out(s);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

TokenSource& SystemTokens() {
  static posixTokens tokens;
  return tokens;
}

Result<UserToken> OwnToken(const std::string& home) { return UserToken{nullptr, home}; }

bool SameFolder(std::string_view a, std::string_view b) { return !a.empty() && norm(a) == norm(b); }

bool InsideFolder(std::string_view folder, std::string_view home) {
  std::string f = norm(folder), h = norm(home);
  if (h.empty() || f.empty()) return false;
  for (size_t i = 0; i <= f.size();) {
    size_t j = f.find('/', i);
    if (j == std::string::npos) j = f.size();
    std::string_view part(f.data() + i, j - i);
    if (part == ".." || part == ".") return false;
    i = j + 1;
  }
  if (f == h) return true;
  if (h == "/") return f.front() == '/';
  return f.size() > h.size() && f.compare(0, h.size(), h) == 0 && f[h.size()] == '/';
}

}  // namespace quorvane::platform
