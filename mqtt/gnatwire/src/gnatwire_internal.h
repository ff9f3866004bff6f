// The client object and the library's internal functions.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include "gnatwire.h"

// Client states.
enum gnat_client_state {
  gnat_cs_new = 0,
  gnat_cs_connected = 1,
  // Asked-for end of the connection: finish_io turns a failure into success in this state, the
  // blocking loop returns instead of reconnecting, and a running reconnect sleep ends early.
  gnat_cs_disconnecting = 2,
  // The first connect is still owed. The network thread or gnatwire_loop_forever makes it through
  // gnatwire_reconnect before the first pass.
  gnat_cs_connect_async = 3,
  gnat_cs_socks5_new = 8,
  gnat_cs_socks5_start = 9,
  gnat_cs_socks5_request = 10,
  gnat_cs_socks5_auth_ok = 12,
  gnat_cs_socks5_userpass_reply = 13,
  gnat_cs_socks5_send_userpass = 14,
};

// Stored message states.
enum gnat_msg_state {
  gnat_ms_invalid = 0,
  gnat_ms_wait_puback = 3,
  gnat_ms_wait_pubrec = 5,
  gnat_ms_wait_pubrel = 7,
  gnat_ms_wait_pubcomp = 9,
};

enum gnat_protocol { gnat_p_invalid = 0, gnat_p_mqtt31 = 1, gnat_p_mqtt311 = 2 };

// Command bytes.
inline constexpr uint8_t CONNECT = 0x10;
inline constexpr uint8_t CONNACK = 0x20;
inline constexpr uint8_t PUBLISH = 0x30;
inline constexpr uint8_t PUBACK = 0x40;
inline constexpr uint8_t PUBREC = 0x50;
// On the wire MQTT 3.1.1 sets flag bits beside the type, so a PUBREL goes out as 0x62 and a
// SUBSCRIBE as 0x82. Mask a received or queued byte with 0xF0 before comparing it with these
// values.
inline constexpr uint8_t PUBREL = 0x60;
inline constexpr uint8_t PUBCOMP = 0x70;
inline constexpr uint8_t SUBSCRIBE = 0x80;
inline constexpr uint8_t SUBACK = 0x90;
inline constexpr uint8_t UNSUBSCRIBE = 0xA0;
inline constexpr uint8_t UNSUBACK = 0xB0;
inline constexpr uint8_t PINGREQ = 0xC0;
inline constexpr uint8_t PINGRESP = 0xD0;
inline constexpr uint8_t DISCONNECT = 0xE0;

// The largest remaining length that MQTT's four length bytes can carry, seven bits in each: 2^28 -
// 1 = 268435455.
inline constexpr uint32_t kMaxPayload = 268435455;
// The disconnect reason and result of a keep-alive failure.
inline constexpr int kKeepaliveFailure = 1;

// A packet is its own list node: `next` chains it into the client's output queue, so one packet
// can stand in only one queue at a time. The client's in_packet is embedded instead and is reused
// for each incoming packet.
struct gnat_packet {
  uint8_t *payload = nullptr;
  gnat_packet *next = nullptr;
  // Starts at 1, not 0, because the first length byte of an MQTT packet counts in units and the
  // next in steps of 128. A length of 321 arrives as 0xC1 0x02, which is 65 + 2 * 128.
  int32_t remaining_mult = 1;
  uint32_t remaining_length = 0;
  uint32_t packet_length = 0;
  uint32_t to_process = 0;
  uint32_t pos = 0;
  uint16_t mid = 0;
  // Holds type and flags together: a PUBLISH with QoS 1 and the retain flag is 0x33. Only the
  // upper four bits name the type.
  uint8_t command = 0;
  int8_t remaining_count = 0;
};

// A node of the client's in_messages or out_messages list, carrying the message with its delivery
// state. Each direction has its own mutex.
struct gnat_message_all {
  gnat_message_all *next = nullptr;
  int64_t timestamp = 0;
  int state = gnat_ms_invalid;
  bool dup = false;
  gnatwire_message msg{};
};

