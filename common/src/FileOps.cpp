// File and folder operations.
#include "FileOps.h"

#include <string>

#include "LogManager.h"
#include "PathUtil.h"
#include "plat/errors.h"
#include "plat/fileaccess.h"
#include "plat/module.h"
#include "plat/text.h"
#include "plat/time.h"
#include "plat/utf.h"
#include "plat/wcase.h"

namespace {

// One General Warning record per failure.
void LogFailure(const std::u16string& text) {
  CLogRecord record(LogCategoryGeneral, false, LogLevelWarning);
  record.AppendText(text);
}

std::u16string Code(uint32_t code) { return plat::Utf8To16(std::to_string(code)); }

std::u16string WithSeparator(const std::u16string& path) {
  if (!path.empty() && (path.back() == u'\\' || path.back() == u'/')) return path;
  return path + u"\\";
}

// A folder entry that is a real folder: links (to folders too) are entries
// of their own and are never descended into.
bool IsFolderEntry(const plat::FindData& fd) {
  return (fd.attributes & plat::fattr::kDirectory) && !(fd.attributes & plat::fattr::kReparsePoint);
}

bool IsLinkEntry(const plat::FindData& fd) { return (fd.attributes & plat::fattr::kReparsePoint) != 0; }

// Adds up the sizes of a folder and its subfolders. A folder that cannot be listed counts as 0,
// and a link counts with the size of its own entry. Cancelling gives 0, never a partial sum.
int64_t FolderSize(const std::u16string& folder, const std::atomic<bool>* cancel) {
  if (cancel && cancel->load()) return 0;
  plat::FindData fd;
  plat::FindHandle find = plat::FindHandle::First(ToShortPathName(folder + u"\\*"), &fd);
  if (!find) return 0;
  int64_t total = 0;
  do {
    if (!plat::IsDotEntry(fd.file_name)) {
      if (IsFolderEntry(fd))
        total += FolderSize(folder + u"\\" + fd.file_name, cancel);
      else
        total += static_cast<int64_t>(fd.size());
    }
    // Checked again after each entry, because a cancelled call further down also returns 0, which
    // alone looks like an empty folder. This works as long as the flag stays set until the
    // outermost call has returned.
    if (cancel && cancel->load()) {
      find.Close();
      return 0;
    }
  } while (find.Next(&fd));
  find.Close();
  return total;
}

// Creates the folders of a path from the left (each prefix up to a
// backslash, then the whole path). `logged` picks the short-path form that
// logs its failures. Returns false when a creation failed for another reason
// than an existing folder.
bool CreateFoldersFromLeft(const std::u16string& path, bool logged) {
  bool ok = true;
  auto step = [&](const std::u16string& prefix) {
    std::u16string converted = logged ? ToShortPathNameLogged(prefix) : ToShortPathName(prefix);
    if (plat::PathFileExists(converted)) return;
    // Another process may create the folder between the check and this call, which is as good as
    // success. After a real failure the remaining prefixes are still tried.
    if (!plat::CreateDirectory(converted) && plat::LastError() != plat::err::kAlreadyExists) ok = false;
  };
  for (size_t i = 0; i < path.size(); ++i)
    if (path[i] == u'\\') step(path.substr(0, i + 1));
  // For "C:\a\b" the loop has handled "C:\" and "C:\a\"; this adds the last part, which no
  // backslash follows.
  step(path);
  return ok;
}

}  // namespace

bool IsDirectoryPath(const std::u16string& path) {
  uint32_t attributes = plat::GetFileAttributes(path);
  if (attributes == plat::kInvalidFileAttributes) return false;
  return (attributes & plat::fattr::kDirectory) != 0;
}

// Judges by the entry that a search for the path finds. A link that carries the directory
// attribute counts too, unlike in IsFolderEntry.
bool IsExistingDirectory(const std::u16string& path) {
  plat::FindData fd;
  plat::FindHandle find = plat::FindHandle::First(path, &fd);
  if (!find) return false;
  find.Close();
  return (fd.attributes & plat::fattr::kDirectory) != 0;
}

