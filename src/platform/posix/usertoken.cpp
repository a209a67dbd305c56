/*
 * Describes user accounts as opaque tokens, builds the environment for running programs as such an
 * account, and resolves and compares folder paths. A token wraps an Account with its ids, groups,
 * name and home; it is filled either from the owner of a home folder or from the current process.
 * AccountEnvironment casts the pointer back to Account, so it must only be given tokens made that
 * way, or null.
 */
#include "platform/usertoken.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/posix/account.h"
#include "platform/process.h"

namespace quorvane::platform {
namespace {

using posix::Account;

std::unexpected<Error> sysFail(const std::string& what) { return Fail(what + ": " + std::strerror(errno)); }

// The user database's name and group of uid (empty name, gid unchanged, when it has none).
void userEntry(uid_t uid, Account& a) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may return -1 when there is no fixed limit; 16384 bytes are then the starting size.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{}, *found = nullptr;
  // ERANGE means the entry did not fit. The buffer doubles until it has reached 1 MiB.
  while (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (found == nullptr) return;
  a.name = pw.pw_name;
  a.gid = pw.pw_gid;
}

std::vector<gid_t> groupsOf(const Account& a) {
  // Without a name the group database cannot be asked, so the primary group is all there is.
  if (a.name.empty()) return {a.gid};
  int n = 64;
  std::vector<gid_t> out(static_cast<size_t>(n));
  while (::getgrouplist(a.name.c_str(), a.gid, out.data(), &n) < 0 && n < 65536) out.resize(static_cast<size_t>(n));
  // On success n is the number of groups found, which cuts the list to size. When the list was too
  // small, n was the size needed and the call was repeated with it.
  out.resize(static_cast<size_t>(std::max(n, 0)));
  return out;
}

std::shared_ptr<void> handleOf(Account a) { return std::make_shared<Account>(std::move(a)); }

class posixTokens : public TokenSource {
 public:
  bool System() override { return ::geteuid() == 0; }
  Result<UserToken> Developer(const std::string& home) override {
    struct stat st {};
    if (::stat(home.c_str(), &st) != 0) return sysFail("developer account: " + home);
    if (!S_ISDIR(st.st_mode)) return Fail("developer account: " + home + ": not a folder");
    Account a;
    // The account is whoever owns the home folder. The folder's group is only a fallback, which
    // userEntry replaces when the user database knows the owner.
    a.uid = st.st_uid;
    a.gid = st.st_gid;
    a.home = home;
    userEntry(a.uid, a);
    a.groups = groupsOf(a);
    return UserToken{handleOf(std::move(a)), home};
  }
};

std::string norm(std::string_view s) {
  std::string out(s);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// Compares the whole variable name: "HOME=/x" matches HOME, but "HOMEDIR=/x" does not.
bool named(std::string_view entry, std::string_view name) {
  return entry.size() > name.size() && entry[name.size()] == '=' && entry.substr(0, name.size()) == name;
}

}  // namespace

TokenSource& SystemTokens() {
  static posixTokens tokens;
  return tokens;
}

Result<UserToken> OwnToken(const std::string& home) {
  Account a;
  a.uid = ::getuid();
  a.gid = ::getgid();
  a.home = home;
  userEntry(a.uid, a);
  // userEntry may have put the database's group here; the token keeps the group the process really
  // runs with.
  a.gid = ::getgid();
  // With a size of 0 getgroups only returns the count, which sizes the list for the second call.
  int n = ::getgroups(0, nullptr);
  a.groups.resize(static_cast<size_t>(std::max(n, 0)));
  if (n > 0 && ::getgroups(n, a.groups.data()) < 0) return sysFail("own account");
  return UserToken{handleOf(std::move(a)), home};
}

Result<std::vector<std::string>> AccountEnvironment(const std::shared_ptr<void>& token) {
  std::vector<std::string> env = Environ();
  // A null token means the caller itself, whose environment is returned unchanged.
  if (!token) return env;
  const auto& a = *static_cast<const Account*>(token.get());
  // The caller's own folders (root's configuration and caches) are not the account's, and
  // git as another user fails on a configuration file it may not read.
  std::erase_if(env, [](const std::string& e) {
    return e.rfind("XDG_", 0) == 0 || named(e, "HOME") || named(e, "USER") || named(e, "LOGNAME");
  });
  env.push_back("HOME=" + a.home);
  if (!a.name.empty()) {
    env.push_back("USER=" + a.name);
    env.push_back("LOGNAME=" + a.name);
  }
  return env;
}

// Opens the folder and asks the kernel for the name of what was opened, which gives an absolute
// path with the symlinks resolved.
Result<std::string> ResolveFolder(const std::string& folder, const std::shared_ptr<void>&) {
  if (folder.empty() || folder.front() != '/') return Fail("folder: " + folder + ": not an absolute path");
  // O_PATH reads nothing and never blocks (a FIFO, a device); O_DIRECTORY refuses them.
  int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sysFail("folder: " + folder);
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  std::string out(4096, '\0');
  ssize_t n = ::readlink(proc.c_str(), out.data(), out.size());
  int err = errno;
  ::close(fd);
  if (n < 0 && err == ENOENT) {
    // No /proc (a system without it mounted): the path resolved once more by name.
    char* real = ::realpath(folder.c_str(), nullptr);
    if (real == nullptr) return sysFail("folder: " + folder);
    out = real;
    std::free(real);
    return out;
  }
  // readlink does not report truncation, so a result that fills the whole buffer counts as too
  // long. errno is set by hand because sysFail builds its message from it.
  if (n <= 0 || static_cast<size_t>(n) >= out.size()) {
    errno = n < 0 ? err : ENAMETOOLONG;
    return sysFail("folder: " + folder);
  }
  out.resize(static_cast<size_t>(n));
  // A folder removed meanwhile reads " (deleted)": it names nothing git could use.
  if (out.front() != '/' || out.ends_with(" (deleted)")) return Fail("folder: " + folder + ": gone");
  return out;
}

// Trailing slashes do not matter, and an empty first path equals nothing.
bool SameFolder(std::string_view a, std::string_view b) { return !a.empty() && norm(a) == norm(b); }

// Compares text only and resolves no links. A "." or ".." part in folder gives false, because the
// text would then not show where the path leads.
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
  // Requiring a slash after the prefix keeps siblings apart: for the home "/home/al", the folder
  // "/home/alice" has an "i" at index 8 and is outside, while "/home/al/x" is inside.
  return f.size() > h.size() && f.compare(0, h.size(), h) == 0 && f[h.size()] == '/';
}

}  // namespace quorvane::platform
