// TLS of the broker connection on OpenSSL: the settings, the set-up after
// the TCP connection (or the tunnel), the non-blocking handshake step, reads
// and writes, and the broker certificate check with our own host-name rule.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "gnatwire_internal.h"
#include "plat/file.h"
#include "plat/netmap.h"
#include "plat/path.h"
#include "plat/registry.h"
#include "plat/socket.h"
#include "plat/utf.h"

namespace {

inline constexpr size_t kMaxExpandedPath = 4096;

// The host path of a machine file name with its environment variables
// expanded; empty when the expansion is too long or the name maps nowhere.
std::string host_path_of(const char *name) {
  std::u16string expanded = plat::ExpandEnvironmentText(plat::Utf8To16(name));
  if (expanded.empty() || expanded.size() > kMaxExpandedPath) return {};
  return plat::HostPathOf(expanded).string();
}

// A file name with its environment variables expanded opens for reading.
bool file_readable(const char *name) {
  std::u16string expanded = plat::ExpandEnvironmentText(plat::Utf8To16(name));
  if (expanded.empty() || expanded.size() > kMaxExpandedPath) return false;
  FILE *f = plat::OpenCFile(expanded, u"rt");
  if (!f) return false;
  fclose(f);
  return true;
}

bool replace_text(char **field, const char *value) {
  gnat_free_text(field);
  if (!value) return true;
  *field = gnat_strdup(value);
  return *field != nullptr;
}

bool ieq(const char *a, const char *b) {
  for (; *a && *b; a++, b++) {
    if ((*a | 0x20) != (*b | 0x20)) return false;
  }
  return *a == *b;
}

bool ieq_n(const char *a, size_t alen, const char *b, size_t blen) {
  if (alen != blen) return false;
  for (size_t i = 0; i < alen; i++) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x | 0x20);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y | 0x20);
    if (x != y) return false;
  }
  return true;
}

// ---- the per-session slot through which callbacks find their client ----

std::once_flag g_index_once;
int g_client_index = -1;

int client_index() {
  std::call_once(g_index_once, [] {
    g_client_index = SSL_get_ex_new_index(0, const_cast<char *>("client context"), nullptr, nullptr, nullptr);
  });
  return g_client_index;
}

gnatwire *client_of(SSL *ssl) { return static_cast<gnatwire *>(SSL_get_ex_data(ssl, client_index())); }

// ---- a socket BIO over plat's sockets (writes never raise SIGPIPE) ----

int bio_sock(BIO *b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

bool retryable(int e) {
  return e == plat::sock::kWouldBlock || e == plat::sock::kTryAgain || e == plat::sock::kInterrupted ||
         e == plat::sock::kInProgress || e == plat::sock::kAlready;
}

int bio_write(BIO *b, const char *data, int length) {
  BIO_clear_retry_flags(b);
  long n = plat::sock::Send(bio_sock(b), data, static_cast<size_t>(length));
  if (n < 0 && retryable(plat::sock::LastError())) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int bio_read(BIO *b, char *data, int length) {
  BIO_clear_retry_flags(b);
  long n = plat::sock::Recv(bio_sock(b), data, static_cast<size_t>(length));
  if (n < 0 && retryable(plat::sock::LastError())) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

int bio_puts(BIO *b, const char *text) { return bio_write(b, text, static_cast<int>(strlen(text))); }

long bio_ctrl(BIO *b, int cmd, long num, void *ptr) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_C_GET_FD:
      if (ptr) *static_cast<int *>(ptr) = bio_sock(b);
      return bio_sock(b);
    case BIO_CTRL_GET_CLOSE:
      return BIO_NOCLOSE;
    case BIO_CTRL_SET_CLOSE:
      return 1;
    default:
      return 0;
  }
}

int bio_create(BIO *b) {
  BIO_set_init(b, 1);
  return 1;
}

int bio_destroy(BIO *b) { return b != nullptr; }  // the socket stays open: the client closes it

std::once_flag g_bio_once;
BIO_METHOD *g_bio_method = nullptr;

BIO *new_socket_bio(int sock) {
  std::call_once(g_bio_once, [] {
    BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "gnatwire socket");
    if (!m) return;
    BIO_meth_set_write(m, bio_write);
    BIO_meth_set_read(m, bio_read);
    BIO_meth_set_puts(m, bio_puts);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    BIO_meth_set_destroy(m, bio_destroy);
    g_bio_method = m;
  });
  if (!g_bio_method) return nullptr;
  BIO *b = BIO_new(g_bio_method);
  if (b) BIO_set_data(b, reinterpret_cast<void *>(static_cast<intptr_t>(sock)));
  return b;
}