bool CopyDirectory(const std::u16string& source, const std::u16string& destination, bool recursive) {
  // CreatePathTree returns true for any path that is not empty, so a folder that could not be
  // created is only noticed by CopyDirectoryContents.
  if (!IsExistingDirectory(destination) && !CreatePathTree(destination.c_str())) {
    LogFailure(u"Copy Directory fails, src path:" + source + u" no exist");
    return false;
  }
  return CopyDirectoryContents(source, destination, recursive);
}

// Creates at most the last folder of the destination, so its parent must exist; CopyDirectory
// creates the whole path first. The first failure ends the copy, and what was copied by then
// stays. Without recursive, subfolders are passed over and the result is still true.
bool CopyDirectoryContents(const std::u16string& source, const std::u16string& destination, bool recursive) {
  if (!IsExistingDirectory(destination) && !plat::CreateDirectory(destination)) {
    LogFailure(u"Copy Directory fails, dest path:" + destination + u" create fails, error code:" +
               Code(plat::LastError()));
    return false;
  }
  const std::u16string s = WithSeparator(source), d = WithSeparator(destination);
  plat::FindData fd;
  plat::FindHandle find = plat::FindHandle::First(s + u"*.*", &fd);
  if (!find) {
    LogFailure(u"Copy Directory fails, find first file:" + source + u"  fails, error code:" +
               Code(plat::LastError()));
    return false;
  }
  bool ok = true;
  do {
    // In a do-while loop this jumps to the condition, so the search still moves on to the next
    // entry.
    if (plat::IsDotEntry(fd.file_name)) continue;
    const std::u16string name = fd.file_name;
    if (IsFolderEntry(fd)) {
      if (recursive && !CopyDirectoryContents(s + name, d + name, recursive)) {
        ok = false;
        break;
      }
      continue;
    }
    // A link is copied as a link, never through to what it points at.
    bool copied = IsLinkEntry(fd) ? plat::CopySymbolicLink(s + name, d + name)
                                  : plat::CopyFile(s + name, d + name, false);
    if (!copied) {
      LogFailure(u"copy file " + s + name + u" to" + d + name + u"fails, error code:" + Code(plat::LastError()));
      ok = false;
      break;
    }
  } while (find.Next(&fd));
  find.Close();
  return ok;
}

// Deletes the content first and then the folder. Without recursive, a folder that has subfolders
// loses its files, but then cannot be removed itself, and the result is false.
bool DeleteDirectoryTree(const std::u16string& folder, bool recursive) {
  if (!IsExistingDirectory(folder)) {
    LogFailure(u"Delete Directory fails, " + folder + u"  no exist");
    return false;
  }
  const std::u16string p = WithSeparator(folder);
  plat::FindData fd;
  plat::FindHandle find = plat::FindHandle::First(p + u"*.*", &fd);
  if (!find) {
    LogFailure(u"Delete Directory fails, find first file:" + folder + u"  fails, error code:" +
               Code(plat::LastError()));
    return false;
  }
  do {
    if (plat::IsDotEntry(fd.file_name)) continue;
    const std::u16string name = fd.file_name;
    if (IsFolderEntry(fd)) {
      // The result may be ignored: whatever is left in the subfolder makes the removal of this
      // folder fail below, and that is reported.
      if (recursive) DeleteDirectoryTree(p + name, recursive);
      continue;
    }
    // Files and links (the link itself, never its target).
    if (!plat::DeleteFile(p + name)) {
      // Read before the search is closed and the record written, as both may replace the last
      // error.
      uint32_t code = plat::LastError();
      find.Close();
      LogFailure(u"delete file " + p + name + u" failed, error code:" + Code(code));
      return false;
    }
  } while (find.Next(&fd));
  find.Close();
  if (!plat::RemoveDirectory(folder)) {
    LogFailure(u"RemoveDirectory " + folder + u" failed, error code:" + Code(plat::LastError()));
    return false;
  }
  return true;
}

