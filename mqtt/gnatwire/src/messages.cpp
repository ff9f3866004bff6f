// Stored QoS 1 and 2 messages with the in-flight window and retries;
// publish, subscribe, unsubscribe and the will.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "gnatwire_internal.h"

namespace {

// Takes the message with `mid` out of a list (its tail kept right); null
// when the list has none.
gnat_message_all *unlink_by_mid(gnat_message_all **head, gnat_message_all **tail, uint16_t mid) {
  gnat_message_all *prev = nullptr;
  gnat_message_all *cur = *head;
  while (cur && cur->msg.mid != mid) {
    prev = cur;
    cur = cur->next;
  }
  if (!cur) return nullptr;
  if (prev) {
    prev->next = cur->next;
  } else {
    *head = cur->next;
  }
  // Removing the last node moves the tail back to its predecessor. For a one-node list that is
  // null, which is how the queue functions know to start again at the head.
  if (*tail == cur) *tail = prev;
  cur->next = nullptr;
  return cur;
}

// The head, tail and counters are left as they were, so the caller resets them while it still
// holds the list's mutex.
void free_list(gnat_message_all *m) {
  while (m) {
    gnat_message_all *next = m->next;
    gnat_message_free_all(m);
    m = next;
  }
}

// Meant for QoS 1 and 2 only: a QoS 0 message gets no acknowledgement, yet it would come out as
// waiting for a PUBREC.
int publish_state_for(int qos) { return qos == 1 ? gnat_ms_wait_puback : gnat_ms_wait_pubrec; }

// A limit of 0 means no limit. With a limit of 2, a count of 1 leaves room and a count of 2 does
// not. Callers hold out_message_mutex, because the answer is used to raise inflight_messages right
// after.
bool window_has_room(const gnatwire *gw) {
  return gw->max_inflight_messages == 0 || gw->inflight_messages < gw->max_inflight_messages;
}

bool qos_valid(int qos) { return qos >= 0 && qos <= 2; }

// One SUBSCRIBE or UNSUBSCRIBE for a list of topics under one message id
// (`single`: the one-topic calls, which log the topic).
int send_topic_list(gnatwire *gw, int *mid, const gnatwire_topic *topics, bool subscribe, bool single) {
  if (!gw) return GNAT_ERR_INVAL;
  if (gw->sock.load() < 0) return GNAT_ERR_NO_CONN;
  if (!topics) return GNAT_ERR_INVAL;
  // Every node is checked before anything is queued: a broker drops the
  // connection for a bad filter, and the list is sent again after every
  // reconnect.
  uint64_t packetlen = 2;
  for (const gnatwire_topic *t = topics; t; t = t->next) {
    if (!t->topic || gnatwire_sub_topic_check(t->topic)) return GNAT_ERR_INVAL;
    if (subscribe && !qos_valid(t->qos)) return GNAT_ERR_INVAL;
    // Each topic takes a 2-byte length and its text, and SUBSCRIBE adds one QoS byte. With the 2
    // bytes of the message id, a subscription to "a/b" gives 2 + 3 + 3 = 8. The sum must match the
    // writes below, since the write helpers do no bounds checks.
    packetlen += strlen(t->topic) + (subscribe ? 3 : 2);
    if (packetlen > kMaxPayload) return GNAT_ERR_PAYLOAD_SIZE;
  }
  gnat_packet *packet = new (std::nothrow) gnat_packet;
  if (!packet) return GNAT_ERR_NOMEM;
  // MQTT fixes the low four bits of both commands at 0010.
  packet->command = (subscribe ? SUBSCRIBE : UNSUBSCRIBE) | 0x02;
  packet->remaining_length = static_cast<uint32_t>(packetlen);
  int rc = gnat_packet_alloc(packet);
  if (rc) {
    // A plain delete is enough, as gnat_packet_alloc fails before the packet owns a payload.
    delete packet;
    return rc;
  }
  uint16_t local_mid = gnat_mid_generate(gw);
  // The id is handed out before the packet is queued, because with a network thread the
  // acknowledgement callback may run before this call returns.
  if (mid) *mid = local_mid;
  gnat_write_uint16(packet, local_mid);
  for (const gnatwire_topic *t = topics; t; t = t->next) {
    gnat_write_string(packet, t->topic, static_cast<uint16_t>(strlen(t->topic)));
    if (subscribe) gnat_write_byte(packet, static_cast<uint8_t>(t->qos));
  }
  if (single && subscribe) {
    gnat_log(gw, GNAT_LOG_SUBSCRIBE | GNAT_LOG_DEBUG, "Client %s sending SUBSCRIBE (Mid: %d, Topic: %s, QoS: %d)",
             gw->id, local_mid, topics->topic, topics->qos);
  } else if (single) {
    gnat_log(gw, GNAT_LOG_UNSUBSCRIBE | GNAT_LOG_DEBUG, "Client %s sending UNSUBSCRIBE (Mid: %d, Topic: %s)", gw->id,
             local_mid, topics->topic);
  } else if (subscribe) {
    gnat_log(gw, GNAT_LOG_SUBSCRIBE | GNAT_LOG_DEBUG, "Client %s sending SUBSCRIBE (Mid: %d)", gw->id, local_mid);
  }
  return gnat_packet_queue(gw, packet);
}

}  // namespace

