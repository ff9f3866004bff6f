// Packets: building, queueing, writing, reading and handling what arrives.
#include <cstdlib>
#include <cstring>

#include "gnatwire_internal.h"
#include "plat/socket.h"

namespace {

// A reset by the peer is an ordinary loss of connection and is not logged. Callers fetch the error
// code right after the failed call and pass it in, before logging can change it.
int socket_error_result(gnatwire *gw, int e, const char *function, int line) {
  if (e == plat::sock::kConnectionReset) return GNAT_ERR_CONN_LOST;
  gnat_log(gw, GNAT_LOG_ERR, "GNAT_ERR_ERRNO is Error[%d],LINE[%d],FUNCTION[%s]", e, line, function);
  return GNAT_ERR_ERRNO;
}

// These codes mean that the socket isn't ready, not that it failed. The packet keeps its progress
// and the next call goes on from there.
bool would_block(int e) { return e == plat::sock::kTryAgain || e == plat::sock::kWouldBlock; }

// For packets without a body: two bytes on the wire, the command and a remaining length of 0.
int send_simple_command(gnatwire *gw, uint8_t command) {
  gnat_packet *packet = new (std::nothrow) gnat_packet;
  if (!packet) return GNAT_ERR_NOMEM;
  packet->command = command;
  packet->remaining_length = 0;
  int rc = gnat_packet_alloc(packet);
  if (rc) {
    delete packet;
    return rc;
  }
  return gnat_packet_queue(gw, packet);
}

// Four bytes on the wire: the command, the length 2 and the id, high byte first. An id of 300 is
// written as 0x01 0x2C.
int send_command_with_mid(gnatwire *gw, uint8_t command, uint16_t mid) {
  gnat_packet *packet = new (std::nothrow) gnat_packet;
  if (!packet) return GNAT_ERR_NOMEM;
  packet->command = command;
  packet->remaining_length = 2;
  int rc = gnat_packet_alloc(packet);
  if (rc) {
    delete packet;
    return rc;
  }
  gnat_write_uint16(packet, mid);
  return gnat_packet_queue(gw, packet);
}

// ---- handlers of received packets ----

int handle_pingreq(gnatwire *gw) {
  gnat_log(gw, GNAT_LOG_DEBUG, "Client %s received PINGREQ", gw->id);
  return gnat_send_pingresp(gw);
}

int handle_pingresp(gnatwire *gw) {
  // Zero marks that no ping is waiting for its answer.
  gw->ping_t = 0;
  gnat_log(gw, GNAT_LOG_DEBUG, "Client %s received PINGRESP", gw->id);
  return GNAT_ERR_SUCCESS;
}

// PUBACK ends a QoS 1 message and PUBCOMP a QoS 2 one, so both share this path. An id that isn't
// in the list, such as a repeated acknowledgement, is ignored without an error.
int handle_pubackcomp(gnatwire *gw, const char *type) {
  uint16_t mid;
  int rc = gnat_read_uint16(&gw->in_packet, &mid);
  if (rc) return rc;
  gnat_log(gw, GNAT_LOG_DEBUG, "Client %s received %s (Mid: %d)", gw->id, type, mid);
  gnat_message_all *message = nullptr;
  rc = gnat_message_remove_out(gw, mid, &message);
  // gnat_message_remove_out can hand over the message and still return an error, so whether to
  // free depends on the pointer and not on rc.
  if (message) {
    if (rc == GNAT_ERR_SUCCESS) {
      std::lock_guard<std::mutex> lock(gw->callback_mutex);
      if (gw->on_publish) {
        // While in_callback is set, gnat_packet_queue queues without writing. A callback can
        // therefore publish without entering gnat_packet_write a second time.
        gw->in_callback = true;
        gw->on_publish(gw, gw->userdata.load(), mid);
        gw->in_callback = false;
      }
    }
    gnat_message_free_all(message);
  }
  return GNAT_ERR_SUCCESS;
}

int handle_pubrec(gnatwire *gw) {
  uint16_t mid;
  int rc = gnat_read_uint16(&gw->in_packet, &mid);
  if (rc) return rc;
  gnat_log(gw, GNAT_LOG_DEBUG, "Client %s received PUBREC (Mid: %d)", gw->id, mid);
  // The state moves on before the PUBREL is queued, so that the PUBCOMP or a retry finds the
  // message already waiting for it. An unknown id ends here with GNAT_ERR_NOT_FOUND and no PUBREL
  // is sent.
  rc = gnat_message_out_update(gw, mid, gnat_ms_wait_pubcomp);
  if (rc) return rc;
  return gnat_send_pubrel(gw, mid);
}

// The message still belongs to the caller, who frees it right after. A callback that wants to keep
// it must take a copy, for example with gnatwire_message_copy.
void deliver(gnatwire *gw, const gnatwire_message *msg) {
  std::lock_guard<std::mutex> lock(gw->callback_mutex);
  if (gw->on_message) {
    gw->in_callback = true;
    gw->on_message(gw, gw->userdata.load(), msg);
    gw->in_callback = false;
  }
}

int handle_pubrel(gnatwire *gw) {
  // MQTT 3.1.1 fixes the low bits of PUBREL at 0010. The older protocol also allows a duplicate
  // flag there, so it isn't checked.
  if (gw->protocol == gnat_p_mqtt311 && (gw->in_packet.command & 0x0F) != 0x02) return GNAT_ERR_PROTOCOL;
  uint16_t mid;
  int rc = gnat_read_uint16(&gw->in_packet, &mid);
  if (rc) return rc;
  gnat_log(gw, GNAT_LOG_DEBUG, "Client %s received PUBREL (Mid: %d)", gw->id, mid);
  gnat_message_all *message = nullptr;
  // A QoS 2 message is delivered here and not when its PUBLISH arrives. A repeated PUBREL finds
  // nothing to remove and delivers nothing, but still gets its PUBCOMP so that the sender can
  // finish.
  if (gnat_message_remove_in(gw, mid, &message) == GNAT_ERR_SUCCESS) {
    deliver(gw, &message->msg);
    gnat_message_free_all(message);
  }
  return gnat_send_pubcomp(gw, mid);
}

int handle_publish(gnatwire *gw) {
  gnat_packet *in = &gw->in_packet;
  uint8_t header = in->command;
  // The low bits of the header hold duplicate, QoS and retain. For 0x3B that is a duplicate, (0x3B
  // & 0x06) >> 1 = 1 for the QoS, and retain set. A QoS of 3 is not defined.
  int qos = (header & 0x06) >> 1;
  if (qos == 3) return GNAT_ERR_PROTOCOL;

  gnat_message_all *message = new (std::nothrow) gnat_message_all;
  if (!message) return GNAT_ERR_NOMEM;
  message->dup = (header & 0x08) != 0;
  message->msg.qos = qos;
  message->msg.retain = (header & 0x01) != 0;

  int rc = gnat_read_string(in, &message->msg.topic);
  if (!rc && !message->msg.topic[0]) rc = GNAT_ERR_PROTOCOL;
  // A QoS 0 packet carries no id, so reading one would eat the first two bytes of the payload.
  if (!rc && qos > 0) {
    uint16_t mid = 0;
    rc = gnat_read_uint16(in, &mid);
    message->msg.mid = mid;
  }
  if (!rc) {
    // The payload has no length of its own: it is what remains after topic and id. With a
    // remaining length of 12, the topic "a/b" and an id, pos is 5 + 2 = 7 and 5 bytes are left.
    // The subtraction can't wrap, as the read helpers keep pos within the remaining length.
    uint32_t payloadlen = in->remaining_length - in->pos;
    message->msg.payloadlen = static_cast<int>(payloadlen);
    if (payloadlen > 0) {
      // The extra byte holds a terminating zero, so that a callback can treat a text payload as a
      // C string. It isn't counted in payloadlen.
      message->msg.payload = malloc(payloadlen + 1);
      if (!message->msg.payload) {
        rc = GNAT_ERR_NOMEM;
      } else {
        rc = gnat_read_bytes(in, message->msg.payload, payloadlen);
        static_cast<uint8_t *>(message->msg.payload)[payloadlen] = 0;
      }
    }
  }
  if (rc) {
    gnat_message_free_all(message);
    return rc;
  }
  gnat_log(gw, GNAT_LOG_DEBUG, "Client %s received PUBLISH (d%d, q%d, r%d, m%d, '%s', ... (%ld bytes))", gw->id,
           message->dup ? 1 : 0, message->msg.qos, message->msg.retain ? 1 : 0, message->msg.mid,
           message->msg.topic, static_cast<long>(message->msg.payloadlen));
  message->timestamp = gnat_time();

  switch (qos) {
    case 0:
      deliver(gw, &message->msg);
      gnat_message_free_all(message);
      return GNAT_ERR_SUCCESS;
    case 1:
      gnat_log(gw, GNAT_LOG_DEBUG, "Client %s sending PUBACK (Mid: %d)", gw->id, message->msg.mid);
      // The PUBACK is queued before the callback runs, so a slow callback doesn't hold back its
      // queueing. The message is delivered even if queueing fails, and that error is returned
      // afterwards.
      rc = gnat_send_puback(gw, static_cast<uint16_t>(message->msg.mid));
      deliver(gw, &message->msg);
      gnat_message_free_all(message);
      return rc;
    default: {
      gnat_log(gw, GNAT_LOG_DEBUG, "Client %s sending PUBREC (Mid: %d)", gw->id, message->msg.mid);
      rc = gnat_send_pubrec(gw, static_cast<uint16_t>(message->msg.mid));
      // A repeated PUBLISH of an id still awaiting its PUBREL is answered
      // again but stored once, so that it is delivered once.
      if (gnat_message_find_in(gw, static_cast<uint16_t>(message->msg.mid))) {
        gnat_message_free_all(message);
      } else {
        // The list now owns the message and keeps it until handle_pubrel takes it out.
        message->state = gnat_ms_wait_pubrel;
        gnat_message_queue_in(gw, message);
      }
      return rc;
    }
  }
}

int handle_suback(gnatwire *gw) {
  gnat_log(gw, GNAT_LOG_SUBSCRIBE | GNAT_LOG_DEBUG, "Client %s received SUBACK", gw->id);
  gnat_packet *in = &gw->in_packet;
  uint16_t mid;
  int rc = gnat_read_uint16(in, &mid);
  if (rc) return rc;
  // After the id, the packet holds one result byte per topic: a remaining length of 4 with pos at
  // 2 gives two results.
  int qos_count = static_cast<int>(in->remaining_length - in->pos);
  // At least one element is requested, because malloc(0) may return null, which would look like a
  // lack of memory.
  int *granted = static_cast<int *>(malloc(sizeof(int) * (qos_count > 0 ? qos_count : 1)));
  if (!granted) return GNAT_ERR_NOMEM;
  for (int i = 0; i < qos_count; i++) {
    uint8_t q = 0;
    gnat_read_byte(in, &q);
    granted[i] = q;
  }
  {
    std::lock_guard<std::mutex> lock(gw->callback_mutex);
    if (gw->on_subscribe) {
      gw->in_callback = true;
      gw->on_subscribe(gw, gw->userdata.load(), mid, qos_count, granted);
      gw->in_callback = false;
    }
  }
  // The array lives just for the callback, which must copy the values it wants to keep.
  free(granted);
  return GNAT_ERR_SUCCESS;
}

int handle_unsuback(gnatwire *gw) {
  gnat_log(gw, GNAT_LOG_UNSUBSCRIBE | GNAT_LOG_DEBUG, "Client %s received UNSUBACK", gw->id);
  uint16_t mid;
  int rc = gnat_read_uint16(&gw->in_packet, &mid);
  if (rc) return rc;
  std::lock_guard<std::mutex> lock(gw->callback_mutex);
  if (gw->on_unsubscribe) {
    gw->in_callback = true;
    gw->on_unsubscribe(gw, gw->userdata.load(), mid);
    gw->in_callback = false;
  }
  return GNAT_ERR_SUCCESS;
}

int handle_packet(gnatwire *gw) {
  // The upper four bits name the packet type. The lower ones are flags, which the handlers read
  // from the command themselves when they need them.
  switch (gw->in_packet.command & 0xF0) {
    case PINGREQ: return handle_pingreq(gw);
    case PINGRESP: return handle_pingresp(gw);
    case PUBACK: return handle_pubackcomp(gw, "PUBACK");
    case PUBCOMP: return handle_pubackcomp(gw, "PUBCOMP");
    case PUBLISH: return handle_publish(gw);
    case PUBREC: return handle_pubrec(gw);
    case PUBREL: return handle_pubrel(gw);
    case CONNACK: return gnat_handle_connack(gw);
    case SUBACK: return handle_suback(gw);
    case UNSUBACK: return handle_unsuback(gw);
    default:
      gnat_log(gw, GNAT_LOG_ERR, "Error: Unrecognised command %d\n", gw->in_packet.command & 0xF0);
      return GNAT_ERR_PROTOCOL;
  }
}

void set_last_msg_out(gnatwire *gw) {
  int64_t now = gnat_time();
  std::lock_guard<std::mutex> lock(gw->msgtime_mutex);
  gw->last_msg_out = now;
}

// The next queued packet becomes current (caller holds the current-packet
// lock).
void advance_queue(gnatwire *gw) {
  std::lock_guard<std::mutex> lock(gw->out_packet_mutex);
  // An empty queue makes the current packet null, and that ends the loop in gnat_packet_write.
  gw->current_out_packet = gw->out_packet;
  if (gw->out_packet) {
    gw->out_packet = gw->out_packet->next;
    // The tail must be cleared with the last packet. Otherwise gnat_packet_queue would link the
    // next one behind a packet that is no longer in the queue and may be freed.
    if (!gw->out_packet) gw->out_packet_last = nullptr;
  }
}

}  // namespace

