// gnatwirepp: the MQTT protocol library in object form. One gnatwirepp owns
// one client; each member forwards to the gnatwire_ function of the same
// name and returns its result unchanged. The library's seven callbacks
// arrive as the virtual on_* operations (on the thread that runs the loop,
// with the client's callback lock held), which a subclass overrides.
#ifndef GNATWIREPP_H
#define GNATWIREPP_H

#include "gnatwire.h"

#if defined(GNATWIREPP_BUILDING)
// Keeps the marked names exported when the library is built with hidden visibility. A program that
// includes the header leaves GNATWIREPP_BUILDING undefined and gets an empty macro.
#define GNATPP_API __attribute__((visibility("default")))
#else
#define GNATPP_API
#endif

namespace gnatpp {

GNATPP_API const char *strerror(int gnat_errno);
GNATPP_API const char *connack_string(int connack_code);
GNATPP_API int sub_topic_tokenise(const char *subtopic, char ***topics, int *count);
GNATPP_API int sub_topic_tokens_free(char ***topics, int count);
// Each of the three pointers may be null; the return value is the version as one number.
GNATPP_API int lib_version(int *major, int *minor, int *revision);
GNATPP_API int lib_init();
GNATPP_API int lib_cleanup();
GNATPP_API int topic_matches_sub(const char *sub, const char *topic, bool *result);
// 0 when `sub` is a valid subscription filter (gnatwire_sub_topic_check).
GNATPP_API int sub_topic_check(const char *sub);

// The client holds the object's address as its user data, so the object has to stay where it was
// built for as long as the client lives.
class GNATPP_API gnatwirepp {
 public:
  // With use_tls the constructor also asks for verify mode 1 and "tlsv1.2"; call tls_opts_set
  // afterwards to choose otherwise.
  gnatwirepp(const char *id = nullptr, bool clean_session = true, bool ping_status_ext = false, bool use_tls = false);
  // Runs after the subclass part is gone, so stop any loop on another thread before the object is
  // destroyed; a callback arriving now would no longer reach the overrides.
  virtual ~gnatwirepp();
  // A copy would destroy the same client twice. Deleting the copy operations also rules out
  // moving.
  gnatwirepp(const gnatwirepp &) = delete;
  gnatwirepp &operator=(const gnatwirepp &) = delete;

  int reinitialise(const char *id, bool clean_session);
  int socket();
  int will_set(const char *topic, int payloadlen = 0, const void *payload = nullptr, int qos = 0,
               bool retain = false);
  int will_clear();
  int username_pw_set(const char *username, const char *password = nullptr);
  int connect(const char *host, int port = 1883, int keepalive = 60);
  // Has no default arguments, so a call with up to three arguments can only mean the overload
  // above; connect_async is split the same way.
  int connect(const char *host, int port, int keepalive, const char *bind_address);
  int connect_async(const char *host, int port = 1883, int keepalive = 60);
  int connect_async(const char *host, int port, int keepalive, const char *bind_address);
  int reconnect();
  int reconnect_async();
  int disconnect();
  int publish(int *mid, const char *topic, int payloadlen = 0, const void *payload = nullptr, int qos = 0,
              bool retain = false);
  int subscribe(int *mid, const char *sub, int qos = 0);
  int unsubscribe(int *mid, const char *sub);
  int subscribe_ex(int *mid, gnatwire_topic *topics);
  int unsubscribe_ex(int *mid, gnatwire_topic *topics);
  void set_ping_status(char status);
  int http_proxy_set(const char *host, int port, const char *username = nullptr, const char *password = nullptr);
  int socks5_set(const char *host, int port = 1080, const char *username = nullptr, const char *password = nullptr);
  void reconnect_delay_set(unsigned int reconnect_delay, unsigned int reconnect_delay_max, bool exponential_backoff);
  int max_inflight_messages_set(unsigned int max_inflight_messages);
  void message_retry_set(unsigned int message_retry);
  // The callbacks cast the user data back to gnatwirepp, so pass nothing but a pointer of that
  // type.
  void user_data_set(void *userdata);
  // The certificate and key files are given together or not at all, and either cafile or capath is
  // needed; otherwise the call returns GNAT_ERR_INVAL.
  int tls_set(const char *cafile, const char *capath = nullptr, const char *certfile = nullptr,
              const char *keyfile = nullptr, int (*pw_callback)(char *buf, int size, int rwflag, void *userdata) = nullptr);
  int tls_opts_set(int cert_reqs, const char *tls_version = nullptr, const char *ciphers = nullptr);
  int tls_insecure_set(bool value);
  int tls_psk_set(const char *psk, const char *identity, const char *ciphers = nullptr);
  int opts_set(gnat_opt_t option, void *value);
  int threaded_set(bool threaded = true);

  int loop(int timeout = -1, int max_packets = 1);
  int loop_misc();
  int loop_read(int max_packets = 1);
  int loop_write(int max_packets = 1);
  int loop_forever(int timeout = -1, int max_packets = 1);
  int loop_start();
  int loop_stop(bool force = false);
  bool want_write();

  // Empty unless overridden; on_error is never called by the library.
  virtual void on_connect(int rc);
  virtual void on_disconnect(int rc);
  virtual void on_publish(int mid);
  virtual void on_message(const gnatwire_message *message);
  virtual void on_subscribe(int mid, int qos_count, const int *granted_qos);
  virtual void on_unsubscribe(int mid);
  virtual void on_log(int level, const char *str);
  virtual void on_error();

 private:
  // Used by the constructor and after a successful reinitialise.
  void install_callbacks();
  // Owned: made in the constructor, destroyed in the destructor, and kept through reinitialise.
  struct gnatwire *m_gw;
};

}  // namespace gnatpp

#endif  // GNATWIREPP_H