// Deletes a file, a link or a whole tree and goes on past single failures. What cannot be deleted
// now is marked for deletion at the next restart, and the result is false even then.
bool ForceDeletePath(const std::u16string& path) {
  uint32_t attributes = plat::GetFileAttributes(path);
  if (attributes == plat::kInvalidFileAttributes) {
    LogFailure(u"GetFileAttributesFailed " + path + u" failed, error code:" + Code(plat::LastError()));
    return false;
  }
  const bool link = (attributes & plat::fattr::kReparsePoint) != 0;
  // A read-only file or folder would refuse deletion. For a link the attributes are left alone.
  if (!link) plat::SetFileAttributes(path, attributes & ~plat::fattr::kReadOnly);
  if (link || !(attributes & plat::fattr::kDirectory)) {
    if (plat::DeleteFile(path)) return true;
    LogFailure(u"RemoveFileFailed " + path + u" failed, error code:" + Code(plat::LastError()));
    plat::MoveFileEx(path, u"", plat::fmove::kDelayUntilReboot);
    return false;
  }
  const std::u16string p = WithSeparator(path);
  plat::FindData fd;
  plat::FindHandle find = plat::FindHandle::First(p + u"*.*", &fd);
  if (!find) {
    LogFailure(u"FindFirstFileFailed " + path + u" failed, error code:" + Code(plat::LastError()));
    return false;
  }
  do {
    // Results are ignored here as well. An entry that stays has marked itself for the restart
    // before its folder does so below, and the folder must come after its content because only an
    // empty one can be removed.
    if (!plat::IsDotEntry(fd.file_name)) ForceDeletePath(p + fd.file_name);
  } while (find.Next(&fd));
  find.Close();
  if (plat::RemoveDirectory(path)) return true;
  LogFailure(u"RemoveDirectoryFailed " + path + u" failed, error code:" + Code(plat::LastError()));
  plat::MoveFileEx(path, u"", plat::fmove::kDelayUntilReboot);
  return false;
}

// True only means that there was a path to work on; failed creations are logged, not returned. A
// caller that needs the folder has to check for it.
bool CreatePathTree(const char16_t* path) {
  if (!path || !*path) return false;
  CreateFoldersFromLeft(path, true);
  return true;
}

// Unlike CreatePathTree it reports failed creations, but a null or empty path counts as success
// (1). That is why callers also test that the folder exists.
int CreateDirectoryTree(const char16_t* path) {
  if (!path || !*path) return 1;
  return CreateFoldersFromLeft(path, false) ? 1 : 0;
}

// Any failure other than a missing file or folder, such as denied access or a file locked by
// another program, means that something is there and gives 1.
int FileExists(const std::u16string& path) {
  plat::File file = plat::File::Open(ToShortPathName(path), plat::faccess::kGenericRead, plat::fshare::kAll,
                                     plat::fdisp::kOpenExisting, plat::fattr::kNormal);
  if (file) return 1;
  // A missing file and a missing folder on its path both mean "not there".
  uint32_t code = plat::LastError();
  return (code == plat::err::kFileNotFound || code == plat::err::kPathNotFound) ? 0 : 1;
}

// Asks for write access without sharing, which fails while another program has the file open. A
// file that refuses writing for other reasons, such as missing rights, also counts as in use; a
// missing one does not. While the check runs, it keeps others from opening the file.
bool IsFileInUse(const std::u16string& path) {
  plat::File file = plat::File::Open(ToShortPathName(path), plat::faccess::kGenericWrite, plat::fshare::kNone,
                                     plat::fdisp::kOpenExisting, plat::fattr::kNormal);
  if (file) return false;
  uint32_t code = plat::LastError();
  return !(code == plat::err::kFileNotFound || code == plat::err::kPathNotFound);
}

