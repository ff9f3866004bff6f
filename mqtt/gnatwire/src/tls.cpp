// TLS settings of the client. The TLS layer itself (context, session,
// handshake, certificate and host-name check) plugs in at the functions
// below the settings: until it is built in, a connection that wants TLS fails
// with 8 and no byte of MQTT goes out in the clear.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gnatwire_internal.h"
#include "plat/file.h"
#include "plat/registry.h"
#include "plat/socket.h"
#include "plat/utf.h"

namespace {

// A file name with its environment variables expanded opens for reading.
bool file_readable(const char *name) {
  std::u16string expanded = plat::ExpandEnvironmentText(plat::Utf8To16(name));
  if (expanded.empty() || expanded.size() > 4096) return false;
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

}  // namespace

bool gnat_tls_wanted(const gnatwire *gw) {
  return gw->tls_cafile || gw->tls_capath || gw->tls_psk || gw->force_tls;
}

// ---- the TLS layer's seams ----

void gnat_tls_lib_init() {}
void gnat_tls_lib_cleanup() {}

int gnat_tls_setup(gnatwire *gw, int sock) {
  gnat_log(gw, GNAT_LOG_ERR, "Error: Unable to create TLS context.");
  plat::sock::Close(sock);
  return GNAT_ERR_TLS;
}

int gnat_tls_handshake_step(gnatwire *gw) {
  gnat_socket_close(gw);
  return GNAT_ERR_TLS;
}

long gnat_tls_read(gnatwire *gw, void *buf, size_t count) {
  gnat_set_errno(plat::sock::kProtocolError);
  return -1;
}

long gnat_tls_write(gnatwire *gw, const void *buf, size_t count) {
  gnat_set_errno(plat::sock::kProtocolError);
  return -1;
}

bool gnat_tls_pending(gnatwire *gw) { return false; }

void gnat_tls_close(gnatwire *gw) {
  gw->ssl = nullptr;
  gw->ssl_ctx = nullptr;
}

void gnat_tls_settings_free(gnatwire *gw) {
  gnat_free_text(&gw->tls_cafile);
  gnat_free_text(&gw->tls_capath);
  gnat_free_text(&gw->tls_certfile);
  gnat_free_text(&gw->tls_keyfile);
  gnat_free_text(&gw->tls_version);
  gnat_free_text(&gw->tls_ciphers);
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
  if (!ieq(version, "tlsv1.2") && !ieq(version, "tlsv1.1") && !ieq(version, "tlsv1")) return GNAT_ERR_INVAL;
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
  if (!replace_text(&gw->tls_psk, psk)) return GNAT_ERR_NOMEM;
  if (!replace_text(&gw->tls_psk_identity, identity)) return GNAT_ERR_NOMEM;
  if (!replace_text(&gw->tls_ciphers, ciphers)) return GNAT_ERR_NOMEM;
  return GNAT_ERR_SUCCESS;
}

}  // extern "C"
