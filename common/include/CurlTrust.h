#pragma once
// Certificate trust for libcurl handles without a parse of the CA file per
// connection. libcurl reads its CA file again for every new connection of a
// new easy handle (tens of ms for the system store, serialised inside
// OpenSSL), so a process that opens many connections spends its time there.
// Here the file and directory become one X509_STORE, parsed once per version
// of the file (path, inode, size, modification time) and shared, one
// reference per TLS context; a replaced or rewritten file is read again at
// the next new connection. Verification of peer and host stays libcurl's.
#include <string>

struct CurlTrustPaths {
  std::string file;  // CA file (PEM); empty: none
  std::string dir;   // CA directory (hashed names); empty: none
};

// Installs the shared store of `paths` on the easy handle `curl` in place of
// libcurl's own CA file and directory. `paths` is read by the TLS context
// callback during each transfer: it must stay alive and unchanged while the
// handle transfers. When the TLS backend takes no context callback, libcurl
// loads the same file and directory itself.
void InstallSharedCurlTrust(void* curl, CurlTrustPaths& paths);

// libcurl's built-in CA file and directory (empty when it has none).
std::string CurlBuiltInCaFile(void* curl);
std::string CurlBuiltInCaDir(void* curl);