bool HasFileAccess(const std::u16string& path, uint32_t desired) {
  // The file mapping of the generic rights: read, write, execute, all.
  bool read = desired & (kGenericRead | kGenericAll | plat::faccess::kReadData);
  // The right to append counts as writing, and kGenericAll sets all three flags.
  bool write = desired & (kGenericWrite | kGenericAll | plat::faccess::kWriteData | plat::faccess::kAppendData);
  bool execute = desired & (kGenericExecute | kGenericAll);
  return plat::CheckFileAccess(path, read, write, execute);
}

// -1 means that the attributes could not be read, which keeps an empty file (0) apart from a
// missing one.
int64_t GetFileSize64(const std::u16string& path) {
  plat::FileAttributeData data;
  if (!plat::GetFileAttributesEx(path, &data)) return -1;
  return static_cast<int64_t>(data.size());
}

// Uses only the drive: "C:\data" is cut to "C:" and completed to "C:\". A result of 0 can mean a
// full disk or a failed query.
uint64_t GetDiskFreeBytes(const std::u16string& path) {
  if (path.empty()) return 0;
  std::u16string drive = path.substr(0, 2);
  if (drive.size() == 2 && drive[1] == u':') drive += u'\\';
  uint64_t totalFree = 0;
  if (!plat::GetDiskFreeSpaceEx(drive, nullptr, nullptr, &totalFree)) return 0;
  return totalFree;
}

bool IsNtfsVolume(const std::u16string& path) {
  // The volume query needs a root such as "C:\", so anything below three characters is refused.
  if (path.size() <= 2) return false;
  plat::VolumeInformation info;
  if (!plat::GetVolumeInformation(path.substr(0, 3), &info)) return false;
  return plat::EqualsNoCase(info.file_system, u"NTFS");
}

// Returns 0 or the system error code. Entries are added behind what the list already holds, so a
// caller who wants only this folder passes an empty list.
uint32_t ListDirectory(const std::u16string& folder, std::vector<plat::FindData>& list) {
  plat::FindData fd;
  plat::FindHandle find = plat::FindHandle::First(ToShortPathName(folder + u"\\*"), &fd);
  if (!find) return plat::LastError();
  do {
    std::u16string_view name = fd.file_name;
    if (plat::EqualsNoCase(name, u".") || plat::EqualsNoCase(name, u"..")) continue;
    list.push_back(fd);
  } while (find.Next(&fd));
  find.Close();
  return 0;
}

int64_t GetFolderSize(const std::u16string& folder) { return FolderSize(folder, nullptr); }

int64_t GetFolderSizeCancellable(const std::u16string& folder, const std::atomic<bool>* cancel) {
  return FolderSize(folder, cancel);
}

// Folders are measured one by one, so one that lies inside another of the list is counted twice.
int64_t GetFoldersSize(std::vector<std::u16string> folders) {
  int64_t total = 0;
  for (const auto& folder : folders) total += GetFolderSize(folder);
  return total;
}

// Writes the instant in the fixed offset +09:00, whatever the local time zone is. The clamp comes
// before the shift, so the earliest result is "1970-01-01T09:00:00+09:00".
std::string FileTimeToIsoText(const plat::FileTime& localFileTime) {
  plat::FileTime utc = 0;
  if (!plat::LocalFileTimeToFileTime(localFileTime, &utc)) return {};
  // Instants before 1970-01-01 00:00:00 UTC are written as that instant.
  if (utc < plat::kUnixEpochFileTime) utc = plat::kUnixEpochFileTime;
  plat::SystemTime st;
  if (!plat::FileTimeToSystemTime(utc + 9ull * 3600 * plat::kFileTimePerSecond, &st)) return {};
  return plat::Format("%04d-%02d-%02dT%02d:%02d:%02d+09:00", st.year, st.month, st.day, st.hour, st.minute,
                      st.second);
}