// Topic and payload come from malloc and the node from new, hence the mix of free and delete.
// Publishing and receiving also pass half-built messages here after a failure, which works because
// free accepts null.
void gnat_message_free_all(gnat_message_all *m) {
  if (!m) return;
  free(m->msg.topic);
  free(m->msg.payload);
  delete m;
}

// The two mutexes are taken one after the other and not nested, so no lock order arises between
// the lists.
void gnat_message_cleanup_all(gnatwire *gw) {
  {
    std::lock_guard<std::mutex> lock(gw->in_message_mutex);
    free_list(gw->in_messages);
    gw->in_messages = gw->in_messages_last = nullptr;
    gw->in_queue_len = 0;
  }
  std::lock_guard<std::mutex> lock(gw->out_message_mutex);
  free_list(gw->out_messages);
  gw->out_messages = gw->out_messages_last = nullptr;
  gw->out_queue_len = 0;
  gw->inflight_messages = 0;
}

// The caller must already hold out_message_mutex, unlike with gnat_message_queue_in, which locks
// for itself. gnatwire_publish relies on this to append a message and choose its state under one
// lock.
int gnat_message_queue_out(gnatwire *gw, gnat_message_all *message) {
  message->next = nullptr;
  if (gw->out_messages_last) {
    gw->out_messages_last->next = message;
  } else {
    gw->out_messages = message;
  }
  gw->out_messages_last = message;
  gw->out_queue_len++;
  return GNAT_ERR_SUCCESS;
}

void gnat_message_queue_in(gnatwire *gw, gnat_message_all *message) {
  std::lock_guard<std::mutex> lock(gw->in_message_mutex);
  message->next = nullptr;
  if (gw->in_messages_last) {
    gw->in_messages_last->next = message;
  } else {
    gw->in_messages = message;
  }
  gw->in_messages_last = message;
  gw->in_queue_len++;
}

bool gnat_message_find_in(gnatwire *gw, uint16_t mid) {
  std::lock_guard<std::mutex> lock(gw->in_message_mutex);
  for (gnat_message_all *m = gw->in_messages; m; m = m->next) {
    if (m->msg.mid == mid) return true;
  }
  return false;
}

// Takes an acknowledged message out and uses the freed place for waiting ones. With a limit of 2
// and messages A and B in flight, C waits as gnat_ms_invalid; removing A lowers the count to 1,
// then C raises it to 2 and is sent. The removed message belongs to the caller as soon as it was
// found, even when sending a waiting one fails and an error comes back.
int gnat_message_remove_out(gnatwire *gw, uint16_t mid, gnat_message_all **message) {
  std::lock_guard<std::mutex> lock(gw->out_message_mutex);
  gnat_message_all *cur = unlink_by_mid(&gw->out_messages, &gw->out_messages_last, mid);
  if (!cur) return GNAT_ERR_NOT_FOUND;
  gw->out_queue_len--;
  if (cur->msg.qos > 0) gw->inflight_messages--;
  *message = cur;

  // Messages waiting behind a full window go out as room opens.
  for (gnat_message_all *m = gw->out_messages; m && window_has_room(gw); m = m->next) {
    if (m->msg.qos > 0 && m->state == gnat_ms_invalid) {
      gw->inflight_messages++;
      m->state = publish_state_for(m->msg.qos);
      int rc = gnat_send_publish(gw, static_cast<uint16_t>(m->msg.mid), m->msg.topic,
                                 static_cast<uint32_t>(m->msg.payloadlen), m->msg.payload, m->msg.qos,
                                 m->msg.retain, m->dup);
      if (rc) return rc;
    }
  }
  return GNAT_ERR_SUCCESS;
}