// Tells gnat_packet_queue whether it runs on a client's own network thread, which needs no
// wake-up. Being thread-local, it is null in a thread that hasn't set it.
thread_local gnatwire *gnat_network_thread_client = nullptr;

// Releases the payload and resets the fields but not the packet itself. That suits in_packet,
// which is part of the client and used again; heap packets are deleted by the caller.
void gnat_packet_cleanup(gnat_packet *packet) {
  if (!packet) return;
  free(packet->payload);
  *packet = gnat_packet{};
}

// Encodes the remaining length in groups of 7 bits, lowest first, with the top bit marking that
// more follow. For 321 the bytes are 65 | 0x80 = 0xC1 and 0x02, so packet_length is 321 + 1 + 2 =
// 324. command and remaining_length must be set before the call.
int gnat_packet_alloc(gnat_packet *packet) {
  uint8_t rl_bytes[5];
  int count = 0;
  uint32_t rl = packet->remaining_length;
  do {
    uint8_t byte = rl % 128;
    rl /= 128;
    if (rl > 0) byte |= 0x80;
    rl_bytes[count++] = byte;
  } while (rl > 0 && count < 5);
  // MQTT allows four length bytes, which reach 268435455. One more would need a fifth.
  if (count == 5) return GNAT_ERR_PAYLOAD_SIZE;
  packet->packet_length = packet->remaining_length + 1 + static_cast<uint32_t>(count);
  packet->payload = static_cast<uint8_t *>(malloc(packet->packet_length));
  if (!packet->payload) return GNAT_ERR_NOMEM;
  packet->payload[0] = packet->command;
  memcpy(packet->payload + 1, rl_bytes, static_cast<size_t>(count));
  // The write helpers continue right behind the fixed header.
  packet->pos = 1 + static_cast<uint32_t>(count);
  return GNAT_ERR_SUCCESS;
}