// ---- the host-name check ----

// The wildcard rule: a pattern without an asterisk equals the host ignoring
// case. "*." followed by the rest stands for exactly one non-empty left-most
// label: the host's part after its first dot equals the rest, which must
// itself hold at least two labels (so "*.com" matches nothing and "*.host"
// never "host" itself). Any other asterisk never matches.
bool name_matches(const char *pattern, size_t plen, const char *host) {
  size_t hlen = strlen(host);
  if (plen == 0 || hlen == 0) return false;
  if (pattern[0] != '*') return ieq_n(pattern, plen, host, hlen);
  if (plen < 2 || pattern[1] != '.') return false;
  const char *rest = pattern + 2;
  size_t rlen = plen - 2;
  const char *rdot = static_cast<const char *>(memchr(rest, '.', rlen));
  if (!rdot || rdot == rest || rdot == rest + rlen - 1) return false;  // two non-empty labels at least
  if (memchr(rest, '*', rlen)) return false;
  const char *hdot = strchr(host, '.');
  if (!hdot || hdot == host) return false;  // a non-empty left-most label
  return ieq_n(rest, rlen, hdot + 1, strlen(hdot + 1));
}

bool leaf_matches_host(X509 *cert, const char *host) {
  unsigned char v4[4], v6[16];
  bool is_v4 = plat::sock::ParseIpv4(host, v4);
  bool is_v6 = !is_v4 && plat::sock::ParseIpv6(host, v6);

  bool had_dns = false;
  auto *names = static_cast<GENERAL_NAMES *>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names) {
    bool matched = false;
    for (int i = 0; i < sk_GENERAL_NAME_num(names) && !matched; i++) {
      const GENERAL_NAME *name = sk_GENERAL_NAME_value(names, i);
      if (name->type == GEN_DNS) {
        had_dns = true;
        const ASN1_IA5STRING *s = name->d.dNSName;
        const char *data = reinterpret_cast<const char *>(ASN1_STRING_get0_data(s));
        size_t len = static_cast<size_t>(ASN1_STRING_length(s));
        // A name with a zero byte inside names something else than it shows.
        if (data && memchr(data, 0, len) == nullptr && name_matches(data, len, host)) matched = true;
      } else if (name->type == GEN_IPADD) {
        const ASN1_OCTET_STRING *ip = name->d.iPAddress;
        int len = ASN1_STRING_length(ip);
        const unsigned char *data = ASN1_STRING_get0_data(ip);
        if (len == 4 && is_v4 && memcmp(data, v4, 4) == 0) matched = true;
        if (len == 16 && is_v6 && memcmp(data, v6, 16) == 0) matched = true;
      }
    }
    GENERAL_NAMES_free(names);
    if (matched) return true;
  }
  if (had_dns) return false;
  X509_NAME *subject = X509_get_subject_name(cert);
  if (!subject) return false;
  char cn[256];
  int len = X509_NAME_get_text_by_NID(subject, NID_commonName, cn, sizeof cn);
  if (len <= 0 || static_cast<size_t>(len) != strlen(cn)) return false;
  return name_matches(cn, static_cast<size_t>(len), host);
}

int verify_callback(int preverify_ok, X509_STORE_CTX *ctx) {
  if (!preverify_ok) return 0;
  auto *ssl = static_cast<SSL *>(X509_STORE_CTX_get_ex_data(ctx, SSL_get_ex_data_X509_STORE_CTX_idx()));
  gnatwire *gw = ssl ? client_of(ssl) : nullptr;
  if (!gw) return 0;
  if (gw->tls_insecure || X509_STORE_CTX_get_error_depth(ctx) != 0) return preverify_ok;
  X509 *cert = X509_STORE_CTX_get_current_cert(ctx);
  if (cert && gw->host && leaf_matches_host(cert, gw->host)) return 1;
  X509_STORE_CTX_set_error(ctx, X509_V_ERR_HOSTNAME_MISMATCH);
  return 0;
}

