// The developer's account for programs the system account runs in the developer's folders.
// A helper running as SYSTEM (root) must not run git in a repository a user controls with
// its own rights: git reads that repository's configuration, and would report what only
// the system may read. So git runs as the developer (Windows: the signed-in developer's
// token; POSIX: the owner of the configured home), and on Windows not at all when the
// developer is not signed in.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvane::platform {

struct UserToken {
  // Windows: the account's primary token (closed with the last copy); POSIX: the account's
  // uid, gid and supplementary groups. A child started with it runs as that account
  // (RunRequest::token). Null: the child runs as the caller.
  std::shared_ptr<void> handle;
  std::string home;  // that account's home folder
};

// Replaceable, so tests (and Wine, which has no sessions of signed-in users) can drive both
// the token path and the refusal.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // Whether this process runs as the system account (Windows: LocalSystem; POSIX: root).
  virtual bool System() = 0;
  // The developer whose home folder is `home`. Windows: the token of the active console
  // session's user, else of the users of the other active sessions; an error when no such
  // user is signed in. POSIX: the owner of the folder (with the groups the user database
  // gives that user); an error when it is no folder.
  virtual Result<UserToken> Developer(const std::string& home) = 0;
};

// The system's own: Windows asks the process token and the terminal services
// (WTSQueryUserToken); POSIX the effective uid and the home's owner.
TokenSource& SystemTokens();

// A token of the calling process's own account with the given home (Windows: a primary
// duplicate of the process token, which CreateProcessAsUserW accepts; POSIX: the own uid,
// gid and groups): what test sources hand out.
Result<UserToken> OwnToken(const std::string& home);

// The environment a program started with token should get. Windows: the account's own
// block (CreateEnvironmentBlock without the caller's: its profile, TEMP and search path).
// POSIX: the caller's with HOME, USER and LOGNAME of the account and no XDG_* folder of
// the caller's. A null token: the caller's environment.
Result<std::vector<std::string>> AccountEnvironment(const std::shared_ptr<void>& token);

// The folder as the file system names it after following every link, junction and
// mount point: opened (Windows: while impersonating token, so a link to a share never
// makes the system account authenticate; POSIX: O_PATH, which reads nothing) and named
// through the open descriptor. Fails when it is missing or no folder, and (Windows) when
// it lies on a network share or is no drive path. Gives a plain absolute path ("C:\x",
// "/x"), never the "\\?\" form.
Result<std::string> ResolveFolder(const std::string& folder, const std::shared_ptr<void>& token);

// Whether two folder names name the same folder by text: separators alike, no trailing
// separator, letter case ignored where the file system ignores it (Windows).
bool SameFolder(std::string_view a, std::string_view b);
// Whether folder is home or lies inside it, by text (no ".." element allowed in folder).
// Where links matter, compare folders ResolveFolder gave.
bool InsideFolder(std::string_view folder, std::string_view home);

}  // namespace quorvane::platform
