// Perl-syntax regular expressions ((?i), \b, (?:)) with one engine on both builds; the
// engine stays inside regex.cpp.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvane {

class Regex {
 public:
  explicit Regex(std::string_view pattern);  // the pattern must be valid (program constants)
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;

  // The whole text matches. The engine gives up on texts that would take it too long
  // (backtracking); these two then say "no match": use them only where a refusal is the
  // safe answer, and the Try forms where it is not.
  bool FullMatch(std::string_view text) const;
  // Some part of the text matches.
  bool Search(std::string_view text) const;
  // The same, with the engine giving up as an error rather than as "no match".
  [[nodiscard]] Result<bool> TryFullMatch(std::string_view text) const;
  [[nodiscard]] Result<bool> TrySearch(std::string_view text) const;
  // The first match's groups (index 0 the whole match; an unmatched group is empty).
  std::optional<std::vector<std::string>> FindSubmatch(std::string_view text) const;
  // Every non-overlapping match's groups.
  std::vector<std::vector<std::string>> FindAllSubmatch(std::string_view text) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane
