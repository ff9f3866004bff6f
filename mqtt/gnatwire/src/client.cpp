// The client object: library start and end, creation and reset, settings,
// connect, reconnect and disconnect, CONNACK, result texts and log lines.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "gnatwire_internal.h"
#include "plat/socket.h"
#include "plat/time.h"

namespace {

std::mutex g_lib_mutex;
// Number of init calls not yet matched by a cleanup, guarded by g_lib_mutex.
int g_lib_users = 0;

// Returns a pointer into path, not a copy: "src/net/read.cpp" gives "read.cpp", and a path without
// a slash comes back whole.
const char *base_name(const char *path) {
  const char *slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

// Closes the network thread of another thread: the stop flag and a wake-up
// byte end its loop, its reconnect sleep and a bounded connect; it is then
// joined.
void stop_network_thread(gnatwire *gw) {
  // Covers clients without a network thread, and makes a second call do nothing.
  if (!gw->threaded.load() || !gw->thread.joinable()) return;
  // The flag must be set before the wake-ups below, or the thread could wake, see nothing to do
  // and go back to waiting.
  gw->stop_requested = true;
  {
    // Nothing is changed under this lock. Passing through it means that a sleeper testing the flag
    // under the same mutex is either already waiting, and gets the notify, or will see the flag.
    // Without it the notify could fall between test and wait and be lost.
    std::lock_guard<std::mutex> lock(gw->sleep_mutex);
  }
  gw->sleep_cv.notify_all();
  plat::sock::Wake(gw->sockpairW.load());
  if (gw->thread.get_id() == std::this_thread::get_id()) {
    // Destroyed from its own callback: it cannot wait for itself.
    gw->thread.detach();
  } else {
    gw->thread.join();
  }
  gw->threaded = false;
  gw->stop_requested = false;
}

// Releases everything the client holds (not the client itself).
void release_contents(gnatwire *gw) {
  // Goes first because the network thread works on the sockets, packets and texts released below.
  stop_network_thread(gw);
  gnat_socket_close(gw);
  gnat_message_cleanup_all(gw);
  gnatwire_will_clear(gw);
  gnat_tls_settings_free(gw);
  gnat_proxy_settings_free(gw);
  gnat_free_text(&gw->id);
  gnat_free_text(&gw->username);
  gnat_free_text(&gw->password);
  gnat_free_text(&gw->host);
  gnat_free_text(&gw->bind_address);
  gnat_out_packets_clear(gw);
  gnat_packet_cleanup(&gw->in_packet);
  free(gw->rbuf);
  gw->rbuf = nullptr;
  // Each descriptor is swapped for -1 before it is closed, so another thread reading the field
  // can't pick up a number that the system may already have given to something else.
  int r = gw->sockpairR.exchange(-1);
  int w = gw->sockpairW.exchange(-1);
  plat::sock::Close(r);
  plat::sock::Close(w);
}

// The defaults of a fresh client (texts and lists already released).
void set_defaults(gnatwire *gw) {
  gw->ping_status = 0;
  gw->protocol = gnat_p_mqtt31;
  gw->keepalive = 60;
  gw->last_mid = 0;
  gw->state = gnat_cs_new;
  int64_t now = gnat_time();
  gw->last_msg_in = now;
  gw->last_msg_out = now;
  gw->ping_t = 0;
  gw->in_packet = gnat_packet{};
  gw->current_out_packet = nullptr;
  // These pointers are overwritten, not freed. Running this function before release_contents would
  // leak the queued packets.
  gw->out_packet = nullptr;
  gw->out_packet_last = nullptr;
  gw->ssl = nullptr;
  gw->ssl_ctx = nullptr;
  gw->tls_pw_callback = nullptr;
  gw->tls_cert_reqs = 1;
  gw->tls_insecure = false;
  gw->want_write = false;
  gw->want_connect = false;
  gw->tls_bypass = false;
  gw->socks5_port = 0;
  gw->http_proxy_port = 0;
  gw->in_callback = false;
  gw->message_retry = 20;
  gw->last_retry_check = 0;
  gw->on_connect = nullptr;
  gw->on_disconnect = nullptr;
  gw->on_publish = nullptr;
  gw->on_message = nullptr;
  gw->on_subscribe = nullptr;
  gw->on_unsubscribe = nullptr;
  gw->on_log = nullptr;
  gw->port = 1883;
  gw->in_queue_len = 0;
  gw->out_queue_len = 0;
  gw->reconnect_delay = 1;
  gw->reconnect_delay_max = 1;
  gw->reconnects = 0;
  gw->reconnect_exponential_backoff = false;
  gw->threaded = false;
  gw->inflight_messages = 0;
  gw->max_inflight_messages = 20;
  gw->connect_count = 0;
  gw->connect_window_start = 0;
  gw->stop_requested = false;
}

// Shared first half of the connect calls: checks the arguments, stores the target and renews the
// wake-up pair. It does not contact the broker.
int connect_init(gnatwire *gw, const char *host, int port, int keepalive, const char *bind_address) {
  if (!gw || !host || port <= 0) return GNAT_ERR_INVAL;
  // Both copies are made before either old text is freed, so running out of memory leaves the
  // previous target whole and usable by a later reconnect.
  char *h = gnat_strdup(host);
  if (!h) return GNAT_ERR_NOMEM;
  char *b = nullptr;
  if (bind_address) {
    b = gnat_strdup(bind_address);
    if (!b) {
      free(h);
      return GNAT_ERR_NOMEM;
    }
  }
  free(gw->host);
  gw->host = h;
  gw->port = port;
  free(gw->bind_address);
  gw->bind_address = b;
  gw->keepalive = static_cast<uint16_t>(keepalive);

  int r = gw->sockpairR.exchange(-1);
  int w = gw->sockpairW.exchange(-1);
  plat::sock::Close(r);
  plat::sock::Close(w);
  // Failure here is only worth a warning. The connection works without the pair, but a thread
  // waiting on the network can't be woken for a new packet.
  if (gnat_socketpair(gw) != GNAT_ERR_SUCCESS) {
    gnat_log(gw, GNAT_LOG_WARNING,
             "Warning: Unable to open socket pair, outgoing publish commands may be delayed.");
  }
  return GNAT_ERR_SUCCESS;
}

// The connect procedure, blocking or not.
int reconnect(gnatwire *gw, bool blocking) {
  if (!gw) return GNAT_ERR_INVAL;
  // There is a target only after connect_init has run, so a reconnect on a fresh client ends here.
  if (!gw->host || gw->port <= 0) return GNAT_ERR_INVAL;

  // With a SOCKS5 proxy the client has to finish the proxy's handshake before MQTT starts, hence
  // the separate starting state.
  gnat_state_set(gw, gw->socks5_host ? gnat_cs_socks5_new : gnat_cs_new);

  int64_t now = gnat_time();
  {
    std::lock_guard<std::mutex> lock(gw->msgtime_mutex);
    // The message times restart at the same moment, so that time spent disconnected doesn't count
    // as silence on the new connection. The two fields are shared between threads and are written
    // under msgtime_mutex.
    gw->last_msg_in = now;
  }
  gnat_log(gw, GNAT_LOG_DEBUG, "[Mqtt client update last msg out time(%d)]", __LINE__);
  {
    std::lock_guard<std::mutex> lock(gw->msgtime_mutex);
    gw->last_msg_out = now;
  }
  gw->ping_t = 0;
  // A half-read packet belongs to the old byte stream. Left in place, the first bytes from the new
  // connection would be taken as its remainder. Packets waiting to go out are dropped for the same
  // reason.
  gnat_packet_cleanup(&gw->in_packet);
  gnat_out_packets_clear(gw);
  gnat_message_reconnect_reset(gw);
  // A connection still open is closed first: the new one replaces it.
  gnat_socket_close(gw);
  // A SOCKS5 request names the broker with a one-byte length.
  if (gw->socks5_host && !gnat_socks5_target_fits(gw)) return GNAT_ERR_INVAL;

  int rc;
  // SOCKS5 wins when both kinds of proxy are set. With either proxy the socket goes to the proxy's
  // address and port, not the broker's.
  if (gw->socks5_host) {
    rc = gnat_socket_connect(gw, gw->socks5_host, static_cast<uint16_t>(gw->socks5_port), gw->bind_address,
                             blocking);
    gnat_log(gw, GNAT_LOG_INFO, "gnatwrie connect to socket5 proxy ret[%d]\n", rc);
  } else if (gw->http_proxy_host) {
    rc = gnat_socket_connect(gw, gw->http_proxy_host, static_cast<uint16_t>(gw->http_proxy_port),
                             gw->bind_address, blocking);
    gnat_log(gw, GNAT_LOG_INFO, "gnatwrie connect to httpproxy addr[%s:%d],ret[%d]\n", gw->http_proxy_host,
             gw->http_proxy_port, rc);
  } else {
    rc = gnat_socket_connect(gw, gw->host, static_cast<uint16_t>(gw->port), gw->bind_address, blocking);
    gnat_log(gw, GNAT_LOG_INFO, "gnatwrie connect to mqttserver ret[%d]\n", rc);
  }
  // Success (0) and GNAT_ERR_CONN_PENDING (-1) both go on, so the first packet is handed over even
  // while a non-blocking connect is unfinished.
  if (rc > 0) return rc;

  // Through SOCKS5 the first bytes must be the proxy's greeting, so the MQTT CONNECT is not sent
  // at this point.
  if (gw->socks5_host) return gnat_socks5_send(gw);
  return gnat_send_connect(gw, gw->keepalive, gw->clean_session);
}

}  // namespace

// Whole seconds, rounded down: a tick count of 5999 gives 5. The value suits only differences
// between two calls, as it is not a calendar time.
int64_t gnat_time() { return static_cast<int64_t>(plat::TickCount64() / 1000); }

// Takes the address of the pointer so that it can be nulled. Calling it twice, or on a text that
// was never set, does no harm because free accepts null.
void gnat_free_text(char **text) {
  free(*text);
  *text = nullptr;
}

char *gnat_strdup(const char *s) {
  // Null in gives null out, which looks the same as a failed allocation. Callers that report
  // GNAT_ERR_NOMEM must rule out null input first, as connect_init does for bind_address.
  if (!s) return nullptr;
  size_t n = strlen(s) + 1;
  char *d = static_cast<char *>(malloc(n));
  if (d) memcpy(d, s, n);
  return d;
}

void gnat_log(gnatwire *gw, int level, const char *fmt, ...) {
  // A cheap test without the lock, which spares the formatting when nobody listens.
  if (!gw || !gw->on_log.load()) return;
  // Room for the format plus 500 bytes of expanded arguments. vsnprintf cuts anything longer and
  // still ends the text with a zero.
  size_t len = strlen(fmt) + 500;
  char *s = static_cast<char *>(malloc(len));
  if (!s) return;
  va_list va;
  va_start(va, fmt);
  vsnprintf(s, len, fmt, va);
  va_end(va);
  {
    std::lock_guard<std::mutex> lock(gw->log_callback_mutex);
    // Loaded again under the lock, because the callback may have been replaced or cleared since
    // the first test. The setter takes the same mutex, so once it returns the old callback is no
    // longer running.
    gnatwire_log_cb cb = gw->on_log.load();
    if (cb) cb(gw, gw->userdata.load(), level, s);
  }
  free(s);
}

int gnat_state_get(gnatwire *gw) {
  std::lock_guard<std::mutex> lock(gw->state_mutex);
  return gw->state;
}

void gnat_state_set(gnatwire *gw, int state) {
  {
    // The state mutex is released before the sleep mutex is taken below, so this function never
    // holds both and imposes no lock order on other code.
    std::lock_guard<std::mutex> lock(gw->state_mutex);
    gw->state = state;
  }
  if (state == gnat_cs_disconnecting) {
    // A reconnect sleep has nothing left to wait for.
    { std::lock_guard<std::mutex> lock(gw->sleep_mutex); }
    gw->sleep_cv.notify_all();
  }
}

// The disconnect line and callback. With `lock` under the callback lock (the
// read, write and keep-alive paths), without it for the blocking loop.
void gnat_call_disconnect(gnatwire *gw, int rc, const char *file, int line, bool lock) {
  // The pointer is copied under the mutex in both modes. Without lock the mutex is released before
  // the call, so the callback may then set callbacks; with it the mutex stays held until the
  // function returns.
  std::unique_lock<std::mutex> guard(gw->callback_mutex);
  gnatwire_disconnect_cb cb = gw->on_disconnect;
  if (!lock) guard.unlock();
  // Logged even when no callback is set. The file and line name the place that reported the end of
  // the connection.
  gnat_log(gw, GNAT_LOG_DEBUG, "Client %s on_disconnect rc(%d) %s %d", gw->id, rc, base_name(file), line);
  if (cb) {
    gw->in_callback = true;
    cb(gw, gw->userdata.load(), rc);
    gw->in_callback = false;
  }
}

int gnat_socket_close(gnatwire *gw) {
  // TLS is shut down first, while the descriptor it runs on is still open.
  gnat_tls_close(gw);
  gnat_net_discard(gw);
  // The exchange lets just one caller obtain the descriptor. Others get -1 and skip the close, so
  // calling this on a closed client is harmless.
  int s = gw->sock.exchange(-1);
  if (s >= 0) plat::sock::Close(s);
  return GNAT_ERR_SUCCESS;
}

int gnat_handle_connack(gnatwire *gw) {
  gnat_log(gw, GNAT_LOG_CONNACK | GNAT_LOG_DEBUG, "Client %s received CONNACK", gw->id);
  uint8_t flags, result;
  // The flags byte is read only to move on to the return code behind it; its value is not used. A
  // packet too short for either byte ends with the reader's error.
  int rc = gnat_read_byte(&gw->in_packet, &flags);
  if (rc) return rc;
  rc = gnat_read_byte(&gw->in_packet, &result);
  if (rc) return rc;
  {
    std::lock_guard<std::mutex> lock(gw->callback_mutex);
    // The application hears of every result, refusals included, and before the state changes
    // below.
    if (gw->on_connect) {
      gw->in_callback = true;
      gw->on_connect(gw, gw->userdata.load(), result);
      gw->in_callback = false;
      gw->reconnects = 0;
    }
  }
  switch (result) {
    case 0: {
      {
        std::lock_guard<std::mutex> lock(gw->state_mutex);
        // The connect callback, or another thread, may have called gnatwire_disconnect by now.
        // Writing connected over that state would lose the request.
        if (gw->state != gnat_cs_disconnecting) gw->state = gnat_cs_connected;
      }
      // The ping's own result is ignored: the connection has been accepted either way.
      gnat_send_pingreq(gw);
      return GNAT_ERR_SUCCESS;
    }
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
      // Maps the broker's code to the matching GNAT_ERR_CONNACK_ value, so 5 becomes 105, not
      // authorized.
      return 100 + result;
    default:
      return GNAT_ERR_PROTOCOL;
  }
}

// ---- exported ---------------------------------------------------------------------------

extern "C" {

int gnatwire_lib_version(int *major, int *minor, int *revision) {
  // Null is allowed for any of the three, for callers that want only the combined number.
  if (major) *major = GNATWIRE_LIB_VERSION_MAJOR;
  if (minor) *minor = GNATWIRE_LIB_VERSION_MINOR;
  if (revision) *revision = GNATWIRE_LIB_VERSION_REVISION;
  return GNATWIRE_LIB_VERSION_NUMBER;
}

// Every protocol object of the process calls init and cleanup once; the TLS
// library's state lives from the first init to the last cleanup, so one
// client's cleanup never pulls it from under another live client.
int gnatwire_lib_init(void) {
  std::lock_guard<std::mutex> lock(g_lib_mutex);
  // The old count is tested, so only the first of several inits starts the TLS library.
  if (g_lib_users++ == 0) gnat_tls_lib_init();
  return GNAT_ERR_SUCCESS;
}

int gnatwire_lib_cleanup(void) {
  std::lock_guard<std::mutex> lock(g_lib_mutex);
  // With two inits the count goes 2, 1, 0, and only the second cleanup releases the library. The
  // first test keeps a surplus cleanup from taking the count below zero, which would make the next
  // init skip its work.
  if (g_lib_users > 0 && --g_lib_users == 0) gnat_tls_lib_cleanup();
  return GNAT_ERR_SUCCESS;
}

struct gnatwire *gnatwire_new(const char *id, bool clean_session, void *obj, bool ping_status_ext, bool force_tls) {
  // With clean_session off the broker keeps the session under the client id, so a generated id
  // could never find it again.
  if (!clean_session && !id) {
    errno = EINVAL;
    return nullptr;
  }
  gnatwire *gw = new (std::nothrow) gnatwire;
  if (!gw) {
    errno = ENOMEM;
    return nullptr;
  }
  // These two are set here because gnatwire_reinitialise leaves them alone.
  gw->ping_status_ext = ping_status_ext;
  gw->force_tls = force_tls;
  // Must come before gnatwire_reinitialise, which starts by closing whatever these fields hold.
  // Zero would be a real descriptor, while -1 means none.
  gw->sock = -1;
  gw->sockpairR = -1;
  gw->sockpairW = -1;
  gw->thread_id = std::this_thread::get_id();
  int rc = gnatwire_reinitialise(gw, id, clean_session, obj);
  if (rc) {
    gnatwire_destroy(gw);
    // Set after the destroy, whose system calls could overwrite errno.
    errno = rc == GNAT_ERR_INVAL ? EINVAL : ENOMEM;
    return nullptr;
  }
  return gw;
}

int gnatwire_reinitialise(struct gnatwire *gw, const char *id, bool clean_session, void *obj) {
  if (!gw) return GNAT_ERR_INVAL;
  // Tested before anything is released, so this refusal leaves the client as it was.
  if (!clean_session && !id) return GNAT_ERR_INVAL;
  release_contents(gw);
  set_defaults(gw);
  gw->clean_session = clean_session;
  gw->userdata = obj ? obj : gw;
  if (id) {
    // By this point the old contents are gone, so an empty id or a failed allocation leaves the
    // client reset and without an id.
    if (!id[0]) return GNAT_ERR_INVAL;
    gw->id = gnat_strdup(id);
    if (!gw->id) return GNAT_ERR_NOMEM;
  } else {
    // "gnat/" and 18 characters from '0' to 'x'.
    gw->id = static_cast<char *>(malloc(24));
    if (!gw->id) return GNAT_ERR_NOMEM;
    memcpy(gw->id, "gnat/", 5);
    // The remainder runs from 0 to 72, and '0' (48) plus 72 is 'x' (120). The prefix fills places
    // 0 to 4 and this loop 5 to 22, which leaves place 23 of the 24 bytes for the final zero.
    for (int i = 5; i < 23; i++) gw->id[i] = static_cast<char>('0' + gnat_random_draw() % 73);
    gw->id[23] = 0;
  }
  gw->in_packet = gnat_packet{};
  gw->thread_id = std::this_thread::get_id();
  return GNAT_ERR_SUCCESS;
}

void gnatwire_destroy(struct gnatwire *gw) {
  if (!gw) return;
  release_contents(gw);
  delete gw;
}

int gnatwire_username_pw_set(struct gnatwire *gw, const char *username, const char *password) {
  if (!gw) return GNAT_ERR_INVAL;
  // The old pair goes first, so no failure below can leave the new name beside the old password.
  gnat_free_text(&gw->username);
  gnat_free_text(&gw->password);
  if (!username) return GNAT_ERR_SUCCESS;
  gw->username = gnat_strdup(username);
  if (!gw->username) return GNAT_ERR_NOMEM;
  if (password) {
    gw->password = gnat_strdup(password);
    if (!gw->password) {
      // A name without the password that was asked for is not kept: the client ends up with both
      // or neither.
      gnat_free_text(&gw->username);
      return GNAT_ERR_NOMEM;
    }
  }
  return GNAT_ERR_SUCCESS;
}

int gnatwire_opts_set(struct gnatwire *gw, gnat_opt_t option, void *value) {
  if (!gw || option != GNAT_OPT_PROTOCOL_VERSION || !value) return GNAT_ERR_INVAL;
  int v = *static_cast<int *>(value);
  if (v == GNAT_PROTOCOL_V31) {
    gw->protocol = gnat_p_mqtt31;
  } else if (v == GNAT_PROTOCOL_V311) {
    gw->protocol = gnat_p_mqtt311;
  } else {
    return GNAT_ERR_INVAL;
  }
  return GNAT_ERR_SUCCESS;
}

void gnatwire_user_data_set(struct gnatwire *gw, void *obj) {
  if (gw) gw->userdata = obj;
}

int gnatwire_reconnect_delay_set(struct gnatwire *gw, unsigned int reconnect_delay, unsigned int reconnect_delay_max,
                                 bool exponential_backoff) {
  if (!gw) return GNAT_ERR_INVAL;
  gw->reconnect_delay = reconnect_delay;
  gw->reconnect_delay_max = reconnect_delay_max;
  gw->reconnect_exponential_backoff = exponential_backoff;
  return GNAT_ERR_SUCCESS;
}

int gnatwire_connect(struct gnatwire *gw, const char *host, int port, int keepalive) {
  return gnatwire_connect_bind(gw, host, port, keepalive, nullptr);
}

int gnatwire_connect_bind(struct gnatwire *gw, const char *host, int port, int keepalive, const char *bind_address) {
  int rc = connect_init(gw, host, port, keepalive, bind_address);
  if (rc) return rc;
  gnat_state_set(gw, gnat_cs_new);
  // Blocking, so a connect that fails at the socket is reported by the return value. The broker's
  // answer comes later, through the CONNACK handler.
  return reconnect(gw, true);
}

int gnatwire_connect_async(struct gnatwire *gw, const char *host, int port, int keepalive) {
  return gnatwire_connect_bind_async(gw, host, port, keepalive, nullptr);
}

int gnatwire_connect_bind_async(struct gnatwire *gw, const char *host, int port, int keepalive,
                                const char *bind_address) {
  int rc = connect_init(gw, host, port, keepalive, bind_address);
  if (rc) return rc;
  // The stored target and this state are all that is left behind; a later reconnect opens the
  // socket.
  gnat_state_set(gw, gnat_cs_connect_async);
  return GNAT_ERR_SUCCESS;
}

int gnatwire_connect_srv(struct gnatwire *gw, const char *host, int keepalive, const char *bind_address) {
  // Returned whatever the arguments are, and the client is not touched.
  return GNAT_ERR_NOT_SUPPORTED;
}

int gnatwire_reconnect(struct gnatwire *gw) { return reconnect(gw, true); }

int gnatwire_reconnect_async(struct gnatwire *gw) { return reconnect(gw, false); }

int gnatwire_disconnect(struct gnatwire *gw) {
  if (!gw) return GNAT_ERR_INVAL;
  // Set before the socket is tested, so that a client sleeping between reconnect attempts is woken
  // and told to stop even though it has no connection.
  gnat_state_set(gw, gnat_cs_disconnecting);
  if (gw->sock.load() < 0) return GNAT_ERR_NO_CONN;
  gnat_log(gw, GNAT_LOG_CONNECT | GNAT_LOG_INFO, "Client %s sending DISCONNECT", gw->id);
  return gnat_send_disconnect(gw);
}

// Generates one setter per callback. Each waits for callback_mutex, which is a plain std::mutex,
// so calling one from a callback that runs under it would deadlock.
#define GNAT_CALLBACK_SETTER(name, field, type)        \
  void name(struct gnatwire *gw, type cb) {            \
    if (!gw) return;                                   \
    std::lock_guard<std::mutex> lock(gw->callback_mutex); \
    gw->field = cb;                                    \
  }
GNAT_CALLBACK_SETTER(gnatwire_connect_callback_set, on_connect, gnatwire_connect_cb)
GNAT_CALLBACK_SETTER(gnatwire_disconnect_callback_set, on_disconnect, gnatwire_disconnect_cb)
GNAT_CALLBACK_SETTER(gnatwire_publish_callback_set, on_publish, gnatwire_publish_cb)
GNAT_CALLBACK_SETTER(gnatwire_message_callback_set, on_message, gnatwire_message_cb)
GNAT_CALLBACK_SETTER(gnatwire_subscribe_callback_set, on_subscribe, gnatwire_subscribe_cb)
GNAT_CALLBACK_SETTER(gnatwire_unsubscribe_callback_set, on_unsubscribe, gnatwire_unsubscribe_cb)
#undef GNAT_CALLBACK_SETTER

void gnatwire_log_callback_set(struct gnatwire *gw, gnatwire_log_cb cb) {
  // Written out by hand because the log callback has a mutex of its own. That lets gnat_log run
  // while callback_mutex is held, as gnat_call_disconnect does.
  if (!gw) return;
  std::lock_guard<std::mutex> lock(gw->log_callback_mutex);
  gw->on_log = cb;
}

const char *gnatwire_strerror(int code) {
  switch (code) {
    case GNAT_ERR_CONN_PENDING: return "Connection pending.";
    case GNAT_ERR_SUCCESS: return "No error.";
    case GNAT_ERR_NOMEM: return "Out of memory.";
    case GNAT_ERR_PROTOCOL: return "A network protocol error occurred when communicating with the broker.";
    case GNAT_ERR_INVAL: return "Invalid function arguments provided.";
    case GNAT_ERR_NO_CONN: return "The client is not currently connected.";
    case GNAT_ERR_CONN_REFUSED: return "The connection was refused.";
    case GNAT_ERR_NOT_FOUND: return "Message not found (internal error).";
    case GNAT_ERR_CONN_LOST: return "The connection was lost.";
    case GNAT_ERR_TLS: return "A TLS error occurred.";
    case GNAT_ERR_PAYLOAD_SIZE: return "Payload too large.";
    case GNAT_ERR_NOT_SUPPORTED: return "This feature is not supported.";
    case GNAT_ERR_AUTH: return "Authorisation failed.";
    case GNAT_ERR_ACL_DENIED: return "Access denied by ACL.";
    case GNAT_ERR_UNKNOWN: return "Unknown error.";
    case GNAT_ERR_ERRNO: {
      // Thread-local so that the returned pointer outlives the call and threads don't overwrite
      // each other's text. The error number is read now, not when the failure happened, so ask
      // before making other system calls.
      thread_local std::string text;
      text = plat::sock::ErrorText(gnat_errno());
      return text.c_str();
    }
    case GNAT_ERR_EAI: return "Lookup error.";
    case GNAT_ERR_PROXY: return "Proxy error.";
    case GNAT_ERR_CONNACK_UNACCEPTABLE: return "Connection Refused, unacceptable.";
    case GNAT_ERR_CONNACK_ID_REJECTED: return "Connection Refused, identifier rejected.";
    case GNAT_ERR_CONNACK_UNAVAILABLE: return "Connection Refused, Server unavailable.";
    case GNAT_ERR_CONNACK_BAD_LOGIN: return "Connection Refused, bad user name or password.";
    case GNAT_ERR_CONNACK_NOT_AUTHORIZED: return "Connection Refused, not authorized.";
    default: return "Unknown error.";
  }
}

// Expects the raw code from the connect callback, not a GNAT_ERR_ value: 4 gives the bad login
// text, while 104 falls through to the unknown reason.
const char *gnatwire_connack_string(int connack_code) {
  switch (connack_code) {
    case 0: return "Connection Accepted.";
    case 1: return "Connection Refused: unacceptable protocol version.";
    case 2: return "Connection Refused: identifier rejected.";
    case 3: return "Connection Refused: broker unavailable.";
    case 4: return "Connection Refused: bad user name or password.";
    case 5: return "Connection Refused: not authorised.";
    default: return "Connection Refused: unknown reason.";
  }
}

}  // extern "C"
