// The developer's account for programs the system account runs in the developer's folders.
// A helper running as SYSTEM must not run git in a repository a user controls with its own
// rights: git reads that repository's configuration, so git runs under the signed-in
// developer's token instead, and not at all when there is none.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace quorvane::platform {

struct UserToken {
  // Windows: the account's primary token (closed with the last copy); a child started with it
  // runs as that account (RunRequest::token). Null: the child runs as the caller.
  std::shared_ptr<void> handle;
  std::string home;  // that account's home folder
};

// Replaceable, so tests (and Wine, which has no sessions of signed-in users) can drive both
// the token path and the refusal.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // Whether this process runs as the system account (Windows: LocalSystem).
  virtual bool System() = 0;
  // The token of the signed-in developer whose home folder is `home`: the active console
  // session's user first, then the users of the other active sessions. An error when no
  // such user is signed in.
  virtual Result<UserToken> Developer(const std::string& home) = 0;
};

// The system's own: Windows asks the process token and the terminal services
// (WTSQueryUserToken); elsewhere the process is never the system account in this sense and
// no developer token exists.
TokenSource& SystemTokens();

// A token of the calling process's own account with the given home (Windows: a primary
// duplicate of the process token, which CreateProcessAsUserW accepts; elsewhere a null
// handle): what test sources hand out.
Result<UserToken> OwnToken(const std::string& home);

// Whether two folder names name the same folder by text: separators alike, no trailing
// separator, letter case ignored where the file system ignores it (Windows).
bool SameFolder(std::string_view a, std::string_view b);
// Whether folder is home or lies inside it, by text (no ".." element allowed in folder).
bool InsideFolder(std::string_view folder, std::string_view home);

}  // namespace quorvane::platform