// The read helpers compare pos with remaining_length, because the payload of a received packet
// starts after the fixed header. In packets built for sending, the payload includes that header.
int gnat_read_byte(gnat_packet *packet, uint8_t *byte) {
  if (packet->pos + 1 > packet->remaining_length) return GNAT_ERR_PROTOCOL;
  *byte = packet->payload[packet->pos++];
  return GNAT_ERR_SUCCESS;
}

int gnat_read_bytes(gnat_packet *packet, void *bytes, uint32_t count) {
  // The sum is made in 64 bits. In 32 bits a pos of 10 plus a count of 4294967290 would wrap to 4
  // and pass the check.
  if (static_cast<uint64_t>(packet->pos) + count > packet->remaining_length) return GNAT_ERR_PROTOCOL;
  memcpy(bytes, packet->payload + packet->pos, count);
  packet->pos += count;
  return GNAT_ERR_SUCCESS;
}

int gnat_read_uint16(gnat_packet *packet, uint16_t *word) {
  if (packet->pos + 2 > packet->remaining_length) return GNAT_ERR_PROTOCOL;
  *word = static_cast<uint16_t>((packet->payload[packet->pos] << 8) | packet->payload[packet->pos + 1]);
  packet->pos += 2;
  return GNAT_ERR_SUCCESS;
}

