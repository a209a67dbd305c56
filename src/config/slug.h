// The developer's name as the program keeps it, and its slug (the user id of every span).
#pragma once

#include <string>
#include <string_view>

namespace quorvane::config {

// Runs of (Unicode) white space become one blank; none at either end. Bytes that are no
// UTF-8 character become U+FFFD.
std::string TidyName(std::string_view name);
// The name slug: simple Unicode lower-casing (so "İlker" gives "ilker"), the letters a to z
// and digits kept, every other run of characters one "-" between kept ones, at most 64
// characters without a "-" at either end. Empty: no usable letter or digit.
std::string Slugify(std::string_view name);

}  // namespace quorvane::config
