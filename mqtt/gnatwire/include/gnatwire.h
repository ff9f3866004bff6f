/* gnatwire: the MQTT protocol library (MQTT 3.1 by default, 3.1.1 on
 * request). One client object per broker connection; plain C functions with
 * C linkage. Results are the GNAT_ERR_ codes below unless a function says
 * otherwise; gnatwire_strerror turns them into text. */
#ifndef GNATWIRE_H
#define GNATWIRE_H

#include <stdbool.h>
#include <stdint.h>

#if defined(GNATWIRE_BUILDING)
/* Marks a function for export even where the build hides symbols by default. Code that includes
   this header without GNATWIRE_BUILDING gets plain declarations. */
#define GNAT_API __attribute__((visibility("default")))
#else
#define GNAT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define GNATWIRE_LIB_VERSION_MAJOR 1
#define GNATWIRE_LIB_VERSION_MINOR 4
#define GNATWIRE_LIB_VERSION_REVISION 3
/* Major times 1000000, plus minor times 1000, plus revision: 1.4.3 gives 1004003. The four version
   macros are separate literals and must be changed together. */
#define GNATWIRE_LIB_VERSION_NUMBER 1004003

/* Log levels (a bit set). */
#define GNAT_LOG_NONE 0x00
/* A line can carry more than one bit, so a log callback should test with & and not compare for
   equality. The CONNACK line, for example, arrives as 0x1000 | 0x10 = 0x1010. */
#define GNAT_LOG_INFO 0x01
#define GNAT_LOG_NOTICE 0x02
#define GNAT_LOG_WARNING 0x04
#define GNAT_LOG_ERR 0x08
#define GNAT_LOG_DEBUG 0x10
#define GNAT_LOG_SUBSCRIBE 0x20
#define GNAT_LOG_UNSUBSCRIBE 0x40
#define GNAT_LOG_CONNECT 0x100
#define GNAT_LOG_CONNACK 0x1000

enum gnat_err_t {
  /* Negative because it is not a failure: a non-blocking connect is still under way. The connect
     code tests rc > 0 for errors, so this value must stay below zero. */
  GNAT_ERR_CONN_PENDING = -1,
  GNAT_ERR_SUCCESS = 0,
  GNAT_ERR_NOMEM = 1,
  GNAT_ERR_PROTOCOL = 2,
  GNAT_ERR_INVAL = 3,
  GNAT_ERR_NO_CONN = 4,
  GNAT_ERR_CONN_REFUSED = 5,
  GNAT_ERR_NOT_FOUND = 6,
  GNAT_ERR_CONN_LOST = 7,
  GNAT_ERR_TLS = 8,
  GNAT_ERR_PAYLOAD_SIZE = 9,
  GNAT_ERR_NOT_SUPPORTED = 10,
  GNAT_ERR_AUTH = 11,
  GNAT_ERR_ACL_DENIED = 12,
  GNAT_ERR_UNKNOWN = 13,
  GNAT_ERR_ERRNO = 14,
  GNAT_ERR_EAI = 15,
  GNAT_ERR_PROXY = 16,
  GNAT_ERR_CONN_TOO_MANY = 17,
  GNAT_ERR_RECONNECT_GIVE_UP = 18,
  GNAT_ERR_LOOP_SYSTEM = 19,
  /* From here on the value is 100 plus the return code in the broker's CONNACK packet: code 4, bad
     login, becomes 104. Renumbering these would break that sum in the CONNACK handler. */
  GNAT_ERR_CONNACK_UNACCEPTABLE = 101,
  GNAT_ERR_CONNACK_ID_REJECTED = 102,
  GNAT_ERR_CONNACK_UNAVAILABLE = 103,
  GNAT_ERR_CONNACK_BAD_LOGIN = 104,
  GNAT_ERR_CONNACK_NOT_AUTHORIZED = 105
};

/* Selects the setting in gnatwire_opts_set, whose value argument must point to an int holding one
   of the GNAT_PROTOCOL_ numbers. */
typedef enum gnat_opt_t { GNAT_OPT_PROTOCOL_VERSION = 1 } gnat_opt_t;

/* These equal the protocol level byte that MQTT itself uses, 3 for version 3.1 and 4 for 3.1.1. */
#define GNAT_PROTOCOL_V31 3
#define GNAT_PROTOCOL_V311 4

struct gnatwire;

struct gnatwire_message {
  int mid;
  char *topic;
  /* Raw bytes whose length is payloadlen. MQTT payloads may contain zero bytes, so don't treat
     this as a C string. */
  void *payload;
  int payloadlen;
  int qos;
  bool retain;
};