unsigned int psk_client_callback(SSL *ssl, const char *hint, char *identity, unsigned int max_identity_len,
                                 unsigned char *psk, unsigned int max_psk_len) {
  gnatwire *gw = client_of(ssl);
  if (!gw || !gw->tls_psk || !gw->tls_psk_identity) return 0;
  snprintf(identity, static_cast<size_t>(max_identity_len) + 1, "%s", gw->tls_psk_identity);
  long len = 0;
  unsigned char *key = OPENSSL_hexstr2buf(gw->tls_psk, &len);
  if (!key) return 0;
  unsigned int result = 0;
  if (len > 0 && static_cast<unsigned long>(len) <= max_psk_len) {
    memcpy(psk, key, static_cast<size_t>(len));
    result = static_cast<unsigned int>(len);
  }
  OPENSSL_clear_free(key, static_cast<size_t>(len));
  return result;
}

void log_tls_errors(gnatwire *gw) {
  unsigned long e;
  char text[256];
  while ((e = ERR_get_error()) != 0) {
    ERR_error_string_n(e, text, sizeof text);
    gnat_log(gw, GNAT_LOG_ERR, "OpenSSL Error: %s", text);
  }
}

// The machine's trust store, parsed once per version of the bundle file and
// shared by every context (parsing the system store costs tens of ms).
std::mutex g_store_mutex;
std::string g_store_key;
X509_STORE *g_store = nullptr;

bool use_machine_trust(SSL_CTX *ctx, const std::string &bundle) {
  if (bundle.empty()) return SSL_CTX_set_default_verify_paths(ctx) == 1;
  std::error_code ec;
  auto stamp = std::filesystem::last_write_time(bundle, ec).time_since_epoch().count();
  auto size = std::filesystem::file_size(bundle, ec);
  std::string key = bundle + "|" + std::to_string(stamp) + "|" + std::to_string(size);
  std::lock_guard<std::mutex> lock(g_store_mutex);
  if (ec || key != g_store_key || !g_store) {
    X509_STORE *store = X509_STORE_new();
    if (!store || X509_STORE_load_file(store, bundle.c_str()) != 1) {
      X509_STORE_free(store);
      return false;
    }
    X509_STORE_free(g_store);
    g_store = store;
    g_store_key = ec ? std::string() : key;
  }
  SSL_CTX_set1_cert_store(ctx, g_store);
  return true;
}

// The protocol version pinned by the version name; 0 for an unknown name.
int protocol_of(const char *name) {
  if (!name || ieq(name, "tlsv1.2")) return TLS1_2_VERSION;
  if (ieq(name, "tlsv1.1")) return TLS1_1_VERSION;
  if (ieq(name, "tlsv1")) return TLS1_VERSION;
  return 0;
}

