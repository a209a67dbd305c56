// The POSIX form of a UserToken handle: the account a child is started as (set in the
// child before exec). Only platform/posix/ makes and reads it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace quorvane::platform::posix {

struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
  std::vector<gid_t> groups;  // supplementary groups
  std::string name;           // empty when the uid has no entry in the user database
  std::string home;
};

}  // namespace quorvane::platform::posix
