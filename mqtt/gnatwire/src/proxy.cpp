// Proxy settings of the client. The HTTP CONNECT tunnel and the SOCKS5
// negotiation plug in at the functions below the settings; until they are
// built in, a connect through a proxy fails with 16.
#include <cstdlib>
#include <cstring>

#include "gnatwire_internal.h"

namespace {

struct ProxyFields {
  char **host;
  int *port;
  char **username;
  char **password;
};

int proxy_set(gnatwire *gw, ProxyFields f, const char *host, int port, const char *username, const char *password,
              bool clear_user_on_password_failure) {
  if (!host || strlen(host) > 256) {
    gnat_free_text(f.host);
    gnat_free_text(f.username);
    gnat_free_text(f.password);
    *f.port = 0;
    return GNAT_ERR_INVAL;
  }
  if (port < 1 || port > 65535) return GNAT_ERR_INVAL;
  char *h = gnat_strdup(host);
  if (!h) return GNAT_ERR_NOMEM;
  free(*f.host);
  *f.host = h;
  *f.port = port;
  gnat_free_text(f.username);
  gnat_free_text(f.password);
  if (!username) return GNAT_ERR_SUCCESS;
  *f.username = gnat_strdup(username);
  if (!*f.username) return GNAT_ERR_NOMEM;
  if (!password) return GNAT_ERR_SUCCESS;
  *f.password = gnat_strdup(password);
  if (!*f.password) {
    if (clear_user_on_password_failure) gnat_free_text(f.username);
    return GNAT_ERR_NOMEM;
  }
  return GNAT_ERR_SUCCESS;
}

}  // namespace

int gnat_http_proxy_connect(gnatwire *gw, int sock) {
  gnat_log(gw, GNAT_LOG_ERR, "Error: HTTP proxy tunnels are not available.");
  return GNAT_ERR_PROXY;
}

int gnat_socks5_send(gnatwire *gw) {
  gnat_log(gw, GNAT_LOG_ERR, "Error: SOCKS5 proxies are not available.");
  return GNAT_ERR_PROXY;
}

int gnat_socks5_read(gnatwire *gw) { return gnat_packet_read(gw); }

void gnat_proxy_settings_free(gnatwire *gw) {
  gnat_free_text(&gw->socks5_host);
  gnat_free_text(&gw->socks5_username);
  gnat_free_text(&gw->socks5_password);
  gw->socks5_port = 0;
  gnat_free_text(&gw->http_proxy_host);
  gnat_free_text(&gw->http_proxy_username);
  gnat_free_text(&gw->http_proxy_password);
  gw->http_proxy_port = 0;
}

extern "C" {

int gnatwire_http_proxy_set(struct gnatwire *gw, const char *host, int port, const char *username,
                            const char *password) {
  if (!gw) return GNAT_ERR_INVAL;
  return proxy_set(gw, {&gw->http_proxy_host, &gw->http_proxy_port, &gw->http_proxy_username,
                        &gw->http_proxy_password},
                   host, port, username, password, false);
}

int gnatwire_socks5_set(struct gnatwire *gw, const char *host, int port, const char *username,
                        const char *password) {
  if (!gw) return GNAT_ERR_INVAL;
  return proxy_set(gw, {&gw->socks5_host, &gw->socks5_port, &gw->socks5_username, &gw->socks5_password}, host,
                   port, username, password, true);
}

}  // extern "C"