// On success the caller owns a zero-terminated copy and frees it with free. The length prefix is
// checked against the bytes left before memory is requested.
int gnat_read_string(gnat_packet *packet, char **str) {
  uint16_t len;
  int rc = gnat_read_uint16(packet, &len);
  if (rc) return rc;
  if (static_cast<uint64_t>(packet->pos) + len > packet->remaining_length) return GNAT_ERR_PROTOCOL;
  *str = static_cast<char *>(malloc(len + 1u));
  if (!*str) return GNAT_ERR_NOMEM;
  memcpy(*str, packet->payload + packet->pos, len);
  (*str)[len] = 0;
  packet->pos += len;
  return GNAT_ERR_SUCCESS;
}

// The write helpers don't check for room: the remaining_length given to gnat_packet_alloc must
// cover every later write. Whoever adds a field to a packet has to add its size there too.
void gnat_write_byte(gnat_packet *packet, uint8_t byte) { packet->payload[packet->pos++] = byte; }

void gnat_write_bytes(gnat_packet *packet, const void *bytes, uint32_t count) {
  // An empty payload may come with a null pointer, which memcpy must not be given even for zero
  // bytes.
  if (count) memcpy(packet->payload + packet->pos, bytes, count);
  packet->pos += count;
}

void gnat_write_uint16(gnat_packet *packet, uint16_t word) {
  gnat_write_byte(packet, static_cast<uint8_t>(word >> 8));
  gnat_write_byte(packet, static_cast<uint8_t>(word & 0xFF));
}

void gnat_write_string(gnat_packet *packet, const char *str, uint16_t length) {
  gnat_write_uint16(packet, length);
  gnat_write_bytes(packet, str, length);
}