// The context of one connection; 0 or the result code (logged).
int make_context(gnatwire *gw, SSL_CTX **out) {
  int version = protocol_of(gw->tls_version);
  if (!version) {
    gnat_log(gw, GNAT_LOG_ERR, "Error: Protocol %s not supported.", gw->tls_version);
    return GNAT_ERR_INVAL;
  }
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) {
    gnat_log(gw, GNAT_LOG_ERR, "Error: Unable to create TLS context.");
    log_tls_errors(gw);
    return GNAT_ERR_TLS;
  }
  *out = ctx;
  SSL_CTX_set_min_proto_version(ctx, version);
  SSL_CTX_set_max_proto_version(ctx, version);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  if (gw->tls_ciphers && SSL_CTX_set_cipher_list(ctx, gw->tls_ciphers) != 1) {
    gnat_log(gw, GNAT_LOG_ERR, "Error: Unable to set TLS ciphers. Check cipher list \"%s\".", gw->tls_ciphers);
    return GNAT_ERR_TLS;
  }
  int verify = gw->tls_cert_reqs ? SSL_VERIFY_PEER : SSL_VERIFY_NONE;
  if (gw->tls_cafile || gw->tls_capath) {
    std::string cafile = gw->tls_cafile ? host_path_of(gw->tls_cafile) : std::string();
    std::string capath = gw->tls_capath ? host_path_of(gw->tls_capath) : std::string();
    bool ok = !(gw->tls_cafile && cafile.empty()) && !(gw->tls_capath && capath.empty()) &&
              SSL_CTX_load_verify_locations(ctx, gw->tls_cafile ? cafile.c_str() : nullptr,
                                            gw->tls_capath ? capath.c_str() : nullptr) == 1;
    if (!ok) {
      if (gw->tls_cafile && gw->tls_capath) {
        gnat_log(gw, GNAT_LOG_ERR, "Error: Unable to load CA certificates, check cafile \"%s\" and capath \"%s\".",
                 gw->tls_cafile, gw->tls_capath);
      } else if (gw->tls_cafile) {
        gnat_log(gw, GNAT_LOG_ERR, "Error: Unable to load CA certificates, check cafile \"%s\".", gw->tls_cafile);
      } else {
        gnat_log(gw, GNAT_LOG_ERR, "Error: Unable to load CA certificates, check capath \"%s\".", gw->tls_capath);
      }
      log_tls_errors(gw);
      return GNAT_ERR_TLS;
    }
    SSL_CTX_set_verify(ctx, verify, gw->tls_cert_reqs ? verify_callback : nullptr);
    if (gw->tls_pw_callback) {
      SSL_CTX_set_default_passwd_cb(ctx, gw->tls_pw_callback);
      SSL_CTX_set_default_passwd_cb_userdata(ctx, gw);
    }
    if (gw->tls_certfile) {
      std::string certfile = host_path_of(gw->tls_certfile);
      if (certfile.empty() || SSL_CTX_use_certificate_chain_file(ctx, certfile.c_str()) != 1) {
        gnat_log(gw, GNAT_LOG_ERR, "Error: Unable to load client certificate \"%s\".", gw->tls_certfile);
        log_tls_errors(gw);
        return GNAT_ERR_TLS;
      }
    }
    if (gw->tls_keyfile) {
      std::string keyfile = host_path_of(gw->tls_keyfile);
      if (keyfile.empty() || SSL_CTX_use_PrivateKey_file(ctx, keyfile.c_str(), SSL_FILETYPE_PEM) != 1) {
        gnat_log(gw, GNAT_LOG_ERR, "Error: Unable to load client key file \"%s\".", gw->tls_keyfile);
        log_tls_errors(gw);
        return GNAT_ERR_TLS;
      }
      if (SSL_CTX_check_private_key(ctx) != 1) {
        gnat_log(gw, GNAT_LOG_ERR, "Error: Client certificate/key are inconsistent.");
        log_tls_errors(gw);
        return GNAT_ERR_TLS;
      }
    }
  } else if (gw->tls_psk) {
    SSL_CTX_set_psk_client_callback(ctx, psk_client_callback);
  } else {
    // The machine's trust: the system store and the machine root's test CA.
    std::string bundle = plat::netmap::CaBundlePath();
    if (!use_machine_trust(ctx, bundle)) {
      gnat_log(gw, GNAT_LOG_ERR, "Error: Unable to load CA certificates, check cafile \"%s\".", bundle.c_str());
      log_tls_errors(gw);
      return GNAT_ERR_TLS;
    }
    SSL_CTX_set_verify(ctx, verify, gw->tls_cert_reqs ? verify_callback : nullptr);
  }
  return GNAT_ERR_SUCCESS;
}

// ---- contexts kept per configuration ----
//
// A context holds the parsed CA certificates, the client certificate and
// key, the version and the ciphers; building one costs a large part of a
// connect. A connection takes the kept context of its configuration; a file
// that changed (time or size) makes a new one. Per-client state (the
// password callback's user data) is never shared: such a context is not kept.

std::string file_stamp(const std::string &host_path) {
  if (host_path.empty()) return "-";
  std::error_code ec;
  auto stamp = std::filesystem::last_write_time(host_path, ec).time_since_epoch().count();
  if (ec) return host_path + "|?";
  auto size = std::filesystem::file_size(host_path, ec);
  return host_path + "|" + std::to_string(stamp) + "|" + std::to_string(ec ? 0 : size);
}