// Restores the first item whose old location matches the path without regard to case. A file must
// also agree in size and modification time, since several deleted versions can share one path; for
// a folder the path alone decides.
bool RestoreFromRecycleBin(const std::u16string& path, const plat::FileTime& localModified, uint64_t size,
                           bool isFolder) {
  if (path.empty()) return false;
  bool restored = false;
  plat::FileTime utcModified = 0;
  plat::SystemTime want{};
  // Both times are compared as UTC calendar fields down to the second, so fractions of a second do
  // not matter. If the wanted time cannot be converted, no file matches.
  bool haveTime = plat::LocalFileTimeToFileTime(localModified, &utcModified) &&
                  plat::FileTimeToSystemTime(utcModified, &want);
  for (const plat::TrashItem& item : plat::ListRecycleBin()) {
    // The folder it was deleted from and its name there.
    const std::u16string& original = item.original_path;
    size_t cut = original.find_last_of(u'\\');
    std::u16string folder = cut == std::u16string::npos ? std::u16string() : original.substr(0, cut);
    if (folder.size() >= 1024) continue;
    if (!plat::EqualsNoCase(folder + u"\\" + item.name, path)) continue;
    if (!isFolder) {
      if (item.size != size) continue;
      plat::SystemTime got{};
      if (!haveTime || !plat::FileTimeToSystemTime(item.last_write_time, &got)) continue;
      if (got.year != want.year || got.month != want.month || got.day != want.day || got.hour != want.hour ||
          got.minute != want.minute || got.second != want.second)
        continue;
    }
    restored = plat::RestoreRecycleItem(item);
    break;
  }
  // Done even when nothing was restored.
  UpdateRecycleBinIcon();
  return restored;
}

void UpdateRecycleBinIcon() {
  plat::ModuleHandle shell32 = plat::LoadModule(u"shell32.dll");
  if (!shell32) return;
  // The function is looked up at run time, and without it nothing happens. The pointer is valid
  // only while the module is loaded, so the module is released after the call.
  auto fn = plat::GetProcedureAs<plat::UpdateRecycleBinIconFn>(shell32, "SHUpdateRecycleBinIcon");
  if (fn) fn();
  plat::FreeModule(shell32);
}

// Rewrites a text file as UTF-16LE with a byte order mark unless it already starts with one. A
// missing or empty file ends up as the two bytes of the mark alone.
void EnsureUnicodeTextFile(const std::u16string& path) {
  const std::u16string shortPath = ToShortPathName(path);
  // Clears the read-only attribute, which would otherwise block the rewrite; this happens even if
  // the file turns out to need no change.
  plat::SetFileAttributes(shortPath, plat::fattr::kNormal);
  std::string bytes;
  {
    plat::File in = plat::File::Open(shortPath, plat::faccess::kGenericRead, plat::fshare::kAll,
                                     plat::fdisp::kOpenExisting);
    if (in) {
      char buffer[65536];
      uint32_t got = 0;
      while (in.Read(buffer, sizeof(buffer), &got) && got > 0) bytes.append(buffer, got);
    }
  }
  if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFF && static_cast<uint8_t>(bytes[1]) == 0xFE) return;
  // Keep what the file says, re-encoded as UTF-16LE behind the mark.
  std::u16string text;
  // UTF-16 with the high byte first: 00 41 gives U+0041. An odd last byte is dropped.
  if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFE && static_cast<uint8_t>(bytes[1]) == 0xFF) {
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
      text.push_back(static_cast<char16_t>((static_cast<uint8_t>(bytes[i]) << 8) | static_cast<uint8_t>(bytes[i + 1])));
  } else if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    text = plat::Utf8To16(std::string_view(bytes).substr(3));
  } else if (!bytes.empty()) {
    // Without a mark the bytes are read in the ANSI code page, so UTF-8 text without its mark is
    // not recognized as such.
    text = plat::AnsiToWideString(bytes);
  }
  // Each unit follows low byte first: U+0041 is written as 41 00.
  std::string out("\xFF\xFE", 2);
  for (char16_t c : text) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
  plat::File file = plat::File::Open(shortPath, plat::faccess::kGenericWrite, plat::fshare::kRead,
                                     plat::fdisp::kCreateAlways);
  if (!file) return;
  uint32_t written = 0;
  file.Write(out.data(), static_cast<uint32_t>(out.size()), &written);
}
