// The recorders the program carries: their files as data inside the program, and the pins
// (SHA-256) of the claude and codex recorder files, fixed when the program was built.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvane::install {

struct RecorderFile {
  std::string_view path;  // "/"-separated, relative to the embedded folder
  std::string_view bytes;
};

// A recorder tree: the built-in one, or a folder on disk (the --recorders option).
class RecorderTree {
 public:
  static RecorderTree Folder(std::string root);
  // The entries at and below `source` ("/"-separated), files only, in lexical order; the
  // path of each is relative to the tree's root. An error when the source is missing.
  Result<std::vector<std::pair<std::string, std::string>>> Walk(std::string_view source) const;
  bool Has(std::string_view source) const;

 private:
  friend std::optional<RecorderTree> builtInRecorders();
  RecorderTree() = default;
  std::string root_;  // empty: the built-in tree
};

struct RecorderRow {
  std::string_view name;
  std::string_view source;
  std::string_view destination;
  std::string_view pin;  // empty: none
};

// The three rows (claude, codex, cursor), in this order.
const std::vector<RecorderRow>& RecorderTable();

// The built-in tree, or none when the build carries no recorders.
std::optional<RecorderTree> builtInRecorders();

// Generated at build time.
const std::vector<RecorderFile>& embeddedRecorderFiles();
extern const char kClaudePin[];
extern const char kCodexPin[];

}  // namespace quorvane::install