// Takes ownership of the packet, also when an error is returned. pos changes its meaning here,
// from the place to write the next field to the number of bytes already sent, so the packet must
// be complete.
int gnat_packet_queue(gnatwire *gw, gnat_packet *packet) {
  packet->pos = 0;
  packet->to_process = packet->packet_length;
  packet->next = nullptr;
  {
    std::lock_guard<std::mutex> lock(gw->out_packet_mutex);
    if (gw->out_packet_last) {
      gw->out_packet_last->next = packet;
    } else {
      gw->out_packet = packet;
    }
    gw->out_packet_last = packet;
  }
  gnat_log(gw, GNAT_LOG_DEBUG, "Client %s _gnatwire_packet_queue", gw->id);
  // Wakes the network thread's wait; the thread itself is awake and writes
  // the queue in its next pass.
  if (gnat_network_thread_client != gw) plat::sock::Wake(gw->sockpairW.load());
  // Without a network thread the packet is written at once, so the result may be that of the
  // write. Within a callback it is left queued: on_publish can run while gnat_packet_write holds
  // current_out_packet_mutex, and writing from there would wait for a lock that this very thread
  // holds.
  if (!gw->in_callback.load() && !gw->threaded.load()) return gnat_packet_write(gw);
  return GNAT_ERR_SUCCESS;
}

void gnat_out_packets_clear(gnatwire *gw) {
  std::lock_guard<std::mutex> current(gw->current_out_packet_mutex);
  // The locks are taken in the same order as in gnat_packet_write and advance_queue, first the
  // current packet and then the queue. The reverse order could deadlock with a writer.
  std::lock_guard<std::mutex> queue(gw->out_packet_mutex);
  if (gw->current_out_packet) {
    gnat_packet_cleanup(gw->current_out_packet);
    delete gw->current_out_packet;
    gw->current_out_packet = nullptr;
  }
  while (gw->out_packet) {
    gnat_packet *next = gw->out_packet->next;
    gnat_packet_cleanup(gw->out_packet);
    delete gw->out_packet;
    gw->out_packet = next;
  }
  gw->out_packet_last = nullptr;
}

// Sends queued packets until the queue is empty or the socket takes no more. The current-packet
// lock is held throughout, so that the bytes of two packets can't mix when several threads write.
int gnat_packet_write(gnatwire *gw) {
  if (!gw) return GNAT_ERR_INVAL;
  if (gw->sock.load() < 0) return GNAT_ERR_NO_CONN;

  std::lock_guard<std::mutex> current(gw->current_out_packet_mutex);
  // A current packet left over from an earlier call is finished first, from the position it had
  // reached.
  if (!gw->current_out_packet) advance_queue(gw);

  while (gw->current_out_packet) {
    gnat_packet *packet = gw->current_out_packet;
    gnat_log(gw, GNAT_LOG_DEBUG, "Client %s net send queue packet(%d) cmd:%d, process:%d", gw->id, __LINE__,
             packet->command, static_cast<int>(packet->to_process));
    while (packet->to_process > 0) {
      long n = gnat_net_write(gw, packet->payload + packet->pos, packet->to_process);
      if (n > 0) {
        // A send may take just part of the data. If 4 of 10 bytes go out, to_process falls to 6
        // and pos rises to 4, where the next send starts.
        packet->to_process -= static_cast<uint32_t>(n);
        packet->pos += static_cast<uint32_t>(n);
        gnat_log(gw, GNAT_LOG_DEBUG, "Client %s net send queue packet cmd:%d length:%d", gw->id, packet->command,
                 static_cast<int>(n));
      } else {
        int e = gnat_errno();
        // This still counts as success: the packet stays current and a later call sends the rest.
        if (would_block(e)) return GNAT_ERR_SUCCESS;
        return socket_error_result(gw, e, "_gnatwire_packet_write", __LINE__);
      }
    }

    uint8_t type = packet->command & 0xF0;
    // A QoS 0 message gets no acknowledgement, so it counts as published once its last byte was
    // handed over. For QoS 1 and 2, handle_pubackcomp makes this call.
    if (type == PUBLISH && (packet->command & 0x06) == 0) {
      std::lock_guard<std::mutex> lock(gw->callback_mutex);
      if (gw->on_publish) {
        gw->in_callback = true;
        gw->on_publish(gw, gw->userdata.load(), packet->mid);
        gw->in_callback = false;
      }
    } else if (type == DISCONNECT) {
      // DISCONNECT is the last packet of a connection. The socket is closed once it is fully sent,
      // and the function returns instead of writing later packets to a closed connection.
      gnat_socket_close(gw);
      advance_queue(gw);
      gnat_packet_cleanup(packet);
      delete packet;
      set_last_msg_out(gw);
      GNAT_DISCONNECTED(gw, GNAT_ERR_SUCCESS, true);
      return GNAT_ERR_SUCCESS;
    }

    // The queue moves on before the packet is freed, so current_out_packet doesn't point at
    // released memory.
    advance_queue(gw);
    gnat_packet_cleanup(packet);
    delete packet;
    set_last_msg_out(gw);
  }
  return GNAT_ERR_SUCCESS;
}

