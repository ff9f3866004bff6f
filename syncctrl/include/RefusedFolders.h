#pragma once
// Two guards of the sync manager against folders it cannot trust.
//
// FoldNotPermission remembers the folders whose listing the server refused
// while the tree was loaded (with the server's error text); the determine
// step marks a remembered folder failed instead of scheduling anything for
// it. One per sync manager, used on its sync thread.
//
// CheckItemByRegisterSyncFolder counts a sync folder's items before and
// after the placeholder provider registers it as a sync root; when many
// vanished, the manager's initialisation stops. One per process.
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

class FoldNotPermission {
 public:
  virtual ~FoldNotPermission() = default;
  // False for an empty path; else remembers the folder (the first text of a
  // folder stays) and answers true.
  bool Add(std::u16string_view path, std::u16string_view errorText);
  // False for an empty path or a folder not remembered (exact: folders
  // below a remembered one are not). Found: reason 29 for the text "4101",
  // 30 for "3101", unchanged for any other; true.
  bool Check(std::u16string_view path, int32_t& reason) const;

 private:
  // The path lower-cased, followed by "\".
  static std::u16string Key(std::u16string_view path);
  std::map<std::u16string, std::u16string> m_folders;
};

class CheckItemByRegisterSyncFolder {
 public:
  // The measurement of a path: nothing for an empty one. Before starts a new
  // measurement (after = before); After records the count after the
  // registration (the provider's root-connection callback).
  static void Before(std::u16string_view path);
  static void After(std::u16string_view path);
  // True when some measured path had items before and lost at least the
  // registry value "RegisterDeleteCount" (default 100) of them.
  static bool FilesDeleted();

 private:
  static CheckItemByRegisterSyncFolder& Instance();
  std::mutex m_lock;
  std::map<std::u16string, std::pair<int32_t, int32_t>> m_counts;  // path -> before, after
};
