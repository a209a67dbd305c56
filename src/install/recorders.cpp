/*
 * Looks up and reads the recorders' files, either from the data built into the program or from a
 * folder on disk. An empty root_ stands for the built-in data, so Has and Walk branch on it first.
 * Both sources give the same result, pairs of root-relative path and bytes sorted by path, so
 * callers need not know which one they hold.
 */
#include "install/recorders.h"

#include <algorithm>
#include <filesystem>

#include "base/path.h"
#include "platform/fs.h"

namespace quorvane::install {

const std::vector<RecorderRow>& RecorderTable() {
  static const std::vector<RecorderRow> rows = {
      {"claude", "claude-v1.2.1/claude-observability-plugin-1.2.1/hooks/langfuse_hook.py",
       "claude-v1.2.1/langfuse_hook.py", kClaudePin},
      {"codex", "codex-npm-0.4.2/package/dist/index.mjs", "codex-0.4.2/dist/index.mjs", kCodexPin},
      {"cursor", "cursor-a65bd2b/cursor-observability-plugin-a65bd2b752f785c2cc76911b82011d958b4d0411/dist",
       "cursor-a65bd2b/dist", ""},
  };
  return rows;
}

std::optional<RecorderTree> builtInRecorders() {
  RecorderTree t;
  // Only the first row's source is looked up; it stands for the whole built-in set.
  if (!t.Has(RecorderTable().front().source)) return std::nullopt;
  return t;
}

// An empty root gives the built-in tree, because that is how root_ marks it.
RecorderTree RecorderTree::Folder(std::string root) {
  RecorderTree t;
  t.root_ = std::move(root);
  return t;
}

namespace {
// Whether path is source itself or lies below it.
bool under(std::string_view path, std::string_view source) {
  // The character after the prefix must be "/": "a/dist" covers "a/dist/x" but not "a/dist2".
  return path == source || (path.size() > source.size() && path.substr(0, source.size()) == source &&
                            path[source.size()] == '/');
}
}  // namespace

bool RecorderTree::Has(std::string_view source) const {
  if (root_.empty()) {
    const auto& files = embeddedRecorderFiles();
    return std::any_of(files.begin(), files.end(), [&](const RecorderFile& f) { return under(f.path, source); });
  }
  // With ec a file system error reads as "not there" instead of throwing.
  std::error_code ec;
  return std::filesystem::exists(FsPath(root_ + "/" + std::string(source)), ec);
}

Result<std::vector<std::pair<std::string, std::string>>> RecorderTree::Walk(std::string_view source) const {
  std::vector<std::pair<std::string, std::string>> out;
  if (root_.empty()) {
    for (const auto& f : embeddedRecorderFiles()) {
      if (under(f.path, source)) out.emplace_back(std::string(f.path), std::string(f.bytes));
    }
    if (out.empty()) return Fail("walk " + std::string(source) + ": not in the built-in recorders");
  } else {
    namespace fs = std::filesystem;
    fs::path base = FsPath(root_);
    fs::path start = FsPath(root_ + "/" + std::string(source));
    std::error_code ec;
    auto add = [&](const fs::path& p) -> Status {
      auto bytes = platform::ReadFile(Utf8(p));
      if (!bytes) return Fail(bytes.error());
      // Cuts the root off by text alone: root "/r" and file "/r/dist/a" give "dist/a", the form
      // the built-in paths have.
      out.emplace_back(GenericUtf8(p.lexically_relative(base)), std::move(*bytes));
      return Ok();
    };
    if (fs::is_regular_file(start, ec)) {
      if (auto s = add(start); !s) return Fail(s.error());
    } else if (fs::is_directory(start, ec)) {
      for (fs::recursive_directory_iterator it(start, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->is_regular_file(ec)) {
          if (auto s = add(it->path()); !s) return Fail(s.error());
        }
      }
      if (ec) return Fail("walk " + Utf8(start) + ": " + ec.message());
    } else {
      return Fail("walk " + Utf8(start) + ": no such file or folder");
    }
  }
  // Folder iteration has no fixed order, so sorting makes the result the same on each system.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace quorvane::install