// Reads at most one packet and can stop at any byte. in_packet keeps the progress: a zero command
// means nothing read yet, a remaining_count of 0 or less means the length is incomplete, and
// to_process is what the body still lacks. When no more data is there it returns success, and the
// next call goes on from that point.
int gnat_packet_read(gnatwire *gw) {
  if (!gw) return GNAT_ERR_INVAL;
  if (gw->sock.load() < 0) return GNAT_ERR_NO_CONN;
  gnat_packet *in = &gw->in_packet;
  uint8_t byte;

  if (!in->command) {
    long n = gnat_net_read(gw, &byte, 1);
    if (n == 1) {
      // A zero command byte could not be told from "none read yet" when the
      // rest of the packet comes in a later read: the reserved command ends
      // the connection here, as it does when the packet arrives whole.
      if (byte == 0) {
        gnat_log(gw, GNAT_LOG_ERR, "Error: Unrecognised command %d\n", 0);
        return GNAT_ERR_PROTOCOL;
      }
      in->command = byte;
    } else {
      if (n == 0) return GNAT_ERR_CONN_LOST;
      int e = gnat_errno();
      if (would_block(e)) return GNAT_ERR_SUCCESS;
      return socket_error_result(gw, e, "_gnatwire_packet_read", __LINE__);
    }
  }
  if (in->remaining_count <= 0) {
    do {
      long n = gnat_net_read(gw, &byte, 1);
      if (n == 1) {
        in->remaining_count--;
        // Four bytes at most hold the remaining length.
        if (in->remaining_count < -4) return GNAT_ERR_PROTOCOL;
        // Each byte adds 7 bits, lowest group first. With remaining_mult starting at 1, the bytes
        // 0xC1 0x02 give 65 * 1 + 2 * 128 = 321.
        in->remaining_length += static_cast<uint32_t>(byte & 127) * static_cast<uint32_t>(in->remaining_mult);
        in->remaining_mult *= 128;
      } else {
        if (n == 0) return GNAT_ERR_CONN_LOST;
        int e = gnat_errno();
        if (would_block(e)) return GNAT_ERR_SUCCESS;
        return socket_error_result(gw, e, "_gnatwire_packet_read", __LINE__);
      }
    } while (byte & 128);
    // The count runs downwards while the length is read and turns positive when it is complete:
    // two bytes give -2 and then 2. A later call sees the positive value and goes straight to the
    // body.
    in->remaining_count = static_cast<int8_t>(-in->remaining_count);
    // Packets such as PINGRESP have no body. to_process then stays 0 and the packet is handled at
    // once.
    if (in->remaining_length > 0) {
      in->payload = static_cast<uint8_t *>(malloc(in->remaining_length));
      if (!in->payload) return GNAT_ERR_NOMEM;
      in->to_process = in->remaining_length;
    }
  }
  while (in->to_process > 0) {
    long n = gnat_net_read(gw, in->payload + in->pos, in->to_process);
    if (n > 0) {
      in->to_process -= static_cast<uint32_t>(n);
      in->pos += static_cast<uint32_t>(n);
    } else {
      // The peer closing inside a packet loses the connection as at its start.
      if (n == 0) return GNAT_ERR_CONN_LOST;
      int e = gnat_errno();
      if (would_block(e)) {
        // With more than 1000 bytes still missing, the partial read counts as incoming traffic, so
        // a long transfer keeps last_msg_in fresh before its packet is complete.
        if (in->to_process > 1000) {
          int64_t now = gnat_time();
          std::lock_guard<std::mutex> lock(gw->msgtime_mutex);
          gw->last_msg_in = now;
        }
        return GNAT_ERR_SUCCESS;
      }
      return socket_error_result(gw, e, "_gnatwire_packet_read", __LINE__);
    }
  }

  // So far pos counted the bytes received; the handlers need it at the start of the body.
  in->pos = 0;
  int rc = handle_packet(gw);
  // The packet is cleared whatever the handler returned, so the next call starts with a new
  // command byte. Handlers must therefore copy what they keep, as handle_publish does.
  gnat_packet_cleanup(in);
  int64_t now = gnat_time();
  {
    std::lock_guard<std::mutex> lock(gw->msgtime_mutex);
    gw->last_msg_in = now;
  }
  return rc;
}

uint16_t gnat_mid_generate(gnatwire *gw) {
  std::lock_guard<std::mutex> lock(gw->mid_mutex);
  gw->last_mid++;
  // MQTT doesn't allow 0 as a message id, so after 65535 the next one is 1.
  if (gw->last_mid == 0) gw->last_mid++;
  return gw->last_mid;
}

