// The shared trust store of libcurl handles (CurlTrust.h).
#include "CurlTrust.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <map>
#include <mutex>

#include "plat/netmap.h"

namespace {

// One store per trust source (file and directory), replaced when the file's
// version changes. Common's HTTP client and the server API's transport name
// different sources; one slot for both would parse them again by turns.
struct TrustSlot {
  std::string version;
  X509_STORE* store = nullptr;
};
std::mutex g_trustLock;
// By file + "\n" + dir. Never destroyed: handles of other static objects may
// still take references at exit.
std::map<std::string, TrustSlot>& TrustStores() {
  static auto* stores = new std::map<std::string, TrustSlot>;
  return *stores;
}

// A new reference to the shared store of these paths, or null when the CA
// file cannot be read (as with libcurl, that fails the connection).
X509_STORE* SharedTrustStore(const CurlTrustPaths& paths) {
  std::string version;
  if (!paths.file.empty()) {
    version = plat::netmap::HostFileVersion(paths.file);
    if (version.empty()) return nullptr;
  }
  std::lock_guard<std::mutex> lock(g_trustLock);
  TrustSlot& slot = TrustStores()[paths.file + "\n" + paths.dir];
  if (!slot.store || slot.version != version) {
    X509_STORE* store = X509_STORE_new();
    if (!store) return nullptr;
    if (!paths.file.empty() && X509_STORE_load_file(store, paths.file.c_str()) != 1) {
      X509_STORE_free(store);
      return nullptr;
    }
    // the directory is looked up by subject hash when a chain needs it
    if (!paths.dir.empty()) X509_STORE_load_path(store, paths.dir.c_str());
    X509_STORE_free(slot.store);
    slot.store = store;
    slot.version = version;
  }
  X509_STORE_up_ref(slot.store);
  return slot.store;
}

CURLcode OnSslContext(CURL*, void* sslContext, void* user) {
  X509_STORE* store = SharedTrustStore(*static_cast<const CurlTrustPaths*>(user));
  if (!store) return CURLE_SSL_CACERT_BADFILE;
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(sslContext), store);  // takes the reference
  return CURLE_OK;
}

std::string BuiltIn(void* curl, CURLINFO what) {
  char* path = nullptr;
  curl_easy_getinfo(static_cast<CURL*>(curl), what, &path);
  return path ? path : "";
}

}  // namespace

void InstallSharedCurlTrust(void* curl, CurlTrustPaths& paths) {
  CURL* h = static_cast<CURL*>(curl);
  if (curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, OnSslContext) == CURLE_OK &&
      curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, &paths) == CURLE_OK) {
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
#if LIBCURL_VERSION_NUM >= 0x075700
    // libcurl's own store cache would keep the first connection's store (ours
    // of that moment) for the handle's later connections, past a new version
    // of the file.
    curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
#endif
  } else {
    curl_easy_setopt(h, CURLOPT_CAINFO, paths.file.empty() ? nullptr : paths.file.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, paths.dir.empty() ? nullptr : paths.dir.c_str());
  }
}

std::string CurlBuiltInCaFile(void* curl) { return BuiltIn(curl, CURLINFO_CAINFO); }
std::string CurlBuiltInCaDir(void* curl) { return BuiltIn(curl, CURLINFO_CAPATH); }