// Ownership passes to the caller, who delivers the message and frees it.
int gnat_message_remove_in(gnatwire *gw, uint16_t mid, gnat_message_all **message) {
  std::lock_guard<std::mutex> lock(gw->in_message_mutex);
  gnat_message_all *cur = unlink_by_mid(&gw->in_messages, &gw->in_messages_last, mid);
  if (!cur) return GNAT_ERR_NOT_FOUND;
  gw->in_queue_len--;
  *message = cur;
  return GNAT_ERR_SUCCESS;
}

// The new timestamp restarts the retry period for the new state. After a PUBREC this makes
// gnat_message_retry_check repeat the PUBREL instead of the PUBLISH.
int gnat_message_out_update(gnatwire *gw, uint16_t mid, int state) {
  std::lock_guard<std::mutex> lock(gw->out_message_mutex);
  for (gnat_message_all *m = gw->out_messages; m; m = m->next) {
    if (m->msg.mid == mid) {
      m->state = state;
      m->timestamp = gnat_time();
      return GNAT_ERR_SUCCESS;
    }
  }
  return GNAT_ERR_NOT_FOUND;
}

// Prepares both lists for a new connection. Received QoS 2 messages stay, so that a repeated
// PUBLISH is still recognised and a PUBREL can still deliver them; other received ones are
// dropped, since the sender repeats what was not acknowledged.
void gnat_message_reconnect_reset(gnatwire *gw) {
  {
    std::lock_guard<std::mutex> lock(gw->in_message_mutex);
    gw->in_queue_len = 0;
    gnat_message_all *prev = nullptr;
    gnat_message_all *m = gw->in_messages;
    while (m) {
      gnat_message_all *next = m->next;
      if (m->msg.qos != 2) {
        if (prev) {
          prev->next = next;
        } else {
          gw->in_messages = next;
        }
        gnat_message_free_all(m);
      } else {
        // A zero timestamp makes the entry overdue, so the next retry check answers it without
        // waiting for a full period.
        m->timestamp = 0;
        gw->in_queue_len++;
        prev = m;
      }
      m = next;
    }
    // prev is the last node kept, or null when none was.
    gw->in_messages_last = prev;
  }
  std::lock_guard<std::mutex> lock(gw->out_message_mutex);
  // The window is counted afresh from the head of the list. With a limit of 2 and three QoS 1
  // messages, the first two become gnat_ms_wait_puback and the third is parked as gnat_ms_invalid
  // until gnat_message_remove_out makes room.
  gw->inflight_messages = 0;
  for (gnat_message_all *m = gw->out_messages; m; m = m->next) {
    m->timestamp = 0;
    if (m->msg.qos == 0) continue;
    if (!window_has_room(gw)) {
      m->state = gnat_ms_invalid;
      continue;
    }
    gw->inflight_messages++;
    // A QoS 2 message that had waited behind the window was never sent: it
    // now counts in flight, so it goes out as a PUBLISH.
    if (m->msg.qos == 1 || m->state == gnat_ms_invalid) m->state = publish_state_for(m->msg.qos);
  }
}

void gnat_message_retry_check(gnatwire *gw) {
  int64_t now = gnat_time();
  {
    std::lock_guard<std::mutex> lock(gw->out_message_mutex);
    for (gnat_message_all *m = gw->out_messages; m; m = m->next) {
      // The comparison is strict: with a timestamp of 100 and a retry of 20, nothing happens at
      // 120 and the packet is repeated at 121. gnat_message_next_retry adds 1 for this reason, and
      // the two must stay in step, or the loop would wake with nothing due.
      if (m->timestamp + gw->message_retry >= now) continue;
      switch (m->state) {
        case gnat_ms_wait_puback:
        case gnat_ms_wait_pubrec:
          m->timestamp = now;
          m->dup = true;
          gnat_send_publish(gw, static_cast<uint16_t>(m->msg.mid), m->msg.topic,
                            static_cast<uint32_t>(m->msg.payloadlen), m->msg.payload, m->msg.qos, m->msg.retain,
                            true);
          break;
        // The PUBREC has already confirmed the PUBLISH, so only the PUBREL is repeated.
        case gnat_ms_wait_pubcomp:
          m->timestamp = now;
          m->dup = true;
          gnat_send_pubrel(gw, static_cast<uint16_t>(m->msg.mid));
          break;
        // Messages parked behind the window are skipped here; they start when
        // gnat_message_remove_out or a reconnect gives them a place.
        default:
          break;
      }
    }
  }
  std::lock_guard<std::mutex> lock(gw->in_message_mutex);
  for (gnat_message_all *m = gw->in_messages; m; m = m->next) {
    if (m->timestamp + gw->message_retry >= now) continue;
    if (m->state == gnat_ms_wait_pubrel) {
      m->timestamp = now;
      m->dup = true;
      gnat_send_pubrec(gw, static_cast<uint16_t>(m->msg.mid));
    }
  }
}