/* A node of the multi-topic SUBSCRIBE and UNSUBSCRIBE calls, built by the
 * caller. */
struct gnatwire_topic {
  const char *topic;
  int qos;
  struct gnatwire_topic *next;
};

/* Here rc is the raw CONNACK code, 0 to 5 in MQTT 3.1 and 3.1.1, so its text comes from
   gnatwire_connack_string and not from gnatwire_strerror. It is called for refusals too. The
   client's callback mutex is held meanwhile, so the callback must not call the setters that take
   that mutex. */
typedef void (*gnatwire_connect_cb)(struct gnatwire *, void *obj, int rc);
/* Unlike the connect callback this one may run with or without the callback mutex held, depending
   on which path noticed the end of the connection. Write it as if the mutex were held. */
typedef void (*gnatwire_disconnect_cb)(struct gnatwire *, void *obj, int rc);
typedef void (*gnatwire_publish_cb)(struct gnatwire *, void *obj, int mid);
typedef void (*gnatwire_message_cb)(struct gnatwire *, void *obj, const struct gnatwire_message *);
typedef void (*gnatwire_subscribe_cb)(struct gnatwire *, void *obj, int mid, int qos_count, const int *granted_qos);
typedef void (*gnatwire_unsubscribe_cb)(struct gnatwire *, void *obj, int mid);
/* The text is freed as soon as the callback returns, so copy it to keep it. The log mutex is held
   during the call: logging through the same client, or setting its log callback from here, would
   deadlock. */
typedef void (*gnatwire_log_cb)(struct gnatwire *, void *obj, int level, const char *str);
/* Has the same signature as OpenSSL's pem_password_cb. */
typedef int (*gnatwire_pw_cb)(char *buf, int size, int rwflag, void *userdata);

GNAT_API int gnatwire_lib_version(int *major, int *minor, int *revision);
GNAT_API int gnatwire_lib_init(void);
/* Must balance gnatwire_lib_init, since the two share one count for the whole process. */
GNAT_API int gnatwire_lib_cleanup(void);

/* A null id is accepted only with clean_session, and a random one is then made. An empty id is
   refused. Failure returns null with errno set to EINVAL or ENOMEM. A null obj makes the client
   itself the user data. */
GNAT_API struct gnatwire *gnatwire_new(const char *id, bool clean_session, void *obj, bool ping_status_ext,
                                       bool force_tls);
GNAT_API void gnatwire_destroy(struct gnatwire *gw);
/* Stops the network thread, closes the connection and drops the settings, credentials and
   callbacks, so they must be set again. The ping_status_ext and force_tls choices from
   gnatwire_new survive. */
GNAT_API int gnatwire_reinitialise(struct gnatwire *gw, const char *id, bool clean_session, void *obj);

GNAT_API int gnatwire_will_set(struct gnatwire *gw, const char *topic, int payloadlen, const void *payload, int qos,
                               bool retain);
GNAT_API int gnatwire_will_clear(struct gnatwire *gw);
/* Both texts are copied. A null username clears the pair, whatever the password is. */
GNAT_API int gnatwire_username_pw_set(struct gnatwire *gw, const char *username, const char *password);

GNAT_API int gnatwire_connect(struct gnatwire *gw, const char *host, int port, int keepalive);
GNAT_API int gnatwire_connect_bind(struct gnatwire *gw, const char *host, int port, int keepalive,
                                   const char *bind_address);
/* Only records the broker address and prepares the client. No connection to the broker is opened
   by this call. */
GNAT_API int gnatwire_connect_async(struct gnatwire *gw, const char *host, int port, int keepalive);
GNAT_API int gnatwire_connect_bind_async(struct gnatwire *gw, const char *host, int port, int keepalive,
                                         const char *bind_address);
GNAT_API int gnatwire_connect_srv(struct gnatwire *gw, const char *host, int keepalive, const char *bind_address);
/* Reuses the host, port and bind address stored by an earlier connect call, and returns
   GNAT_ERR_INVAL if there was none. */
GNAT_API int gnatwire_reconnect(struct gnatwire *gw);
GNAT_API int gnatwire_reconnect_async(struct gnatwire *gw);
/* Returns GNAT_ERR_NO_CONN when no socket is open, yet the client is still marked as
   disconnecting. */
GNAT_API int gnatwire_disconnect(struct gnatwire *gw);

GNAT_API int gnatwire_publish(struct gnatwire *gw, int *mid, const char *topic, int payloadlen, const void *payload,
                              int qos, bool retain);
