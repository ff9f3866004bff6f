// Folder trees into zip archives (minizip over zlib).
#include "FolderZip.h"

#include <minizip/zip.h>

#include <cstring>
#include <vector>

#include "TextConvert.h"
#include "plat/file.h"
#include "plat/path.h"

namespace {

constexpr uint32_t kChunk = 65536;

// Leaves the new entry open on success, so the caller writes its data and then calls
// zipCloseFileInZip. The zeroed info gives the entry no timestamp or attributes of its own.
bool OpenEntry(zipFile zf, const std::string& name) {
  zip_fileinfo info;
  std::memset(&info, 0, sizeof info);
  return zipOpenNewFileInZip(zf, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED,
                             Z_DEFAULT_COMPRESSION) == ZIP_OK;
}

// Sharing for read and write lets a file be opened while another program holds it open for
// writing.
plat::File OpenForReading(const std::string& path) {
  return plat::File::Open(AnsiToWide(path), plat::faccess::kGenericRead,
                          plat::fshare::kRead | plat::fshare::kWrite, plat::fdisp::kOpenExisting);
}

bool IsDirectory(const std::string& path) {
  uint32_t a = plat::GetFileAttributes(AnsiToWide(path));
  // The error value is ruled out first, because its bits are not attribute flags.
  return a != plat::kInvalidFileAttributes && (a & plat::fattr::kDirectory);
}

}  // namespace

bool ZipFolder(const std::string& folderPath, const std::string& archivePath, const std::string& baseEntryName) {
  std::filesystem::path host = plat::HostPathOf(AnsiToWide(archivePath));
  if (host.empty()) return false;
  zipFile zf = zipOpen(host.c_str(), APPEND_STATUS_CREATE);
  if (!zf) return false;
  bool ok = AddFolderToZip(zf, folderPath, baseEntryName);
  // The handle is closed even after a failed add. zipClose also writes the central directory,
  // without which readers cannot list the archive.
  zipClose(zf, nullptr);
  return ok;
}

// Walks one directory level and calls itself for each subfolder. Folders get no entry of their own
// and show up only as prefixes: baseEntryName "docs" and a file "a.txt" give "docs\a.txt". An
// entry that cannot be opened is skipped and the walk goes on.
bool AddFolderToZip(ZipArchiveHandle archive, const std::string& folderPath, const std::string& baseEntryName) {
  if (!archive || folderPath.empty()) return false;
  zipFile zf = static_cast<zipFile>(archive);
  std::string pattern = IsDirectory(folderPath) ? folderPath + "\\*.*" : folderPath;
  plat::FindData fd;
  plat::FindHandle find = plat::FindHandle::First(AnsiToWide(pattern), &fd);
  if (!find) return false;
  std::vector<uint8_t> buf(kChunk);
  do {
    std::string name = WideToAnsi(fd.file_name);
    if (name == "." || name == "..") continue;
    std::string entry = baseEntryName.empty() ? name : baseEntryName + "\\" + name;
    std::string path = folderPath + "\\" + name;
    if (fd.attributes & plat::fattr::kDirectory) {
      AddFolderToZip(archive, path, entry);
      // In a do-while loop continue jumps to the condition, so find.Next still advances.
      continue;
    }
    if (entry.empty() || !OpenEntry(zf, entry)) continue;
    plat::File f = OpenForReading(path);
    if (f) {
      for (;;) {
        uint32_t got = 0;
        if (!f.Read(buf.data(), kChunk, &got) || got == 0) break;
        if (zipWriteInFileInZip(zf, buf.data(), got) != ZIP_OK) break;
      }
    }
    zipCloseFileInZip(zf);
  } while (find.Next(&fd));
  return true;
}

bool AddFileToZip(ZipArchiveHandle archive, const std::string& entryName, const std::string& filePath) {
  if (!archive || entryName.empty() || filePath.empty()) return false;
  zipFile zf = static_cast<zipFile>(archive);
  if (!OpenEntry(zf, entryName)) return false;
  plat::File f = OpenForReading(filePath);
  if (!f) {
    // The entry is already open here and has to be closed before the archive takes another.
    zipCloseFileInZip(zf);
    return false;
  }
  std::vector<uint8_t> buf(kChunk);
  bool ok = true;
  for (;;) {
    uint32_t got = 0;
    if (!f.Read(buf.data(), kChunk, &got) || got == 0) break;
    if (zipWriteInFileInZip(zf, buf.data(), got) != ZIP_OK) {
      ok = false;
      break;
    }
  }
  zipCloseFileInZip(zf);
  return ok;
}