// The configuration's key; empty when its context is not to be kept.
std::string context_key(const gnatwire *gw) {
  if (gw->tls_pw_callback) return {};
  std::string key = std::string(gw->tls_version ? gw->tls_version : "") + "\n" +
                    (gw->tls_ciphers ? gw->tls_ciphers : "") + "\n" + std::to_string(gw->tls_cert_reqs) + "\n";
  if (gw->tls_cafile || gw->tls_capath) {
    key += "ca\n" + (gw->tls_cafile ? file_stamp(host_path_of(gw->tls_cafile)) : std::string("-")) + "\n" +
           (gw->tls_capath ? host_path_of(gw->tls_capath) : std::string("-")) + "\n" +
           (gw->tls_certfile ? file_stamp(host_path_of(gw->tls_certfile)) : std::string("-")) + "\n" +
           (gw->tls_keyfile ? file_stamp(host_path_of(gw->tls_keyfile)) : std::string("-"));
  } else if (gw->tls_psk) {
    key += "psk";
  } else {
    std::string bundle = plat::netmap::CaBundlePath();
    key += "machine\n" + (bundle.empty() ? std::string("default") : file_stamp(bundle));
  }
  return key;
}

constexpr size_t kKeptContexts = 8;

struct KeptContext {
  std::string key;
  SSL_CTX *ctx;
};
std::mutex g_kept_mutex;
// The newest last. Never destroyed: the contexts stay reachable to the end
// (a destructor at exit would free them after the library's own clean-up).
std::vector<KeptContext> &g_kept = *new std::vector<KeptContext>;
std::atomic<unsigned long> g_contexts_made{0};

// A reference to the kept context of the key, or null.
SSL_CTX *take_kept(const std::string &key) {
  if (key.empty()) return nullptr;
  std::lock_guard<std::mutex> lock(g_kept_mutex);
  for (const KeptContext &k : g_kept) {
    if (k.key == key) {
      SSL_CTX_up_ref(k.ctx);
      return k.ctx;
    }
  }
  return nullptr;
}

// Keeps a reference to a new context of the key; the oldest goes past the bound.
void keep(const std::string &key, SSL_CTX *ctx) {
  if (key.empty()) return;
  std::lock_guard<std::mutex> lock(g_kept_mutex);
  for (auto it = g_kept.begin(); it != g_kept.end(); ++it) {
    if (it->key == key) {  // another connection made one meanwhile: the newer one is kept
      SSL_CTX_free(it->ctx);
      g_kept.erase(it);
      break;
    }
  }
  if (g_kept.size() >= kKeptContexts) {
    SSL_CTX_free(g_kept.front().ctx);
    g_kept.erase(g_kept.begin());
  }
  SSL_CTX_up_ref(ctx);
  g_kept.push_back({key, ctx});
}

// One handshake call on a session; 0, or 8 with the failure logged.
int handshake_once(gnatwire *gw, SSL *ssl) {
  ERR_clear_error();
  int ret = SSL_connect(ssl);
  if (ret == 1) {
    gw->want_connect = false;
    return GNAT_ERR_SUCCESS;
  }
  switch (SSL_get_error(ssl, ret)) {
    case SSL_ERROR_WANT_READ:
      gw->want_connect = true;
      return GNAT_ERR_SUCCESS;
    case SSL_ERROR_WANT_WRITE:
      gw->want_write = true;
      gw->want_connect = true;
      return GNAT_ERR_SUCCESS;
    default: {
      long verify = SSL_get_verify_result(ssl);
      if (verify != X509_V_OK) {
        gnat_log(gw, GNAT_LOG_ERR, "Error: Certificate verification failed: %s.",
                 X509_verify_cert_error_string(verify));
      }
      log_tls_errors(gw);
      return GNAT_ERR_TLS;
    }
  }
}