GNAT_API int gnatwire_subscribe(struct gnatwire *gw, int *mid, const char *sub, int qos);
GNAT_API int gnatwire_subscribe_ex(struct gnatwire *gw, int *mid, const struct gnatwire_topic *topics);
GNAT_API int gnatwire_unsubscribe(struct gnatwire *gw, int *mid, const char *sub);
GNAT_API int gnatwire_unsubscribe_ex(struct gnatwire *gw, int *mid, const struct gnatwire_topic *topics);

GNAT_API int gnatwire_loop(struct gnatwire *gw, int timeout, int max_packets);
GNAT_API int gnatwire_loop_forever(struct gnatwire *gw, int timeout, int max_packets);
GNAT_API int gnatwire_loop_read(struct gnatwire *gw, int max_packets);
GNAT_API int gnatwire_loop_write(struct gnatwire *gw, int max_packets);
GNAT_API int gnatwire_loop_misc(struct gnatwire *gw);
GNAT_API int gnatwire_loop_start(struct gnatwire *gw);
GNAT_API int gnatwire_loop_stop(struct gnatwire *gw, bool force);
GNAT_API int gnatwire_threaded_set(struct gnatwire *gw, bool threaded);
GNAT_API int gnatwire_socket(struct gnatwire *gw);
GNAT_API bool gnatwire_want_write(struct gnatwire *gw);
GNAT_API void gnatwire_set_ping_status(struct gnatwire *gw, int8_t status);

GNAT_API int gnatwire_http_proxy_set(struct gnatwire *gw, const char *host, int port, const char *username,
                                     const char *password);
GNAT_API int gnatwire_socks5_set(struct gnatwire *gw, const char *host, int port, const char *username,
                                 const char *password);
GNAT_API int gnatwire_tls_set(struct gnatwire *gw, const char *cafile, const char *capath, const char *certfile,
                              const char *keyfile, gnatwire_pw_cb pw_callback);
GNAT_API int gnatwire_tls_opts_set(struct gnatwire *gw, int cert_reqs, const char *tls_version, const char *ciphers);
GNAT_API int gnatwire_tls_insecure_set(struct gnatwire *gw, bool value);
GNAT_API int gnatwire_tls_psk_set(struct gnatwire *gw, const char *psk, const char *identity, const char *ciphers);

GNAT_API int gnatwire_opts_set(struct gnatwire *gw, gnat_opt_t option, void *value);
/* Stores obj as given. Null stays null here, while gnatwire_new replaces it with the client
   pointer. */
GNAT_API void gnatwire_user_data_set(struct gnatwire *gw, void *obj);
GNAT_API int gnatwire_max_inflight_messages_set(struct gnatwire *gw, unsigned int max_inflight_messages);
GNAT_API void gnatwire_message_retry_set(struct gnatwire *gw, unsigned int message_retry);
GNAT_API int gnatwire_reconnect_delay_set(struct gnatwire *gw, unsigned int reconnect_delay,
                                          unsigned int reconnect_delay_max, bool exponential_backoff);

GNAT_API void gnatwire_connect_callback_set(struct gnatwire *gw, gnatwire_connect_cb cb);
GNAT_API void gnatwire_disconnect_callback_set(struct gnatwire *gw, gnatwire_disconnect_cb cb);
GNAT_API void gnatwire_publish_callback_set(struct gnatwire *gw, gnatwire_publish_cb cb);
GNAT_API void gnatwire_message_callback_set(struct gnatwire *gw, gnatwire_message_cb cb);
GNAT_API void gnatwire_subscribe_callback_set(struct gnatwire *gw, gnatwire_subscribe_cb cb);
GNAT_API void gnatwire_unsubscribe_callback_set(struct gnatwire *gw, gnatwire_unsubscribe_cb cb);
GNAT_API void gnatwire_log_callback_set(struct gnatwire *gw, gnatwire_log_cb cb);

/* The text for GNAT_ERR_ERRNO sits in a buffer of the calling thread and lasts until that thread
   asks for this code again. The other texts are constants. */
GNAT_API const char *gnatwire_strerror(int gnat_errno);
GNAT_API const char *gnatwire_connack_string(int connack_code);

GNAT_API int gnatwire_message_copy(struct gnatwire_message *dst, const struct gnatwire_message *src);
GNAT_API void gnatwire_message_free(struct gnatwire_message **message);

GNAT_API int gnatwire_topic_matches_sub(const char *sub, const char *topic, bool *result);
GNAT_API int gnatwire_pub_topic_check(const char *topic);
GNAT_API int gnatwire_sub_topic_check(const char *topic);
GNAT_API int gnatwire_sub_topic_tokenise(const char *subtopic, char ***topics, int *count);
GNAT_API int gnatwire_sub_topic_tokens_free(char ***topics, int count);

#ifdef __cplusplus
}
#endif

#endif /* GNATWIRE_H */