int gnat_send_connect(gnatwire *gw, uint16_t keepalive, bool clean_session) {
  const char *name;
  uint8_t version;
  uint32_t headerlen;
  if (gw->protocol == gnat_p_mqtt31) {
    name = "MQIsdp";
    version = 3;
    // The fixed part is the name with its 2-byte length, the version, the flags and the 2-byte
    // keepalive: 2 + 6 + 1 + 1 + 2 = 12 for "MQIsdp" and 10 for "MQTT".
    headerlen = 12;
  } else if (gw->protocol == gnat_p_mqtt311) {
    name = "MQTT";
    version = 4;
    headerlen = 10;
  } else {
    return GNAT_ERR_INVAL;
  }
  // Each text carries a 16-bit length: a longer one cannot be sent.
  size_t idlen = strlen(gw->id);
  size_t willtopiclen = gw->will ? strlen(gw->will->topic) : 0;
  size_t willpayloadlen = gw->will ? static_cast<size_t>(gw->will->payloadlen) : 0;
  size_t userlen = gw->username ? strlen(gw->username) : 0;
  // A password counts only together with a user name, and the sizes, the flags and the writes
  // below all follow the same rule.
  size_t passlen = gw->username && gw->password ? strlen(gw->password) : 0;
  if (idlen > 0xFFFF || willtopiclen > 0xFFFF || willpayloadlen > 0xFFFF || userlen > 0xFFFF || passlen > 0xFFFF)
    return GNAT_ERR_PAYLOAD_SIZE;

  // Has to add up the very fields written below. A client id of 4 characters with no will and no
  // user name gives 6, and with the "MQTT" header a remaining length of 16.
  uint32_t payloadlen = static_cast<uint32_t>(2 + idlen);
  if (gw->will) payloadlen += static_cast<uint32_t>(2 + willtopiclen + 2 + willpayloadlen);
  if (gw->username) {
    payloadlen += static_cast<uint32_t>(2 + userlen);
    if (gw->password) payloadlen += static_cast<uint32_t>(2 + passlen);
  }

  gnat_packet *packet = new (std::nothrow) gnat_packet;
  if (!packet) return GNAT_ERR_NOMEM;
  packet->command = CONNECT;
  packet->remaining_length = headerlen + payloadlen;
  int rc = gnat_packet_alloc(packet);
  if (rc) {
    delete packet;
    return rc;
  }
  // Tells the broker which fields follow. A clean session with a retained QoS 1 will, a user name
  // and a password gives 0x02 | 0x04 | 0x08 | 0x20 | 0x80 | 0x40 = 0xEE.
  uint8_t flags = 0;
  if (clean_session) flags |= 0x02;
  if (gw->will) {
    flags |= 0x04 | static_cast<uint8_t>((gw->will->qos & 0x03) << 3);
    if (gw->will->retain) flags |= 0x20;
  }
  if (gw->username) {
    flags |= 0x80;
    if (gw->password) flags |= 0x40;
  }
  gnat_write_string(packet, name, static_cast<uint16_t>(strlen(name)));
  gnat_write_byte(packet, version);
  gnat_write_byte(packet, flags);
  gnat_write_uint16(packet, keepalive);
  // MQTT prescribes this order: client id, will topic, will payload, user name, password. The
  // fields carry no names, so the broker tells them apart by position and flags.
  gnat_write_string(packet, gw->id, static_cast<uint16_t>(idlen));
  if (gw->will) {
    gnat_write_string(packet, gw->will->topic, static_cast<uint16_t>(willtopiclen));
    gnat_write_string(packet, static_cast<const char *>(gw->will->payload), static_cast<uint16_t>(willpayloadlen));
  }
  if (gw->username) {
    gnat_write_string(packet, gw->username, static_cast<uint16_t>(userlen));
    if (gw->password) gnat_write_string(packet, gw->password, static_cast<uint16_t>(passlen));
  }
  gw->keepalive = keepalive;
  gnat_log(gw, GNAT_LOG_CONNECT | GNAT_LOG_INFO, "Client %s sending CONNECT", gw->id);
  return gnat_packet_queue(gw, packet);
}

int gnat_send_disconnect(gnatwire *gw) { return send_simple_command(gw, DISCONNECT); }