// Returns a point in time on the gnat_time clock, not a delay, and INT64_MAX when nothing is
// waiting for an answer.
int64_t gnat_message_next_retry(gnatwire *gw) {
  int64_t due = INT64_MAX;
  {
    // Messages in flight lead the list (the window takes them from its
    // head), so the walk ends once all of them were seen.
    std::lock_guard<std::mutex> lock(gw->out_message_mutex);
    int seen = 0;
    for (gnat_message_all *m = gw->out_messages; m && seen < gw->inflight_messages; m = m->next) {
      if (m->state == gnat_ms_wait_puback || m->state == gnat_ms_wait_pubrec || m->state == gnat_ms_wait_pubcomp) {
        due = std::min<int64_t>(due, m->timestamp + gw->message_retry + 1);
        seen++;
      }
    }
  }
  std::lock_guard<std::mutex> lock(gw->in_message_mutex);
  for (gnat_message_all *m = gw->in_messages; m; m = m->next) {
    if (m->state == gnat_ms_wait_pubrel) due = std::min<int64_t>(due, m->timestamp + gw->message_retry + 1);
  }
  return due;
}

extern "C" {

int gnatwire_publish(struct gnatwire *gw, int *mid, const char *topic, int payloadlen, const void *payload, int qos,
                     bool retain) {
  if (!gw || !topic || !topic[0] || !qos_valid(qos)) return GNAT_ERR_INVAL;
  // The sign is tested before the cast, since -1 would turn into 4294967295.
  if (payloadlen < 0 || static_cast<uint32_t>(payloadlen) > kMaxPayload) return GNAT_ERR_PAYLOAD_SIZE;
  if (payloadlen > 0 && !payload) return GNAT_ERR_INVAL;
  if (gnatwire_pub_topic_check(topic)) return GNAT_ERR_INVAL;

  // QoS 0 messages get an id as well. It is not sent, but gnat_packet_write passes it to
  // on_publish once the packet is out.
  uint16_t local_mid = gnat_mid_generate(gw);
  if (mid) *mid = local_mid;

  if (qos == 0) {
    return gnat_send_publish(gw, local_mid, topic, static_cast<uint32_t>(payloadlen), payload, 0, retain, false);
  }
  // From here on the message is a private copy, because it may be sent again long after the
  // caller's buffers are gone.
  gnat_message_all *message = new (std::nothrow) gnat_message_all;
  if (!message) return GNAT_ERR_NOMEM;
  message->timestamp = gnat_time();
  message->msg.mid = local_mid;
  message->msg.topic = gnat_strdup(topic);
  if (!message->msg.topic) {
    gnat_message_free_all(message);
    return GNAT_ERR_NOMEM;
  }
  if (payloadlen > 0) {
    message->msg.payload = malloc(static_cast<size_t>(payloadlen));
    if (!message->msg.payload) {
      gnat_message_free_all(message);
      return GNAT_ERR_NOMEM;
    }
    memcpy(message->msg.payload, payload, static_cast<size_t>(payloadlen));
  }
  message->msg.payloadlen = payloadlen;
  message->msg.qos = qos;
  message->msg.retain = retain;
  message->dup = false;

  bool send;
  {
    // Appending and choosing the state share one lock, so that an acknowledgement handled on
    // another thread can't meet the message before its state is set.
    std::lock_guard<std::mutex> lock(gw->out_message_mutex);
    gnat_message_queue_out(gw, message);
    send = window_has_room(gw);
    if (send) {
      gw->inflight_messages++;
      message->state = publish_state_for(qos);
    } else {
      message->state = gnat_ms_invalid;
    }
  }
  // Success here means stored, not sent: the message goes out when the window opens.
  if (!send) return GNAT_ERR_SUCCESS;
  // The caller's own pointers are used because the lock is released and another thread may free
  // the stored copy through gnat_message_cleanup_all. When this send fails, for instance without a
  // connection, the message stays in the list for a later retry.
  return gnat_send_publish(gw, local_mid, topic, static_cast<uint32_t>(payloadlen), payload, qos, retain, false);
}

// The one-node list may live on the stack, as send_topic_list copies the text into the packet
// before it returns.
int gnatwire_subscribe(struct gnatwire *gw, int *mid, const char *sub, int qos) {
  gnatwire_topic one{sub, qos, nullptr};
  return send_topic_list(gw, mid, &one, true, true);
}

int gnatwire_unsubscribe(struct gnatwire *gw, int *mid, const char *sub) {
  gnatwire_topic one{sub, 0, nullptr};
  return send_topic_list(gw, mid, &one, false, true);
}

int gnatwire_subscribe_ex(struct gnatwire *gw, int *mid, const struct gnatwire_topic *topics) {
  return send_topic_list(gw, mid, topics, true, false);
}

int gnatwire_unsubscribe_ex(struct gnatwire *gw, int *mid, const struct gnatwire_topic *topics) {
  return send_topic_list(gw, mid, topics, false, false);
}

// The will travels in the CONNECT packet, so a change takes effect with the next connect.
int gnatwire_will_set(struct gnatwire *gw, const char *topic, int payloadlen, const void *payload, int qos,
                      bool retain) {
  if (!gw || !topic) return GNAT_ERR_INVAL;
  if (payloadlen < 0 || static_cast<uint32_t>(payloadlen) > kMaxPayload) return GNAT_ERR_PAYLOAD_SIZE;
  if (payloadlen > 0 && !payload) return GNAT_ERR_INVAL;
  if (gnatwire_pub_topic_check(topic)) return GNAT_ERR_INVAL;
  // The QoS lands in two bits of the CONNECT flags.
  if (!qos_valid(qos)) return GNAT_ERR_INVAL;
  // The old will is released once all arguments have passed, so a refused call keeps it. Running
  // out of memory after this point leaves the client without a will.
  gnatwire_will_clear(gw);
  gnatwire_message *will = static_cast<gnatwire_message *>(calloc(1, sizeof(gnatwire_message)));
  if (!will) return GNAT_ERR_NOMEM;
  will->topic = gnat_strdup(topic);
  if (!will->topic) {
    free(will);
    return GNAT_ERR_NOMEM;
  }
  if (payloadlen > 0) {
    will->payload = malloc(static_cast<size_t>(payloadlen));
    if (!will->payload) {
      free(will->topic);
      free(will);
      return GNAT_ERR_NOMEM;
    }
    memcpy(will->payload, payload, static_cast<size_t>(payloadlen));
  }
  will->payloadlen = payloadlen;
  will->qos = qos;
  will->retain = retain;
  gw->will = will;
  return GNAT_ERR_SUCCESS;
}

int gnatwire_will_clear(struct gnatwire *gw) {
  if (!gw) return GNAT_ERR_INVAL;
  if (gw->will) {
    free(gw->will->topic);
    free(gw->will->payload);
    free(gw->will);
    gw->will = nullptr;
  }
  return GNAT_ERR_SUCCESS;
}

// Raising the limit sends nothing by itself; waiting messages start with the next acknowledgement
// or reconnect.
int gnatwire_max_inflight_messages_set(struct gnatwire *gw, unsigned int max_inflight_messages) {
  if (!gw) return GNAT_ERR_INVAL;
  gw->max_inflight_messages = static_cast<int>(max_inflight_messages);
  return GNAT_ERR_SUCCESS;
}

void gnatwire_message_retry_set(struct gnatwire *gw, unsigned int message_retry) {
  if (gw) gw->message_retry = message_retry;
}

// Makes a deep copy. Whatever dst pointed to before is overwritten and not freed, so pass an empty
// or released struct.
int gnatwire_message_copy(struct gnatwire_message *dst, const struct gnatwire_message *src) {
  if (!dst || !src) return GNAT_ERR_INVAL;
  dst->mid = src->mid;
  dst->topic = nullptr;
  if (src->topic) {
    dst->topic = gnat_strdup(src->topic);
    if (!dst->topic) return GNAT_ERR_NOMEM;
  }
  dst->qos = src->qos;
  dst->retain = src->retain;
  // A length without a payload pointer is copied as an empty payload of length 0.
  if (src->payloadlen > 0 && src->payload) {
    dst->payload = malloc(static_cast<size_t>(src->payloadlen));
    if (!dst->payload) {
      free(dst->topic);
      dst->topic = nullptr;
      return GNAT_ERR_NOMEM;
    }
    memcpy(dst->payload, src->payload, static_cast<size_t>(src->payloadlen));
    dst->payloadlen = src->payloadlen;
  } else {
    dst->payload = nullptr;
    dst->payloadlen = 0;
  }
  return GNAT_ERR_SUCCESS;
}

// Frees the struct too, so it must come from malloc and not from the stack. The caller's pointer
// is set to null, which makes a second call do nothing.
void gnatwire_message_free(struct gnatwire_message **message) {
  if (!message || !*message) return;
  free((*message)->topic);
  free((*message)->payload);
  free(*message);
  *message = nullptr;
}

}  // extern "C"
