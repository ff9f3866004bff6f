// The shared trust store of libcurl handles (CurlTrust.h).
#include "CurlTrust.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <mutex>

#include "plat/netmap.h"

namespace {

std::mutex g_trustLock;
std::string g_trustKey;
X509_STORE* g_trustStore = nullptr;

// A new reference to the shared store of these paths, or null when the CA
// file cannot be read (as with libcurl, that fails the connection).
X509_STORE* SharedTrustStore(const CurlTrustPaths& paths) {
  std::string key = paths.dir;
  if (!paths.file.empty()) {
    std::string version = plat::netmap::HostFileVersion(paths.file);
    if (version.empty()) return nullptr;
    key += "\n" + version;
  }
  std::lock_guard<std::mutex> lock(g_trustLock);
  if (!g_trustStore || key != g_trustKey) {
    X509_STORE* store = X509_STORE_new();
    if (!store) return nullptr;
    if (!paths.file.empty() && X509_STORE_load_file(store, paths.file.c_str()) != 1) {
      X509_STORE_free(store);
      return nullptr;
    }
    // the directory is looked up by subject hash when a chain needs it
    if (!paths.dir.empty()) X509_STORE_load_path(store, paths.dir.c_str());
    X509_STORE_free(g_trustStore);
    g_trustStore = store;
    g_trustKey = key;
  }
  X509_STORE_up_ref(g_trustStore);
  return g_trustStore;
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
