/*
 * Wraps Boost.Regex behind a private Impl and turns exceptions thrown while matching into plain
 * results. The bool and submatch methods go through guarded, which swaps an exception for a
 * fallback value, while the Try methods return its message as an error. Captured groups are copied
 * into strings, so they may outlive the searched text.
 */
#include "base/regex.h"

#include <boost/regex.hpp>

namespace quorvane {

struct Regex::Impl {
  boost::regex re;
};

// boost::regex throws on a malformed pattern, and nothing here catches that.
Regex::Regex(std::string_view pattern)
    : impl_(std::make_unique<Impl>(Impl{boost::regex(pattern.begin(), pattern.end(), boost::regex::perl)})) {}
// Defaulted here because unique_ptr needs the complete Impl to delete it. A moved-from Regex has
// no Impl, so it may only be assigned to or destroyed.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

namespace {
// Boost throws when a match would take too long; such text counts as not matching.
template <typename F>
auto guarded(F f, decltype(f()) fallback) -> decltype(f()) {
  try {
    return f();
  } catch (const std::exception&) {
    return fallback;
  }
}

std::vector<std::string> groups(const boost::match_results<std::string_view::const_iterator>& m) {
  std::vector<std::string> out;
  out.reserve(m.size());
  // A group that took no part and one that matched an empty text both give an empty string, so
  // indexes stay in step with the pattern.
  for (const auto& g : m) out.emplace_back(g.matched ? std::string(g.first, g.second) : std::string());
  return out;
}
}  // namespace

bool Regex::FullMatch(std::string_view text) const {
  return guarded([&] { return boost::regex_match(text.begin(), text.end(), impl_->re); }, false);
}

bool Regex::Search(std::string_view text) const {
  return guarded([&] { return boost::regex_search(text.begin(), text.end(), impl_->re); }, false);
}

Result<bool> Regex::TryFullMatch(std::string_view text) const {
  try {
    return boost::regex_match(text.begin(), text.end(), impl_->re);
  } catch (const std::exception& e) {
    return Fail(std::string("regex: ") + e.what());
  }
}

Result<bool> Regex::TrySearch(std::string_view text) const {
  try {
    return boost::regex_search(text.begin(), text.end(), impl_->re);
  } catch (const std::exception& e) {
    return Fail(std::string("regex: ") + e.what());
  }
}

std::optional<std::vector<std::string>> Regex::FindSubmatch(std::string_view text) const {
  return guarded(
      [&]() -> std::optional<std::vector<std::string>> {
        boost::match_results<std::string_view::const_iterator> m;
        // The caller gets nullopt both for no match and for an engine that gave up.
        if (!boost::regex_search(text.begin(), text.end(), m, impl_->re)) return std::nullopt;
        return groups(m);
      },
      std::nullopt);
}

std::vector<std::vector<std::string>> Regex::FindAllSubmatch(std::string_view text) const {
  return guarded(
      [&] {
        // If the engine gives up midway, the matches gathered so far are lost with this local and
        // the result is empty.
        std::vector<std::vector<std::string>> out;
        boost::regex_iterator<std::string_view::const_iterator> it(text.begin(), text.end(), impl_->re), end;
        for (; it != end; ++it) out.push_back(groups(*it));
        return out;
      },
      std::vector<std::vector<std::string>>{});
}

}  // namespace quorvane