// The failure of a TLS read or write: -1 with errno 11 when TLS must wait
// (for a read, or for a write: then want-write), else errno 134.
long io_failure(gnatwire *gw, int ret) {
  switch (SSL_get_error(static_cast<SSL *>(gw->ssl), ret)) {
    case SSL_ERROR_WANT_READ:
      gnat_set_errno(plat::sock::kTryAgain);
      return -1;
    case SSL_ERROR_WANT_WRITE:
      gw->want_write = true;
      gnat_set_errno(plat::sock::kTryAgain);
      return -1;
    default:
      log_tls_errors(gw);
      gnat_set_errno(plat::sock::kProtocolError);
      return ret;
  }
}

}  // namespace

bool gnat_tls_wanted(const gnatwire *gw) {
  return gw->tls_cafile || gw->tls_capath || gw->tls_psk || gw->force_tls;
}

void gnat_tls_lib_init() {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  client_index();
}

void gnat_tls_lib_cleanup() { OPENSSL_thread_stop(); }

unsigned long gnat_tls_contexts_made() { return g_contexts_made.load(); }

int gnat_tls_setup(gnatwire *gw, int sock) {
  const std::string key = context_key(gw);
  SSL_CTX *ctx = take_kept(key);
  int rc = GNAT_ERR_SUCCESS;
  if (!ctx) {
    rc = make_context(gw, &ctx);
    if (ctx) g_contexts_made.fetch_add(1);
    if (rc == GNAT_ERR_SUCCESS) keep(key, ctx);
  }
  SSL *ssl = nullptr;
  BIO *bio = nullptr;
  if (rc == GNAT_ERR_SUCCESS) {
    ssl = SSL_new(ctx);
    bio = ssl ? new_socket_bio(sock) : nullptr;
    if (!ssl || !bio || client_index() < 0 || !SSL_set_ex_data(ssl, client_index(), gw)) {
      gnat_log(gw, GNAT_LOG_ERR, "Error: Unable to create TLS context.");
      log_tls_errors(gw);
      rc = GNAT_ERR_TLS;
    }
  }
  if (rc == GNAT_ERR_SUCCESS) {
    SSL_set_bio(ssl, bio, bio);
    bio = nullptr;
    gw->want_write = false;
    gw->want_connect = false;
    // Through a SOCKS5 proxy the negotiation runs in the clear first; the
    // handshake starts once the proxy reports the tunnel open.
    gw->tls_bypass = gw->socks5_host != nullptr;
    if (!gw->tls_bypass) rc = handshake_once(gw, ssl);
  }
  if (rc != GNAT_ERR_SUCCESS) {
    BIO_free(bio);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    gw->want_connect = false;
    gw->tls_bypass = false;
    plat::sock::Close(sock);
    return rc;
  }
  gw->ssl = ssl;
  gw->ssl_ctx = ctx;
  return GNAT_ERR_SUCCESS;
}

int gnat_tls_handshake_step(gnatwire *gw) {
  if (!gw->ssl) return GNAT_ERR_SUCCESS;
  gw->tls_bypass = false;
  int rc = handshake_once(gw, static_cast<SSL *>(gw->ssl));
  if (rc) gnat_socket_close(gw);
  return rc;
}

long gnat_tls_read(gnatwire *gw, void *buf, size_t count) {
  ERR_clear_error();
  int n = SSL_read(static_cast<SSL *>(gw->ssl), buf, static_cast<int>(std::min<size_t>(count, INT32_MAX)));
  if (n > 0) return n;
  return io_failure(gw, n);
}

long gnat_tls_write(gnatwire *gw, const void *buf, size_t count) {
  gw->want_write = false;
  ERR_clear_error();
  int n = SSL_write(static_cast<SSL *>(gw->ssl), buf, static_cast<int>(std::min<size_t>(count, INT32_MAX)));
  if (n > 0) return n;
  return io_failure(gw, n);
}

bool gnat_tls_pending(gnatwire *gw) { return gw->ssl && SSL_pending(static_cast<SSL *>(gw->ssl)) > 0; }

void gnat_tls_close(gnatwire *gw) {
  if (gw->ssl) {
    SSL *ssl = static_cast<SSL *>(gw->ssl);
    if (!gw->want_connect && !gw->tls_bypass) SSL_shutdown(ssl);
    ERR_clear_error();
    SSL_free(ssl);
    gw->ssl = nullptr;
  }
  if (gw->ssl_ctx) {
    SSL_CTX_free(static_cast<SSL_CTX *>(gw->ssl_ctx));
    gw->ssl_ctx = nullptr;
  }
  gw->want_connect = false;
  gw->tls_bypass = false;
}

