// The broker connection: the connect-rate limit, the TCP connect through
// the machine's connection map, the wake-up pair and plain reads and writes.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "gnatwire_internal.h"
#include "plat/socket.h"

namespace {

inline constexpr int kConnectsPerWindow = 20;
inline constexpr int64_t kConnectWindowSeconds = 60;

// True when this connect attempt must be refused: the 21st within a minute
// of the first and every one after it until that minute has passed.
bool connect_rate_exceeded(gnatwire *gw) {
  int64_t now = gnat_time();
  if (gw->connect_count == 0) {
    gw->connect_window_start = now;
    gw->connect_count = 1;
  } else if (gw->connect_count < kConnectsPerWindow) {
    gw->connect_count++;
  } else if (now - gw->connect_window_start <= kConnectWindowSeconds) {
    return true;
  } else {
    // Let through uncounted; the next connect opens a new window.
    gw->connect_count = 0;
    gw->connect_window_start = 0;
  }
  return false;
}

}  // namespace

int gnat_errno() { return plat::sock::LastError(); }
void gnat_set_errno(int e) { plat::sock::SetLastError(e); }

int gnat_socket_connect(gnatwire *gw, const char *host, uint16_t port, const char *bind_address, bool blocking) {
  if (connect_rate_exceeded(gw)) {
    gnat_log(gw, GNAT_LOG_ERR, "gnatwrie connect too many times in a short time");
    return GNAT_ERR_CONN_TOO_MANY;
  }
  if (!host || port == 0) return GNAT_ERR_INVAL;

  int sock = -1;
  int rc = gnat_try_connect(gw, host, port, &sock, bind_address, blocking);
  if (rc > 0) return rc;

  if (gw->http_proxy_host && !gw->socks5_host) {
    int prc = gnat_http_proxy_connect(gw, sock);
    if (prc) {
      plat::sock::Close(sock);
      return prc;
    }
  }
  if (gnat_tls_wanted(gw)) {
    // The TLS layer closes the socket when it fails.
    int trc = gnat_tls_setup(gw, sock);
    if (trc) return trc;
  }
  gw->sock = sock;
  return rc;
}

int gnat_try_connect(gnatwire *gw, const char *host, uint16_t port, int *sock, const char *bind_address,
                     bool blocking) {
  *sock = -1;
  bool ipv4_only = gnat_tls_wanted(gw);
  std::vector<plat::sock::Address> addresses;
  if (plat::sock::Lookup(host, port, ipv4_only, true, &addresses) != 0) return GNAT_ERR_EAI;
  std::vector<plat::sock::Address> bind_addresses;
  if (bind_address && plat::sock::Lookup(bind_address, 0, ipv4_only, false, &bind_addresses) != 0)
    return GNAT_ERR_EAI;

  for (const plat::sock::Address &address : addresses) {
    if (address.family != AF_INET && address.family != AF_INET6) continue;
    int fd = plat::sock::Open(address.family);
    if (fd < 0) continue;
    if (bind_address) {
      bool bound = false;
      for (const plat::sock::Address &b : bind_addresses) {
        if (plat::sock::Bind(fd, b)) {
          bound = true;
          break;
        }
      }
      if (!bound) {
        plat::sock::Close(fd);
        continue;
      }
    }
    // A "blocking" connect also runs non-blocking, waiting together with the
    // wake-up pair and bounded by the machine's connect limit, so that a stop
    // ends it at once.
    if (!plat::sock::SetNonBlocking(fd)) {
      plat::sock::Close(fd);
      continue;
    }
    int r = plat::sock::ConnectStart(fd, address);
    if (r == -1 && blocking) {
      r = plat::sock::ConnectFinish(fd, plat::sock::ConnectTimeoutMs(), gw->sockpairR.load(),
                                    [gw] { return gnat_stopping(gw); });
    }
    if (r > 0) {
      plat::sock::Close(fd);
      if (r == plat::sock::kOperationAborted) break;
      continue;
    }
    std::string local;
    uint16_t local_port = 0;
    if (plat::sock::LocalAddressV4(fd, &local, &local_port)) {
      gnat_log(gw, GNAT_LOG_CONNECT | GNAT_LOG_INFO, "INFO: %s:%d connect to server", local.c_str(), local_port);
    }
    *sock = fd;
    return r == 0 ? GNAT_ERR_SUCCESS : GNAT_ERR_CONN_PENDING;
  }
  gnat_log(gw, GNAT_LOG_ERR, "GNAT_ERR_ERRNO is Error[%d],LINE[%d],FUNCTION[%s]", gnat_errno(), __LINE__,
           "_gnatwire_try_connect");
  return GNAT_ERR_ERRNO;
}

// The wake-up pair: its read end joins every wait of the loop; one byte on
// the write end per queued packet ends that wait.
int gnat_socketpair(gnatwire *gw) {
  int r = -1, w = -1;
  if (!plat::sock::OpenWakePair(&r, &w)) return GNAT_ERR_UNKNOWN;
  gw->sockpairR = r;
  gw->sockpairW = w;
  return GNAT_ERR_SUCCESS;
}

inline constexpr uint32_t kReadAhead = 16384;

long gnat_net_read(gnatwire *gw, void *buf, size_t count) {
  gnat_set_errno(0);
  if (gw->ssl) {
    if (!gw->tls_bypass) return gnat_tls_read(gw, buf, count);
    // The proxy's reply is read exactly: what follows it belongs to TLS.
    return plat::sock::Recv(gw->sock.load(), buf, count);
  }
  if (gw->rbuf_pos == gw->rbuf_len && count < kReadAhead) {
    if (!gw->rbuf) {
      gw->rbuf = static_cast<uint8_t *>(malloc(kReadAhead));
      if (!gw->rbuf) return plat::sock::Recv(gw->sock.load(), buf, count);
    }
    long n = plat::sock::Recv(gw->sock.load(), gw->rbuf, kReadAhead);
    if (n <= 0) return n;
    gw->rbuf_pos = 0;
    gw->rbuf_len = static_cast<uint32_t>(n);
  }
  if (gw->rbuf_pos < gw->rbuf_len) {
    size_t n = std::min<size_t>(count, gw->rbuf_len - gw->rbuf_pos);
    memcpy(buf, gw->rbuf + gw->rbuf_pos, n);
    gw->rbuf_pos += static_cast<uint32_t>(n);
    return static_cast<long>(n);
  }
  return plat::sock::Recv(gw->sock.load(), buf, count);
}

bool gnat_net_pending(gnatwire *gw) { return gw->rbuf_pos < gw->rbuf_len || gnat_tls_pending(gw); }

void gnat_net_discard(gnatwire *gw) {
  gw->rbuf_pos = gw->rbuf_len = 0;
}

long gnat_net_write(gnatwire *gw, const void *buf, size_t count) {
  gnat_set_errno(0);
  if (gw->ssl && !gw->tls_bypass) return gnat_tls_write(gw, buf, count);
  return plat::sock::Send(gw->sock.load(), buf, count);
}
