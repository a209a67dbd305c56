// The pre-install snapshot (preinstall.json): which chats the AI tools already held when
// recording began, and how far each of their transcript files had been written then.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace quorvane::platform {
class Reader;
}

namespace quorvane::preinstall {

struct Snapshot {
  timefmt::Time CreatedAt{};                                // "created_at", UTC
  std::map<std::string, std::vector<std::string>> Chats;   // "chats": tool -> sorted ids
  std::map<std::string, int64_t> Files;                    // "files": full path -> offset

  // Writes the snapshot (indented JSON) to a name unique to this process beside path, then
  // renames it over path, and the chat index beside it (a failure of which is not the
  // snapshot's: readers then take the whole file). The folder must exist.
  [[nodiscard]] Status Save(const std::string& path) const;
};

// The indented preinstall.json bytes.
std::string Encode(const Snapshot& s);

// The chats of a snapshot by tool, for membership tests on the hook's path.
class Index {
 public:
  // Whether the chat existed before the install.
  bool Has(std::string_view tool, std::string_view chat) const;
  // Every chat, by tool, in ascending order.
  void Each(const std::function<void(std::string_view tool, std::string_view chat)>& fn) const;

 private:
  friend Result<Index> LoadIndexFrom(const platform::Reader& in, const std::string& path,
                                     std::shared_ptr<const std::string>* bytes);
  // Sorted ids; they point into text_ or into owned_ (ids that carried escapes).
  std::map<std::string, std::vector<std::string_view>, std::less<>> chats_;
  std::shared_ptr<const std::string> text_;
  std::shared_ptr<std::vector<std::unique_ptr<std::string>>> owned_;
};

// Lists the chats and transcript files below the home folder. Never fails: unreadable
// folders and files are skipped.
Snapshot Take(const std::string& home);

// Reads preinstall.json. A read error is returned unchanged; a decoding error is returned.
[[nodiscard]] Result<Snapshot> Load(const std::string& path);
// Load, keeping only the chats. Fails exactly when Load fails.
[[nodiscard]] Result<Index> LoadIndex(const std::string& path);
// LoadIndex of the file open in `in` (named path in errors); *bytes, when given, gets the
// bytes that were read.
[[nodiscard]] Result<Index> LoadIndexFrom(const platform::Reader& in, const std::string& path,
                                          std::shared_ptr<const std::string>* bytes);

// The chat index: the chats of a snapshot in a file beside it ("preinstall.index" beside
// "preinstall.json"), hashed so that one chat is looked up with a few small reads. It names
// the snapshot's size, modification time and first and last bytes, and counts only while
// the snapshot still matches them; anyone who can write beside the snapshot rebuilds it.
std::string ChatIndexPath(const std::string& snapshot);
// Rebuilds the chat index when it is missing, damaged or stale. Fails when the snapshot
// cannot be loaded (as LoadIndex) or the index cannot be written.
[[nodiscard]] Status WriteChatIndex(const std::string& snapshot);
// LoadIndex(snapshot)->Has(tool, chat), through the chat index when it matches the
// snapshot; fails exactly when LoadIndex fails. Otherwise the snapshot is read whole and
// the index rebuilt where that can be written.
[[nodiscard]] Result<bool> Listed(const std::string& snapshot, std::string_view tool, std::string_view chat);

// The offset just past the last line feed among the first size bytes of the file, or 0
// (also when it cannot be read). Reads backwards in 65536-byte chunks.
int64_t LastLineEnd(const std::string& path, int64_t size);

// Visits every file below folder, depth first in lexical order, with its full path, its
// name and the names of the folders between folder and the file. Unreadable or missing
// folders are skipped.
using WalkFn = std::function<void(const std::string& path, const std::string& name,
                                  std::span<const std::string> dirs)>;
void Walk(const std::string& folder, const WalkFn& fn);

}  // namespace quorvane::preinstall