// Shared by the network thread and the threads that call the library. Fields read without a lock
// are atomic; the message times, the output packets and the message queues are each guarded by
// their own mutex below.
struct gnatwire {
  bool ping_status_ext = false;
  // Swapped as one step in gnatwire_set_ping_status, so of two callers setting the same new value
  // only one sees a change and sends a ping.
  std::atomic<int8_t> ping_status{0};
  bool force_tls = false;
  // Negative means no connection. It can turn negative during any read, write or wait, so the loop
  // functions load it again after each such step instead of trusting an earlier copy.
  std::atomic<int> sock{-1};
  // Watched beside the socket in gnatwire_loop, so that a wake through sockpairW ends a wait that
  // would otherwise last until its time-out.
  std::atomic<int> sockpairR{-1};
  std::atomic<int> sockpairW{-1};
  int protocol = gnat_p_mqtt31;
  char *id = nullptr;
  char *username = nullptr;
  char *password = nullptr;
  // In the seconds of gnat_time; 0 turns the idle check off.
  std::atomic<uint16_t> keepalive{60};
  uint16_t last_mid = 0;
  int state = gnat_cs_new;
  // This and last_msg_out are read and written as a pair under msgtime_mutex. The earlier of the
  // two decides when the keep-alive falls due.
  int64_t last_msg_in = 0;
  int64_t last_msg_out = 0;
  // 0 means that no ping is outstanding. Any other value is taken as the time of the ping, and the
  // connection is closed once a full keep-alive has passed since then.
  std::atomic<int64_t> ping_t{0};
  gnat_packet in_packet;
  // Output is pending when either this or out_packet is set, so a check has to look at both.
  gnat_packet *current_out_packet = nullptr;
  gnat_packet *out_packet = nullptr;
  gnatwire_message *will = nullptr;
  void *ssl = nullptr;      // TLS session (its layer)
  void *ssl_ctx = nullptr;  // TLS context
  char *tls_cafile = nullptr;
  char *tls_capath = nullptr;
  char *tls_certfile = nullptr;
  char *tls_keyfile = nullptr;
  gnatwire_pw_cb tls_pw_callback = nullptr;
  char *tls_version = nullptr;
  char *tls_ciphers = nullptr;
  char *tls_psk = nullptr;
  char *tls_psk_identity = nullptr;
  int tls_cert_reqs = 1;
  bool tls_insecure = false;
  // The TLS layer's wish to write although no packet may be queued. gnatwire_loop takes and clears
  // it in one step, so a wish raised during the wait is kept for the next pass.
  std::atomic<bool> want_write{false};
  // Bytes read ahead from a plain socket, so that a burst of small packets
  // costs one read (network thread only).
  uint8_t *rbuf = nullptr;
  uint32_t rbuf_pos = 0;
  uint32_t rbuf_len = 0;
  // True while the TLS handshake is unfinished. Until it clears, readiness of the socket drives
  // handshake steps and no packets are read or written.
  bool want_connect = false;
  // Set while a SOCKS5 negotiation runs in the clear before the handshake.
  bool tls_bypass = false;

  std::mutex callback_mutex;
  std::mutex log_callback_mutex;
  std::mutex msgtime_mutex;
  std::mutex out_packet_mutex;
  // Where both output mutexes are needed, this one is taken before out_packet_mutex. The opposite
  // order in another place could deadlock.
  std::mutex current_out_packet_mutex;
  std::mutex state_mutex;
  std::mutex in_message_mutex;
  std::mutex out_message_mutex;
  std::mutex mid_mutex;
  std::thread::id thread_id;