void gnat_tls_settings_free(gnatwire *gw) {
  gnat_free_text(&gw->tls_cafile);
  gnat_free_text(&gw->tls_capath);
  gnat_free_text(&gw->tls_certfile);
  gnat_free_text(&gw->tls_keyfile);
  gnat_free_text(&gw->tls_version);
  gnat_free_text(&gw->tls_ciphers);
  if (gw->tls_psk) OPENSSL_cleanse(gw->tls_psk, strlen(gw->tls_psk));
  gnat_free_text(&gw->tls_psk);
  gnat_free_text(&gw->tls_psk_identity);
  gw->tls_pw_callback = nullptr;
}

// ---- settings ----

extern "C" {

int gnatwire_tls_set(struct gnatwire *gw, const char *cafile, const char *capath, const char *certfile,
                     const char *keyfile, gnatwire_pw_cb pw_callback) {
  if (!gw || (!cafile && !capath) || (certfile && !keyfile) || (!certfile && keyfile)) return GNAT_ERR_INVAL;
  if (cafile) {
    if (!file_readable(cafile)) return GNAT_ERR_INVAL;
    if (!replace_text(&gw->tls_cafile, cafile)) return GNAT_ERR_NOMEM;
  } else {
    gnat_free_text(&gw->tls_cafile);
  }
  if (!replace_text(&gw->tls_capath, capath)) return GNAT_ERR_NOMEM;
  if (certfile) {
    if (!file_readable(certfile)) {
      gnat_free_text(&gw->tls_cafile);
      gnat_free_text(&gw->tls_capath);
      return GNAT_ERR_INVAL;
    }
    if (!replace_text(&gw->tls_certfile, certfile)) return GNAT_ERR_NOMEM;
  } else {
    gnat_free_text(&gw->tls_certfile);
  }
  if (keyfile) {
    if (!file_readable(keyfile)) {
      gnat_free_text(&gw->tls_cafile);
      gnat_free_text(&gw->tls_capath);
      gnat_free_text(&gw->tls_certfile);
      return GNAT_ERR_INVAL;
    }
    if (!replace_text(&gw->tls_keyfile, keyfile)) return GNAT_ERR_NOMEM;
  } else {
    gnat_free_text(&gw->tls_keyfile);
  }
  gw->tls_pw_callback = pw_callback;
  return GNAT_ERR_SUCCESS;
}

int gnatwire_tls_opts_set(struct gnatwire *gw, int cert_reqs, const char *tls_version, const char *ciphers) {
  if (!gw) return GNAT_ERR_INVAL;
  gw->tls_cert_reqs = cert_reqs;
  const char *version = tls_version ? tls_version : "tlsv1.2";
  if (!protocol_of(version)) return GNAT_ERR_INVAL;
  if (!replace_text(&gw->tls_version, version)) return GNAT_ERR_NOMEM;
  if (!replace_text(&gw->tls_ciphers, ciphers)) return GNAT_ERR_NOMEM;
  return GNAT_ERR_SUCCESS;
}

int gnatwire_tls_insecure_set(struct gnatwire *gw, bool value) {
  if (!gw) return GNAT_ERR_INVAL;
  gw->tls_insecure = value;
  return GNAT_ERR_SUCCESS;
}

int gnatwire_tls_psk_set(struct gnatwire *gw, const char *psk, const char *identity, const char *ciphers) {
  if (!gw || !psk || !identity) return GNAT_ERR_INVAL;
  if (strspn(psk, "0123456789abcdefABCDEF") < strlen(psk)) return GNAT_ERR_INVAL;
  if (gw->tls_psk) OPENSSL_cleanse(gw->tls_psk, strlen(gw->tls_psk));
  if (!replace_text(&gw->tls_psk, psk)) return GNAT_ERR_NOMEM;
  if (!replace_text(&gw->tls_psk_identity, identity)) return GNAT_ERR_NOMEM;
  if (!replace_text(&gw->tls_ciphers, ciphers)) return GNAT_ERR_NOMEM;
  return GNAT_ERR_SUCCESS;
}

}  // extern "C"