int gnat_send_pingreq(gnatwire *gw) {
  int8_t status = gw->ping_status.load();
  gnat_log(gw, GNAT_LOG_DEBUG, "Client %s sending PINGREQ status(%d)", gw->id, status);
  // The ping time is set before the packet can go out, so that a PINGRESP
  // read at once by the network thread always finds it.
  int64_t previous = gw->ping_t.exchange(gnat_time());
  int rc;
  // The extended ping carries the status in a one-byte body, which a standard PINGREQ doesn't
  // have, so the broker must know this form.
  if (gw->ping_status_ext) {
    gnat_packet *packet = new (std::nothrow) gnat_packet;
    if (!packet) {
      rc = GNAT_ERR_NOMEM;
    } else {
      packet->command = PINGREQ;
      packet->remaining_length = 1;
      rc = gnat_packet_alloc(packet);
      if (rc) {
        delete packet;
      } else {
        gnat_write_byte(packet, static_cast<uint8_t>(status));
        rc = gnat_packet_queue(gw, packet);
      }
    }
  } else {
    rc = send_simple_command(gw, PINGREQ);
  }
  // A ping that failed to go out must not be waited for, so the earlier time is put back.
  if (rc) gw->ping_t = previous;
  return rc;
}

int gnat_send_pingresp(gnatwire *gw) {
  gnat_log(gw, GNAT_LOG_DEBUG, "Client %s sending PINGRESP", gw->id);
  return send_simple_command(gw, PINGRESP);
}

int gnat_send_puback(gnatwire *gw, uint16_t mid) { return send_command_with_mid(gw, PUBACK, mid); }

int gnat_send_pubrec(gnatwire *gw, uint16_t mid) { return send_command_with_mid(gw, PUBREC, mid); }

// The 0x02 is the flag pattern that MQTT requires for PUBREL.
int gnat_send_pubrel(gnatwire *gw, uint16_t mid) {
  gnat_log(gw, GNAT_LOG_DEBUG, "Client %s sending PUBREL (Mid: %d)", gw->id, mid);
  return send_command_with_mid(gw, PUBREL | 0x02, mid);
}

int gnat_send_pubcomp(gnatwire *gw, uint16_t mid) {
  gnat_log(gw, GNAT_LOG_DEBUG, "Client %s sending PUBCOMP (Mid: %d)", gw->id, mid);
  return send_command_with_mid(gw, PUBCOMP, mid);
}

int gnat_send_publish(gnatwire *gw, uint16_t mid, const char *topic, uint32_t payloadlen, const void *payload,
                      int qos, bool retain, bool dup) {
  if (gw->sock.load() < 0) return GNAT_ERR_NO_CONN;
  gnat_log(gw, GNAT_LOG_DEBUG, "Client %s sending PUBLISH (d%d, q%d, r%d, m%d, '%s', ... (%ld bytes))", gw->id,
           dup ? 1 : 0, qos, retain ? 1 : 0, mid, topic, static_cast<long>(payloadlen));
  size_t topiclen = strlen(topic);
  // Topic length, topic, payload and, above QoS 0, the id: "a/b" with 5 payload bytes at QoS 1
  // gives 2 + 3 + 5 + 2 = 12. The sum is 64 bits wide so that it can be checked before it is
  // narrowed; gnat_packet_alloc then applies the lower MQTT limit.
  uint64_t packetlen = 2 + topiclen + payloadlen + (qos > 0 ? 2 : 0);
  if (packetlen > 0xFFFFFFFFull) return GNAT_ERR_PAYLOAD_SIZE;
  gnat_packet *packet = new (std::nothrow) gnat_packet;
  if (!packet) return GNAT_ERR_NOMEM;
  // Kept beside the wire data for the on_publish call of QoS 0, whose packet doesn't contain the
  // id.
  packet->mid = mid;
  packet->command = static_cast<uint8_t>(PUBLISH | (dup ? 0x08 : 0) | ((qos & 0x03) << 1) | (retain ? 1 : 0));
  packet->remaining_length = static_cast<uint32_t>(packetlen);
  int rc = gnat_packet_alloc(packet);
  if (rc) {
    delete packet;
    return rc;
  }
  gnat_write_string(packet, topic, static_cast<uint16_t>(topiclen));
  if (qos > 0) gnat_write_uint16(packet, mid);
  gnat_write_bytes(packet, payload, payloadlen);
  return gnat_packet_queue(gw, packet);
}

int gnat_send_raw(gnatwire *gw, const void *bytes, uint32_t length) {
  gnat_packet *packet = new (std::nothrow) gnat_packet;
  if (!packet) return GNAT_ERR_NOMEM;
  // The payload is allocated here and not by gnat_packet_alloc, which would put an MQTT header in
  // front of the bytes. The minimum of 1 keeps a length of 0 from looking like a failed
  // allocation.
  packet->payload = static_cast<uint8_t *>(malloc(length ? length : 1));
  if (!packet->payload) {
    delete packet;
    return GNAT_ERR_NOMEM;
  }
  memcpy(packet->payload, bytes, length);
  packet->packet_length = length;
  packet->command = 0;  // raw bytes (proxy negotiation), not an MQTT packet
  return gnat_packet_queue(gw, packet);
}