  bool clean_session = false;
  char *socks5_host = nullptr;
  int socks5_port = 0;
  char *socks5_username = nullptr;
  char *socks5_password = nullptr;
  char *http_proxy_host = nullptr;
  int http_proxy_port = 0;
  char *http_proxy_username = nullptr;
  char *http_proxy_password = nullptr;
  std::atomic<void *> userdata{nullptr};
  std::atomic<bool> in_callback{false};
  unsigned int message_retry = 20;
  // Retry checks run at least two seconds apart by this stamp, and pass_timeout plans its wake-ups
  // by the same rule.
  int64_t last_retry_check = 0;
  gnat_message_all *in_messages = nullptr;
  gnat_message_all *in_messages_last = nullptr;
  gnat_message_all *out_messages = nullptr;
  gnat_message_all *out_messages_last = nullptr;
  gnatwire_connect_cb on_connect = nullptr;
  gnatwire_disconnect_cb on_disconnect = nullptr;
  gnatwire_publish_cb on_publish = nullptr;
  gnatwire_message_cb on_message = nullptr;
  gnatwire_subscribe_cb on_subscribe = nullptr;
  gnatwire_unsubscribe_cb on_unsubscribe = nullptr;
  std::atomic<gnatwire_log_cb> on_log{nullptr};
  char *host = nullptr;
  int port = 1883;
  int in_queue_len = 0;
  int out_queue_len = 0;
  char *bind_address = nullptr;
  unsigned int reconnect_delay = 1;
  // In seconds. The blocking loop gives up, rather than waiting a shorter time, once the delay it
  // has worked out is longer than this.
  unsigned int reconnect_delay_max = 1;
  // Attempts made in the current series, as last copied from the blocking loop. Each one adds 1200
  // ms to the next delay.
  int reconnects = 0;
  bool reconnect_exponential_backoff = false;
  std::atomic<bool> threaded{false};
  gnat_packet *out_packet_last = nullptr;
  int inflight_messages = 0;
  int max_inflight_messages = 20;
  int connect_count = 0;
  int64_t connect_window_start = 0;

  // The network thread and its cooperative stop: the stop flag ends the
  // loop, the reconnect sleep and a bounded connect; the sleep also ends when
  // a disconnect is asked for.
  std::thread thread;
  // Cleared when the thread is started and again after it is joined, so that an old stop does not
  // end a later loop.
  std::atomic<bool> stop_requested{false};
  std::mutex sleep_mutex;
  std::condition_variable sleep_cv;
};

