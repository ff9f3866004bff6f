// Volume facts: free space, file-system name, serial.
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <cerrno>

#include "file_internal.h"
#include "plat/errors.h"
#include "plat/file.h"
#include "plat/path.h"
#include "plat/settings.h"
#include "plat/utf.h"

namespace plat {

namespace fs = std::filesystem;
using namespace filedetail;

namespace {

// Answers Windows-style volume queries from the host's statvfs, statfs and stat calls. Both public
// functions first translate the path to a host path, then fill their results only after the system
// calls succeed. The common Linux file systems are reported as NTFS, and types not listed become
// UNKNOWN.
std::u16string FileSystemName(long type) {
  // The unsigned cast lets constants with the top bit set match where long has 32 bits.
  switch (static_cast<unsigned long>(type)) {
    case 0xEF53:       // ext2/3/4
    case 0x58465342:   // xfs
    case 0x9123683E:   // btrfs
    case 0x01021994:   // tmpfs
    case 0x794C7630:   // overlayfs (containers): keeps xattrs like its lower file system
      return u"NTFS";
    case 0x4D44: return u"FAT32";
    case 0x2011BAB0: return u"exFAT";
    case 0x6969: return u"NFS";
    case 0xFF534D42: return u"CIFS";
    case 0x65735546: return u"FUSE";
    case 0x2FC12FC1: return u"ZFS";
    default: return u"UNKNOWN";
  }
}

// Host path of an existing folder for a volume query.
bool VolumeHost(std::u16string_view path, fs::path* host) {
  // A bare "C:" is completed to "C:\" so that it names the drive's root.
  if (path.size() == 2 && path[1] == u':') {
    std::u16string root(path);
    root += u'\\';
    return Host(root, host);
  }
  return Host(path, host);
}

}  // namespace

// Each output pointer may be null, and none is written on failure.
bool GetDiskFreeSpaceEx(std::u16string_view path, uint64_t* free_to_caller, uint64_t* total, uint64_t* total_free) {
  fs::path host;
  if (!VolumeHost(path, &host)) return false;
  struct statvfs sv;
  if (::statvfs(host.c_str(), &sv) != 0) {
    SetLastError(errno == ENOENT ? err::kPathNotFound : ErrorFromErrno(errno));
    return false;
  }
  // Block counts are in f_frsize units: 1000 blocks of 4096 bytes give 4096000. The casts below
  // widen before multiplying, so large volumes do not overflow.
  uint64_t unit = sv.f_frsize ? sv.f_frsize : sv.f_bsize;
  // f_bavail leaves out blocks reserved for privileged users; f_bfree includes them.
  if (free_to_caller) *free_to_caller = static_cast<uint64_t>(sv.f_bavail) * unit;
  if (total) *total = static_cast<uint64_t>(sv.f_blocks) * unit;
  if (total_free) *total_free = static_cast<uint64_t>(sv.f_bfree) * unit;
  return true;
}

bool GetVolumeInformation(std::u16string_view root, VolumeInformation* out) {
  // "C:\" and "C:/" pass but "C:" does not; a UNC root needs its closing backslash.
  bool drive_root = root.size() == 3 && root[1] == u':' && (root[2] == u'\\' || root[2] == u'/');
  bool unc_root = root.size() > 2 && root[0] == u'\\' && root[1] == u'\\' && (root.back() == u'\\');
  if (!drive_root && !unc_root) {
    SetLastError(err::kInvalidName);
    return false;
  }
  if (drive_root && !DriveExists(root[0])) {
    SetLastError(err::kPathNotFound);
    return false;
  }
  fs::path host;
  if (!Host(root, &host)) return false;
  struct statfs sf;
  struct stat st;
  if (::statfs(host.c_str(), &sf) != 0 || ::stat(host.c_str(), &st) != 0) {
    SetLastError(errno == ENOENT ? err::kPathNotFound : ErrorFromErrno(errno));
    return false;
  }
  VolumeInformation v;
  if (drive_root) {
    std::string key = "volume.label.";
    char16_t c = root[0];
    // The setting key uses the lower-case letter, so "C:\" and "c:\" share volume.label.c.
    key += static_cast<char>(c >= u'A' && c <= u'Z' ? c - u'A' + u'a' : c);
    v.volume_name = Utf8To16(MachineSetting(key));
  }
  // Folds the device number into 32 bits by XORing its halves: 0x100000802 gives 0x803.
  v.serial = static_cast<uint32_t>(st.st_dev ^ (static_cast<uint64_t>(st.st_dev) >> 32));
  v.max_component_length = 255;
  // case-sensitive search, case-preserved and Unicode names, ACLs, sparse
  // files, reparse points
  v.flags = 0x1 | 0x2 | 0x4 | 0x8 | 0x40 | 0x80;
  v.file_system = FileSystemName(sf.f_type);
  if (out) *out = std::move(v);
  return true;
}

}  // namespace plat
