// Installing and removing the product on a machine root.
#include "TestInstall.h"

#include <system_error>

#include "RegistryAccess.h"
#include "plat/path.h"

namespace fs = std::filesystem;

namespace {

// Links the product folder under Program Files to a dist folder and records the install path and
// version in the registry; the uninstall step removes the link and the key. Installation runs in
// order and stops at the first failure without undoing earlier steps, so a failed registry write
// leaves the link in place. Failures return false with a message, which is skipped when the caller
// passes a null error pointer.
bool Fail(std::string* error, const std::string& text) {
  if (error) *error = text;
  return false;
}

}  // namespace

bool InstallMachineRoot(const fs::path& dist_dir, std::string* error, const InstallOptions& options) {
  std::error_code ec;
  fs::path dist = fs::absolute(dist_dir, ec);
  if (ec || !fs::is_directory(dist, ec)) return Fail(error, "dist folder not found: " + dist_dir.string());

  // C:\Program Files exists once asked for; the product folder is a link to dist/.
  std::u16string program_files = plat::KnownFolderPath(plat::KnownFolder::kProgramFiles);
  fs::path parent = plat::HostPathOf(program_files);
  if (parent.empty()) return Fail(error, "cannot map C:\\Program Files");
  fs::create_directories(parent, ec);
  fs::path link = parent / "Quenbox";
  // An old link is replaced, so installing again works, but a real folder or file is never
  // deleted.
  if (fs::is_symlink(link, ec)) {
    fs::remove(link, ec);
  } else if (fs::exists(link, ec)) {
    return Fail(error, "an install folder that is no link is in the way: " + link.string());
  }
  fs::create_directory_symlink(dist, link, ec);
  if (ec) return Fail(error, "cannot link " + link.string() + ": " + ec.message());

  plat::reg::RegKey key;
  uint32_t r = key.Create(plat::reg::kLocalMachine, kInstallRegistryKey,
                          plat::reg::kAllAccess | plat::reg::kWow64_64Key);
  if (r != 0) return Fail(error, "cannot create the product key (error " + std::to_string(r) + ")");
  if (plat::reg::SetString(key, u"InstallPath", kInstallFolder) != 0 ||
      plat::reg::SetString(key, u"Version", options.version) != 0)
    return Fail(error, "cannot write the product key's values");
  return true;
}

bool UninstallMachineRoot(std::string* error) {
  std::error_code ec;
  fs::path link = plat::HostPathOf(kInstallFolder);
  // Removing a symlink leaves its target, so the dist folder stays intact.
  if (!link.empty() && fs::is_symlink(link, ec)) fs::remove(link, ec);
  uint32_t r = DeleteRegistryTree(plat::reg::kLocalMachine, kInstallRegistryKey, plat::reg::kAllAccess);
  // A key that is already gone counts as success, so uninstalling twice is fine.
  if (r != 0 && r != plat::err::kFileNotFound)
    return Fail(error, "cannot delete the product key (error " + std::to_string(r) + ")");
  return true;
}
