// Proxies of the broker connection: the settings, the HTTP CONNECT tunnel
// (opened inside the connect procedure, before TLS) and the SOCKS5
// negotiation that the client's state drives through the loop.
#include <openssl/evp.h>
#include <strings.h>

#include <algorithm>
#include <atomic>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../testing/gnatwire_testing.h"
#include "gnatwire_internal.h"
#include "plat/netmap.h"
#include "plat/socket.h"

extern "C" {
#include <hiredis/sds.h>
}

namespace {

// Stores the settings of both proxy kinds and opens a path through the proxy to the broker. The
// HTTP way blocks in one call: it sends CONNECT, then reads the reply under one deadline. The
// SOCKS5 way is a state machine: gnat_socks5_send writes the message of the current state and
// moves the state on, and gnat_socks5_read collects the answer in in_packet, possibly over several
// calls, and picks the next state. Once the SOCKS5 tunnel stands, socks5_tunnel_open starts TLS or
// sends the MQTT CONNECT.
inline constexpr size_t kMaxProxyHost = 256;
inline constexpr size_t kMaxSocksField = 255;
inline constexpr size_t kMaxReplyHeader = 16384;
inline constexpr char kAuthLine[] = "Proxy-Authorization: Basic ";

// Atomic because the testing hook may change it from another thread; a connect reads it once, when
// it fixes its deadline.
std::atomic<int> g_reply_timeout_ms{10000};

// Points at the fields of one proxy kind inside the client, so proxy_set can serve both kinds; it
// owns nothing itself.
struct ProxyFields {
  char **host;
  int *port;
  char **username;
  char **password;
};

// A null or over-long host clears the stored proxy and still returns GNAT_ERR_INVAL, while a bad
// port or an over-long SOCKS5 credential returns the same code and leaves the old settings as they
// were.
int proxy_set(gnatwire *gw, ProxyFields f, const char *host, int port, const char *username, const char *password,
              bool socks5) {
  if (!host || strlen(host) > kMaxProxyHost) {
    gnat_free_text(f.host);
    gnat_free_text(f.username);
    gnat_free_text(f.password);
    *f.port = 0;
    return GNAT_ERR_INVAL;
  }
  if (port < 1 || port > 65535) return GNAT_ERR_INVAL;
  // SOCKS5 carries the user name and password with one-byte lengths.
  if (socks5 && ((username && strlen(username) > kMaxSocksField) || (password && strlen(password) > kMaxSocksField)))
    return GNAT_ERR_INVAL;
  // The new host is copied before the old one is freed, so running out of memory here keeps the
  // previous settings whole.
  char *h = gnat_strdup(host);
  if (!h) return GNAT_ERR_NOMEM;
  free(*f.host);
  *f.host = h;
  *f.port = port;
  gnat_free_text(f.username);
  gnat_free_text(f.password);
  // Without a user name a given password is ignored, and both stored credentials stay cleared.
  if (!username) return GNAT_ERR_SUCCESS;
  *f.username = gnat_strdup(username);
  if (!*f.username) return GNAT_ERR_NOMEM;
  if (!password) return GNAT_ERR_SUCCESS;
  *f.password = gnat_strdup(password);
  if (!*f.password) {
    // SOCKS5 drops the name as well, so that it never offers a login with half of its credentials;
    // the HTTP settings keep the name. Host and port stay set in both cases.
    if (socks5) gnat_free_text(f.username);
    return GNAT_ERR_NOMEM;
  }
  return GNAT_ERR_SUCCESS;
}

// Where the tunnel leads: the broker, or the address and port the machine's
// connection map gives for it (as a proxy CONNECT is rewritten there).
plat::netmap::Target tunnel_target(gnatwire *gw) {
  // Only the tunnel's destination is mapped: the certificate check in tls.cpp still compares with
  // gw->host.
  if (auto mapped = plat::netmap::Resolve(gw->host, static_cast<uint16_t>(gw->port))) return *mapped;
  return {gw->host, static_cast<uint16_t>(gw->port)};
}

std::string base64(const std::string &text) {
  // Four characters for each started group of three bytes, plus one for the zero that
  // EVP_EncodeBlock appends: 5 bytes give 4 * 2 + 1 = 9, and the resize to the returned 8 drops
  // the zero again.
  std::string out(4 * ((text.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                          reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// Never negative; a remainder under one millisecond is cut to 0, which wait_readable takes as
// expired.
int ms_left(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Waits until the proxy's socket is readable before the deadline; false on
// a failed or expired wait, an error-only result or a stop.
bool wait_readable(gnatwire *gw, int sock, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    // Worked out anew in each round, so interruptions and wake-ups cannot stretch the total wait.
    int left = ms_left(deadline);
    if (left <= 0) return false;
    plat::sock::WaitResult wr;
    int wake = gw->sockpairR.load();
    int n = plat::sock::Wait(sock, false, wake, left, &wr);
    if (n < 0) {
      if (plat::sock::LastError() == plat::sock::kInterrupted) continue;
      return false;
    }
    if (n == 0) return false;
    if (wr.readable) return true;
    if (wr.wake) {
      // Packets queued meanwhile are written once the connection stands.
      plat::sock::DrainWake(wake);
      // The wake-up must be drained even when no stop is wanted, or the next Wait would return at
      // once for the same signal.
      if (gnat_stopping(gw)) return false;
    }
  }
}

// Reads up to `count` bytes of the proxy's reply, waiting for them until the
// deadline: the bytes read, or 0 / -1 when the reply ended or failed.
long read_reply(gnatwire *gw, int sock, char *buf, size_t count, std::chrono::steady_clock::time_point deadline) {
  // Receives first and waits only when nothing is there, so bytes that have already arrived cost
  // no wait. This relies on a non-blocking socket; a blocking one would sit in Recv past the
  // deadline.
  for (;;) {
    long n = plat::sock::Recv(sock, buf, count);
    if (n >= 0) return n;
    int e = plat::sock::LastError();
    if (e != plat::sock::kWouldBlock && e != plat::sock::kTryAgain && e != plat::sock::kInterrupted) return -1;
    if (!wait_readable(gw, sock, deadline)) return -1;
  }
}

// The value of a header line, found without regard to case; npos when absent.
size_t header_value(const std::string &head, const char *name) {
  size_t nlen = strlen(name);
  // Starting at the first line break skips the status line. In "HTTP/1.1 200 OK\r\nContent-Length:
  // 5" the break is at 15, the line starts at 17, and the result is 17 + 14 + 1 = 32, just after
  // the colon.
  for (size_t pos = head.find("\r\n"); pos != std::string::npos; pos = head.find("\r\n", pos + 2)) {
    size_t line = pos + 2;
    // Leaves room for the name and its colon; later lines have even less text behind them, so the
    // search can end here.
    if (head.size() - line < nlen + 1) break;
    if (strncasecmp(head.c_str() + line, name, nlen) == 0 && head[line + nlen] == ':') return line + nlen + 1;
  }
  return std::string::npos;
}

// ---- SOCKS5 ----

bool prepare_in(gnatwire *gw, uint32_t bytes) {
  // Starts a fresh reply of a known size. From here on pos + to_process equals remaining_length,
  // which socks5_take preserves and which lets a later call resume a partial read.
  gnat_packet_cleanup(&gw->in_packet);
  gw->in_packet.payload = static_cast<uint8_t *>(malloc(bytes));
  if (!gw->in_packet.payload) return false;
  gw->in_packet.to_process = bytes;
  gw->in_packet.remaining_length = bytes;
  gw->in_packet.pos = 0;
  return true;
}

// Reads what has arrived of the expected bytes: 0 with the bytes complete or
// still to come (`complete` tells), or the error, the buffer then emptied.
int socks5_take(gnatwire *gw, bool *complete) {
  *complete = false;
  gnat_packet *in = &gw->in_packet;
  while (in->to_process > 0) {
    long n = gnat_net_read(gw, in->payload + in->pos, in->to_process);
    if (n > 0) {
      in->to_process -= static_cast<uint32_t>(n);
      in->pos += static_cast<uint32_t>(n);
      continue;
    }
    int e = gnat_errno();
    // Nothing more has arrived yet: the buffer and its counters stay, and the next call goes on at
    // pos.
    if (n < 0 && (e == plat::sock::kTryAgain || e == plat::sock::kWouldBlock)) return GNAT_ERR_SUCCESS;
    gnat_packet_cleanup(in);
    if (n == 0 || e == 0) return GNAT_ERR_PROXY;
    if (e == plat::sock::kConnectionReset) return GNAT_ERR_CONN_LOST;
    gnat_log(gw, GNAT_LOG_ERR, "GNAT_ERR_ERRNO is Error[%d],LINE[%d],FUNCTION[%s]", e, __LINE__,
             "gnatwire__socks5_read");
    return GNAT_ERR_ERRNO;
  }
  *complete = true;
  return GNAT_ERR_SUCCESS;
}

// Codes 3 to 5 mean that the proxy answered but could not reach the target, hence the same result
// as a failed direct connection.
int socks5_code(int code) {
  switch (code) {
    case 2:
      return GNAT_ERR_AUTH;
    case 3:
    case 4:
    case 5:
      return GNAT_ERR_NO_CONN;
    case 1:
    case 6:
    case 7:
    case 8:
      return GNAT_ERR_PROXY;
    default:
      return GNAT_ERR_INVAL;
  }
}

// The tunnel stands: MQTT follows, after the TLS handshake when TLS is on.
int socks5_tunnel_open(gnatwire *gw) {
  gnat_packet_cleanup(&gw->in_packet);
  gnat_state_set(gw, gnat_cs_new);
  if (!gw->ssl) return gnat_send_connect(gw, gw->keepalive, gw->clean_session);
  int rc = gnat_tls_handshake_step(gw);
  // A failed handshake step has already closed the socket.
  if (rc) return rc;
  // A cleared want_connect means the handshake finished in this very step, so CONNECT goes out
  // now; otherwise the handshake is still under way and nothing is sent here.
  if (!gw->want_connect) return gnat_send_connect(gw, gw->keepalive, gw->clean_session);
  return GNAT_ERR_SUCCESS;
}

}  // namespace

int gnat_http_proxy_connect(gnatwire *gw, int sock) {
  gnat_log(gw, GNAT_LOG_INFO, "gnatwire start connect to httpproxy server");
  plat::netmap::Target target = tunnel_target(gw);
  std::string credentials;
  if (gw->http_proxy_username || gw->http_proxy_password) {
    std::string pair = std::string(gw->http_proxy_username ? gw->http_proxy_username : "") + ":" +
                       (gw->http_proxy_password ? gw->http_proxy_password : "");
    credentials = base64(pair);
    OPENSSL_cleanse(pair.data(), pair.size());
  }
  sds head = sdscatprintf(sdsempty(), "CONNECT %s:%u HTTP/1.1\r\nHost: %s:%u\r\nAccept:*/*\r\nContent-Type:*\r\n"
                                      "Proxy-Connection:Keep-Alive\r\n",
                          target.address.c_str(), target.port, target.address.c_str(), target.port);
  sds request = head ? sdscatfmt(sdsdup(head), "%s%s\r\nContent-Length:0\r\n\r\n", kAuthLine, credentials.c_str())
                     : nullptr;
  // The same request without the credentials, built only for the log.
  sds logged = head ? sdscatfmt(sdsdup(head), "%s\r\nContent-Length:0\r\n\r\n", kAuthLine) : nullptr;
  OPENSSL_cleanse(credentials.data(), credentials.size());
  if (!head || !request || !logged) {
    sdsfree(head);
    if (request) OPENSSL_cleanse(request, sdslen(request));
    sdsfree(request);
    sdsfree(logged);
    return GNAT_ERR_NOMEM;
  }
  long sent = plat::sock::Send(sock, request, sdslen(request));
  // A short send counts as a failure; the rest is not sent later.
  bool whole = sent == static_cast<long>(sdslen(request));
  OPENSSL_cleanse(request, sdslen(request));
  sdsfree(request);
  sdsfree(head);
  if (!whole) {
    sdsfree(logged);
    return GNAT_ERR_PROXY;
  }
  gnat_log(gw, GNAT_LOG_INFO, "%s", logged);
  sdsfree(logged);

  // The reply: the header byte by byte up to its blank line (nothing of the
  // tunnel is read with it), then exactly the body its Content-Length gives.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_reply_timeout_ms.load());
  std::string reply;
  while (reply.size() < 4 || reply.compare(reply.size() - 4, 4, "\r\n\r\n") != 0) {
    if (reply.size() >= kMaxReplyHeader) return GNAT_ERR_PROXY;
    char c;
    if (read_reply(gw, sock, &c, 1, deadline) != 1) return GNAT_ERR_PROXY;
    reply.push_back(c);
  }
  unsigned long long body = 0;
  // Without this header the body counts as empty and nothing more is read.
  size_t value = header_value(reply, "Content-Length");
  if (value != std::string::npos) {
    const char *p = reply.c_str() + value;
    while (*p == ' ' || *p == '\t') p++;
    body = strtoull(p, nullptr, 10);
  }
  char discard[1024];
  // The body has to be consumed, or its bytes would be taken for the first ones from the broker. A
  // body of 2500 bytes is asked for in pieces of at most 1024, then whatever remains.
  while (body > 0) {
    long n = read_reply(gw, sock, discard, static_cast<size_t>(std::min<unsigned long long>(body, sizeof discard)),
                        deadline);
    if (n <= 0) return GNAT_ERR_PROXY;
    body -= static_cast<unsigned long long>(n);
  }
  gnat_log(gw, GNAT_LOG_INFO, "%s", reply.c_str());
  int status = 0;
  size_t blank = reply.find(' ');
  // For "HTTP/1.1 200 OK" the blank is at 8 and atoi reads from 9, stopping after 200. A malformed
  // line leaves 0, and every status but 200 fails.
  if (reply.compare(0, 5, "HTTP/") == 0 && blank != std::string::npos) status = atoi(reply.c_str() + blank + 1);
  return status == 200 ? GNAT_ERR_SUCCESS : GNAT_ERR_PROXY;
}

// The SOCKS5 request carries the address length in one byte, so this tests the mapped address, not
// gw->host.
bool gnat_socks5_target_fits(gnatwire *gw) { return tunnel_target(gw).address.size() <= kMaxSocksField; }

// Acts only in the three states that have something to send; in others it returns success and does
// nothing. Each branch sets the next state and prepares the reply buffer before sending.
int gnat_socks5_send(gnatwire *gw) {
  int state = gnat_state_get(gw);
  if (state == gnat_cs_socks5_new) {
    static const uint8_t plain[] = {0x05, 0x01, 0x00};
    static const uint8_t with_user[] = {0x05, 0x02, 0x00, 0x02};
    // Method 0x02, user name and password, is offered only when a name is set; gnat_socks5_read
    // accepts it under the same condition.
    bool user = gw->socks5_username != nullptr;
    gnat_state_set(gw, gnat_cs_socks5_start);
    if (!prepare_in(gw, 2)) return GNAT_ERR_NOMEM;
    return user ? gnat_send_raw(gw, with_user, sizeof with_user) : gnat_send_raw(gw, plain, sizeof plain);
  }
  if (state == gnat_cs_socks5_auth_ok) {
    plat::netmap::Target target = tunnel_target(gw);
    if (target.address.size() > kMaxSocksField) return GNAT_ERR_INVAL;
    std::string request = {0x05, 0x01, 0x00, 0x03, static_cast<char>(target.address.size())};
    request += target.address;
    // The port goes high byte first: 1883 is sent as 0x07, 0x5B.
    request.push_back(static_cast<char>(target.port >> 8));
    request.push_back(static_cast<char>(target.port & 0xFF));
    gnat_state_set(gw, gnat_cs_socks5_request);
    // Five bytes reach just far enough to show the address type and, for a name, its length, from
    // which the rest of the reply is sized.
    if (!prepare_in(gw, 5)) return GNAT_ERR_NOMEM;
    return gnat_send_raw(gw, request.data(), static_cast<uint32_t>(request.size()));
  }
  if (state == gnat_cs_socks5_send_userpass) {
    const char *user = gw->socks5_username ? gw->socks5_username : "";
    const char *password = gw->socks5_password ? gw->socks5_password : "";
    // The one-byte lengths hold because proxy_set refuses SOCKS5 credentials over 255 bytes.
    std::string auth = {0x01, static_cast<char>(strlen(user))};
    auth += user;
    auth.push_back(static_cast<char>(strlen(password)));
    auth += password;
    gnat_state_set(gw, gnat_cs_socks5_userpass_reply);
    // The result is kept so that the clear-text password is wiped whether or not the send worked.
    int rc = prepare_in(gw, 2) ? gnat_send_raw(gw, auth.data(), static_cast<uint32_t>(auth.size())) : GNAT_ERR_NOMEM;
    OPENSSL_cleanse(auth.data(), auth.size());
    return rc;
  }
  return GNAT_ERR_SUCCESS;
}

int gnat_socks5_read(gnatwire *gw) {
  int state = gnat_state_get(gw);
  if (state != gnat_cs_socks5_start && state != gnat_cs_socks5_userpass_reply && state != gnat_cs_socks5_request)
    return gnat_packet_read(gw);
  if (gw->sock.load() < 0) return GNAT_ERR_NO_CONN;
  // A buffer that already exists holds part of this reply and must not be replaced.
  if (!gw->in_packet.payload && !prepare_in(gw, state == gnat_cs_socks5_request ? 5 : 2)) return GNAT_ERR_NOMEM;
  bool complete = false;
  int rc = socks5_take(gw, &complete);
  if (rc || !complete) return rc;
  const uint8_t *b = gw->in_packet.payload;

  if (state == gnat_cs_socks5_start) {
    // Copied out first, since the cleanup gives up the buffer that b points into.
    uint8_t version = b[0], method = b[1];
    gnat_packet_cleanup(&gw->in_packet);
    if (version != 0x05) return GNAT_ERR_PROXY;
    if (method == 0x00) {
      gnat_state_set(gw, gnat_cs_socks5_auth_ok);
      return gnat_socks5_send(gw);
    }
    if (method == 0x02 && gw->socks5_username) {
      gnat_state_set(gw, gnat_cs_socks5_send_userpass);
      return gnat_socks5_send(gw);
    }
    return GNAT_ERR_AUTH;
  }
  if (state == gnat_cs_socks5_userpass_reply) {
    uint8_t version = b[0], status = b[1];
    gnat_packet_cleanup(&gw->in_packet);
    // The login exchange has its own version number, 1 rather than 5.
    if (version != 0x01) return GNAT_ERR_PROXY;
    if (status != 0) return socks5_code(status);
    gnat_state_set(gw, gnat_cs_socks5_auth_ok);
    return gnat_socks5_send(gw);
  }

  // The connect reply: its address type fixes the length of the rest.
  gnat_packet *in = &gw->in_packet;
  // A length of exactly 5 marks the first stage. The full reply is at least 7 bytes long, so a
  // resumed second stage skips this block.
  if (in->remaining_length == 5) {
    uint32_t more;
    switch (b[3]) {
      // One address byte is already among the first five: IPv4 lacks 3 more and the 2 of the port.
      // For a name, b[4] is its length, so 9 gives 9 + 2 = 11 more.
      case 1: more = 5; break;
      case 4: more = 17; break;
      case 3: more = static_cast<uint32_t>(b[4]) + 2; break;
      default:
        gnat_packet_cleanup(in);
        return GNAT_ERR_PROTOCOL;
    }
    // On failure the old buffer is still owned by in_packet and is released there. On success pos
    // is still 5, so the rest lands right behind the first part.
    auto *grown = static_cast<uint8_t *>(realloc(in->payload, 5 + more));
    if (!grown) {
      gnat_packet_cleanup(in);
      return GNAT_ERR_NOMEM;
    }
    in->payload = grown;
    in->remaining_length = 5 + more;
    in->to_process = more;
    rc = socks5_take(gw, &complete);
    if (rc || !complete) return rc;
    // The buffer may have moved in realloc.
    b = in->payload;
  }
  uint8_t version = b[0], code = b[1];
  gnat_packet_cleanup(in);
  if (version != 0x05) return GNAT_ERR_PROXY;
  if (code != 0) {
    gnat_state_set(gw, gnat_cs_socks5_new);
    return socks5_code(code);
  }
  return socks5_tunnel_open(gw);
}

void gnat_proxy_settings_free(gnatwire *gw) {
  gnat_free_text(&gw->socks5_host);
  gnat_free_text(&gw->socks5_username);
  // The wipe needs the text's length, so it must come before the free.
  if (gw->socks5_password) OPENSSL_cleanse(gw->socks5_password, strlen(gw->socks5_password));
  gnat_free_text(&gw->socks5_password);
  gw->socks5_port = 0;
  gnat_free_text(&gw->http_proxy_host);
  gnat_free_text(&gw->http_proxy_username);
  if (gw->http_proxy_password) OPENSSL_cleanse(gw->http_proxy_password, strlen(gw->http_proxy_password));
  gnat_free_text(&gw->http_proxy_password);
  gw->http_proxy_port = 0;
}

namespace gnatwire_testing {

// Zero or a negative value restores the default of 10000 ms.
void SetProxyReplyTimeout(int ms) { g_reply_timeout_ms = ms > 0 ? ms : 10000; }

}  // namespace gnatwire_testing

extern "C" {

int gnatwire_http_proxy_set(struct gnatwire *gw, const char *host, int port, const char *username,
                            const char *password) {
  if (!gw) return GNAT_ERR_INVAL;
  return proxy_set(gw, {&gw->http_proxy_host, &gw->http_proxy_port, &gw->http_proxy_username,
                        &gw->http_proxy_password},
                   host, port, username, password, false);
}

// A stored SOCKS5 host also makes gnat_tls_setup hold back the handshake until the tunnel is open.
int gnatwire_socks5_set(struct gnatwire *gw, const char *host, int port, const char *username,
                        const char *password) {
  if (!gw) return GNAT_ERR_INVAL;
  return proxy_set(gw, {&gw->socks5_host, &gw->socks5_port, &gw->socks5_username, &gw->socks5_password}, host,
                   port, username, password, true);
}

}  // extern "C"