// ---- client.cpp ----
int64_t gnat_time();
void gnat_log(gnatwire *gw, int level, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
int gnat_state_get(gnatwire *gw);
void gnat_state_set(gnatwire *gw, int state);
void gnat_call_disconnect(gnatwire *gw, int rc, const char *file, int line, bool lock);
// The disconnect line (with this place in the code) and callback.
#define GNAT_DISCONNECTED(gw, rc, lock) gnat_call_disconnect((gw), (rc), __FILE__, __LINE__, (lock))
int gnat_socket_close(gnatwire *gw);
int gnat_handle_connack(gnatwire *gw);
char *gnat_strdup(const char *s);
// Frees a stored text and clears the field.
void gnat_free_text(char **text);

// ---- net.cpp ----
int gnat_socket_connect(gnatwire *gw, const char *host, uint16_t port, const char *bind_address, bool blocking);
int gnat_try_connect(gnatwire *gw, const char *host, uint16_t port, int *sock, const char *bind_address,
                     bool blocking);
int gnat_socketpair(gnatwire *gw);
long gnat_net_read(gnatwire *gw, void *buf, size_t count);
// True while bytes already read wait to be taken (read ahead or decrypted).
bool gnat_net_pending(gnatwire *gw);
void gnat_net_discard(gnatwire *gw);
long gnat_net_write(gnatwire *gw, const void *buf, size_t count);
int gnat_errno();
void gnat_set_errno(int e);

// ---- tls.cpp ----
bool gnat_tls_wanted(const gnatwire *gw);
int gnat_tls_setup(gnatwire *gw, int sock);
int gnat_tls_handshake_step(gnatwire *gw);
long gnat_tls_read(gnatwire *gw, void *buf, size_t count);
long gnat_tls_write(gnatwire *gw, const void *buf, size_t count);
bool gnat_tls_pending(gnatwire *gw);
void gnat_tls_close(gnatwire *gw);
void gnat_tls_lib_init();
void gnat_tls_lib_cleanup();
// TLS contexts built so far in the process (connections take kept ones).
unsigned long gnat_tls_contexts_made();
void gnat_tls_settings_free(gnatwire *gw);

// ---- proxy.cpp ----
int gnat_http_proxy_connect(gnatwire *gw, int sock);
int gnat_socks5_send(gnatwire *gw);
int gnat_socks5_read(gnatwire *gw);
// False when the SOCKS5 request could not name the broker (over 255 bytes).
bool gnat_socks5_target_fits(gnatwire *gw);
void gnat_proxy_settings_free(gnatwire *gw);

// ---- packets.cpp ----
void gnat_packet_cleanup(gnat_packet *packet);
int gnat_packet_alloc(gnat_packet *packet);
int gnat_read_byte(gnat_packet *packet, uint8_t *byte);
int gnat_read_bytes(gnat_packet *packet, void *bytes, uint32_t count);
int gnat_read_string(gnat_packet *packet, char **str);
int gnat_read_uint16(gnat_packet *packet, uint16_t *word);
void gnat_write_byte(gnat_packet *packet, uint8_t byte);
void gnat_write_bytes(gnat_packet *packet, const void *bytes, uint32_t count);
void gnat_write_string(gnat_packet *packet, const char *str, uint16_t length);
void gnat_write_uint16(gnat_packet *packet, uint16_t word);
int gnat_packet_queue(gnatwire *gw, gnat_packet *packet);
int gnat_packet_write(gnatwire *gw);
int gnat_packet_read(gnatwire *gw);
void gnat_out_packets_clear(gnatwire *gw);
uint16_t gnat_mid_generate(gnatwire *gw);
int gnat_send_connect(gnatwire *gw, uint16_t keepalive, bool clean_session);
int gnat_send_disconnect(gnatwire *gw);
int gnat_send_pingreq(gnatwire *gw);
int gnat_send_pingresp(gnatwire *gw);
int gnat_send_puback(gnatwire *gw, uint16_t mid);
int gnat_send_pubrec(gnatwire *gw, uint16_t mid);
int gnat_send_pubrel(gnatwire *gw, uint16_t mid);
int gnat_send_pubcomp(gnatwire *gw, uint16_t mid);
int gnat_send_publish(gnatwire *gw, uint16_t mid, const char *topic, uint32_t payloadlen, const void *payload,
                      int qos, bool retain, bool dup);
int gnat_send_raw(gnatwire *gw, const void *bytes, uint32_t length);

// ---- messages.cpp ----
// Frees a stored message with its topic and payload.
void gnat_message_free_all(gnat_message_all *message);
void gnat_message_cleanup_all(gnatwire *gw);
int gnat_message_queue_out(gnatwire *gw, gnat_message_all *message);
int gnat_message_remove_out(gnatwire *gw, uint16_t mid, gnat_message_all **message);
int gnat_message_remove_in(gnatwire *gw, uint16_t mid, gnat_message_all **message);
bool gnat_message_find_in(gnatwire *gw, uint16_t mid);
void gnat_message_queue_in(gnatwire *gw, gnat_message_all *message);
int gnat_message_out_update(gnatwire *gw, uint16_t mid, int state);
void gnat_message_reconnect_reset(gnatwire *gw);
void gnat_message_retry_check(gnatwire *gw);
// In the seconds of gnat_time; INT64_MAX means that no retry is due at any time.
int64_t gnat_message_next_retry(gnatwire *gw);

// The client whose network thread is the calling thread (none elsewhere).
extern thread_local gnatwire *gnat_network_thread_client;

// ---- hooks.cpp ----
int gnat_random_draw();
// A test hook replaces the whole wait, and the wait can end early, so the caller must check for a
// stop or a disconnect itself afterwards.
void gnat_reconnect_sleep(gnatwire *gw, int ms);
bool gnat_stopping(gnatwire *gw);
