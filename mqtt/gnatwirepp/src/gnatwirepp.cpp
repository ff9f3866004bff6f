// The class wrapper: every member forwards to the protocol library with the
// object's client; the callbacks find the object through the user data.
#include "gnatwirepp.h"

namespace gnatpp {

namespace {

// The cast is right only if the stored pointer was a gnatwirepp * when it became void *. The
// constructor's this is, even inside a subclass with several bases, where a subclass pointer might
// hold another address.
gnatwirepp *self(void *obj) { return static_cast<gnatwirepp *>(obj); }

// These functions have the plain signature the library can call; the virtual call inside picks the
// subclass's override. The client argument is dropped because the object already holds it.
void connect_cb(struct gnatwire *, void *obj, int rc) { self(obj)->on_connect(rc); }
void disconnect_cb(struct gnatwire *, void *obj, int rc) { self(obj)->on_disconnect(rc); }
void publish_cb(struct gnatwire *, void *obj, int mid) { self(obj)->on_publish(mid); }
// Hands on the library's own pointer without copying the message.
void message_cb(struct gnatwire *, void *obj, const gnatwire_message *message) { self(obj)->on_message(message); }
// granted_qos is an array of qos_count entries, passed through as it came.
void subscribe_cb(struct gnatwire *, void *obj, int mid, int qos_count, const int *granted_qos) {
  self(obj)->on_subscribe(mid, qos_count, granted_qos);
}
void unsubscribe_cb(struct gnatwire *, void *obj, int mid) { self(obj)->on_unsubscribe(mid); }
void log_cb(struct gnatwire *, void *obj, int level, const char *str) { self(obj)->on_log(level, str); }

}  // namespace

// Inside this namespace an unqualified strerror means this function, not the C library's; use
// ::strerror for errno values.
const char *strerror(int gnat_errno) { return gnatwire_strerror(gnat_errno); }
const char *connack_string(int connack_code) { return gnatwire_connack_string(connack_code); }
int sub_topic_tokenise(const char *subtopic, char ***topics, int *count) {
  return gnatwire_sub_topic_tokenise(subtopic, topics, count);
}
int sub_topic_tokens_free(char ***topics, int count) { return gnatwire_sub_topic_tokens_free(topics, count); }

// Answered here, without the protocol library.
int lib_version(int *major, int *minor, int *revision) {
  // The numbers are macros fixed when this code is compiled, so they tell which gnatwire.h the
  // wrapper was built with, not which library is loaded. A null pointer skips its part.
  if (major) *major = GNATWIRE_LIB_VERSION_MAJOR;
  if (minor) *minor = GNATWIRE_LIB_VERSION_MINOR;
  if (revision) *revision = GNATWIRE_LIB_VERSION_REVISION;
  return GNATWIRE_LIB_VERSION_NUMBER;
}

// Neither the constructor nor the destructor calls lib_init or lib_cleanup; that is left to the
// program.
int lib_init() { return gnatwire_lib_init(); }
int lib_cleanup() { return gnatwire_lib_cleanup(); }
// The answer goes to *result; the return value is only the error code.
int topic_matches_sub(const char *sub, const char *topic, bool *result) {
  return gnatwire_topic_matches_sub(sub, topic, result);
}
int sub_topic_check(const char *sub) { return gnatwire_sub_topic_check(sub); }

gnatwirepp::gnatwirepp(const char *id, bool clean_session, bool ping_status_ext, bool use_tls) {
  // this is passed as user data, which is how self() finds the object in every callback.
  m_gw = gnatwire_new(id, clean_session, this, ping_status_ext, use_tls);
  // Sets verify mode 1, so the broker's certificate is checked, together with "tlsv1.2" and the
  // default ciphers. Without use_tls no TLS option is touched.
  if (use_tls) gnatwire_tls_opts_set(m_gw, 1, "tlsv1.2", nullptr);
  install_callbacks();
}

gnatwirepp::~gnatwirepp() { gnatwire_destroy(m_gw); }

// Registers seven handlers; on_error has none, so no event leads to it. A new on_* operation needs
// a static function above and a line here.
void gnatwirepp::install_callbacks() {
  gnatwire_connect_callback_set(m_gw, connect_cb);
  gnatwire_disconnect_callback_set(m_gw, disconnect_cb);
  gnatwire_publish_callback_set(m_gw, publish_cb);
  gnatwire_message_callback_set(m_gw, message_cb);
  gnatwire_subscribe_callback_set(m_gw, subscribe_cb);
  gnatwire_unsubscribe_callback_set(m_gw, unsubscribe_cb);
  gnatwire_log_callback_set(m_gw, log_cb);
}

int gnatwirepp::reinitialise(const char *id, bool clean_session) {
  // Passes this again as the user data, which also replaces a value given earlier through
  // user_data_set.
  int rc = gnatwire_reinitialise(m_gw, id, clean_session, this);
  // The handlers are registered again only for a client that was really reset; after an error they
  // are left alone and the code goes back to the caller.
  if (rc == GNAT_ERR_SUCCESS) install_callbacks();
  return rc;
}

int gnatwirepp::connect(const char *host, int port, int keepalive) { return gnatwire_connect(m_gw, host, port, keepalive); }
// The bind_address overloads are the ones whose library function has another name:
// gnatwire_connect_bind here and gnatwire_connect_bind_async below.
int gnatwirepp::connect(const char *host, int port, int keepalive, const char *bind_address) {
  return gnatwire_connect_bind(m_gw, host, port, keepalive, bind_address);
}
// Success here does not mean connected: the outcome arrives through on_connect or on_disconnect
// once a loop runs.
int gnatwirepp::connect_async(const char *host, int port, int keepalive) {
  return gnatwire_connect_async(m_gw, host, port, keepalive);
}
int gnatwirepp::connect_async(const char *host, int port, int keepalive, const char *bind_address) {
  return gnatwire_connect_bind_async(m_gw, host, port, keepalive, bind_address);
}
int gnatwirepp::reconnect() { return gnatwire_reconnect(m_gw); }
int gnatwirepp::reconnect_async() { return gnatwire_reconnect_async(m_gw); }
int gnatwirepp::disconnect() { return gnatwire_disconnect(m_gw); }
// Within the class, socket and connect name these members, so code added here must write ::socket
// or ::connect for the system calls.
int gnatwirepp::socket() { return gnatwire_socket(m_gw); }
int gnatwirepp::will_set(const char *topic, int payloadlen, const void *payload, int qos, bool retain) {
  return gnatwire_will_set(m_gw, topic, payloadlen, payload, qos, retain);
}
int gnatwirepp::will_clear() { return gnatwire_will_clear(m_gw); }
int gnatwirepp::username_pw_set(const char *username, const char *password) {
  return gnatwire_username_pw_set(m_gw, username, password);
}
// mid is an output: the same number comes back in on_publish, which lets a subclass tell its
// messages apart.
int gnatwirepp::publish(int *mid, const char *topic, int payloadlen, const void *payload, int qos, bool retain) {
  return gnatwire_publish(m_gw, mid, topic, payloadlen, payload, qos, retain);
}
void gnatwirepp::reconnect_delay_set(unsigned int reconnect_delay, unsigned int reconnect_delay_max,
                                     bool exponential_backoff) {
  gnatwire_reconnect_delay_set(m_gw, reconnect_delay, reconnect_delay_max, exponential_backoff);
}
int gnatwirepp::max_inflight_messages_set(unsigned int max_inflight_messages) {
  return gnatwire_max_inflight_messages_set(m_gw, max_inflight_messages);
}
void gnatwirepp::message_retry_set(unsigned int message_retry) { gnatwire_message_retry_set(m_gw, message_retry); }
// Replaces the pointer that self() casts, so from here on the on_* calls go to whatever object
// userdata points to.
void gnatwirepp::user_data_set(void *userdata) { gnatwire_user_data_set(m_gw, userdata); }
int gnatwirepp::tls_set(const char *cafile, const char *capath, const char *certfile, const char *keyfile,
                        int (*pw_callback)(char *buf, int size, int rwflag, void *userdata)) {
  return gnatwire_tls_set(m_gw, cafile, capath, certfile, keyfile, pw_callback);
}
int gnatwirepp::tls_opts_set(int cert_reqs, const char *tls_version, const char *ciphers) {
  return gnatwire_tls_opts_set(m_gw, cert_reqs, tls_version, ciphers);
}
int gnatwirepp::tls_insecure_set(bool value) { return gnatwire_tls_insecure_set(m_gw, value); }
int gnatwirepp::tls_psk_set(const char *psk, const char *identity, const char *ciphers) {
  return gnatwire_tls_psk_set(m_gw, psk, identity, ciphers);
}
int gnatwirepp::opts_set(gnat_opt_t option, void *value) { return gnatwire_opts_set(m_gw, option, value); }
// For a program that runs the loop in a thread of its own: call it before that thread starts, so
// that calls from other threads queue their packets for the loop.
int gnatwirepp::threaded_set(bool threaded) { return gnatwire_threaded_set(m_gw, threaded); }
int gnatwirepp::subscribe(int *mid, const char *sub, int qos) { return gnatwire_subscribe(m_gw, mid, sub, qos); }
int gnatwirepp::unsubscribe(int *mid, const char *sub) { return gnatwire_unsubscribe(m_gw, mid, sub); }
int gnatwirepp::subscribe_ex(int *mid, gnatwire_topic *topics) { return gnatwire_subscribe_ex(m_gw, mid, topics); }
int gnatwirepp::unsubscribe_ex(int *mid, gnatwire_topic *topics) {
  return gnatwire_unsubscribe_ex(m_gw, mid, topics);
}
// Whether char is signed depends on the platform; the cast makes the value the same on each. The
// byte 0xFF is 255 in an unsigned char and -1 in a signed one, and reaches the library as -1 both
// times.
void gnatwirepp::set_ping_status(char status) { gnatwire_set_ping_status(m_gw, static_cast<int8_t>(status)); }
int gnatwirepp::http_proxy_set(const char *host, int port, const char *username, const char *password) {
  return gnatwire_http_proxy_set(m_gw, host, port, username, password);
}
int gnatwirepp::socks5_set(const char *host, int port, const char *username, const char *password) {
  return gnatwire_socks5_set(m_gw, host, port, username, password);
}
int gnatwirepp::loop(int timeout, int max_packets) { return gnatwire_loop(m_gw, timeout, max_packets); }
int gnatwirepp::loop_misc() { return gnatwire_loop_misc(m_gw); }
int gnatwirepp::loop_read(int max_packets) { return gnatwire_loop_read(m_gw, max_packets); }
int gnatwirepp::loop_write(int max_packets) { return gnatwire_loop_write(m_gw, max_packets); }
// Blocks the calling thread until the loop ends, and the on_* operations run on that thread
// meanwhile.
int gnatwirepp::loop_forever(int timeout, int max_packets) { return gnatwire_loop_forever(m_gw, timeout, max_packets); }
int gnatwirepp::loop_start() { return gnatwire_loop_start(m_gw); }
int gnatwirepp::loop_stop(bool force) { return gnatwire_loop_stop(m_gw, force); }
bool gnatwirepp::want_write() { return gnatwire_want_write(m_gw); }

// Empty bodies instead of pure virtual functions: the class can be used as it is, and a subclass
// overrides just the events it needs.
void gnatwirepp::on_connect(int) {}
void gnatwirepp::on_disconnect(int) {}
void gnatwirepp::on_publish(int) {}
void gnatwirepp::on_message(const gnatwire_message *) {}
void gnatwirepp::on_subscribe(int, int, const int *) {}
void gnatwirepp::on_unsubscribe(int) {}
void gnatwirepp::on_log(int, const char *) {}
void gnatwirepp::on_error() {}

}  // namespace gnatpp
