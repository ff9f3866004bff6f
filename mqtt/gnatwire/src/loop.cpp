// The network loop: one pass, its read and write halves, the keep-alive and
// retry housekeeping, the blocking loop with its reconnect policy, and the
// network thread.
#include <algorithm>
#include <chrono>
#include <climits>
#include <system_error>

#include "gnatwire_internal.h"
#include "plat/socket.h"
#include "plat/time.h"

namespace {

// Holds both locks at once, so the answer describes the slot and the queue at the same moment.
bool output_pending(gnatwire *gw) {
  std::lock_guard<std::mutex> current(gw->current_out_packet_mutex);
  std::lock_guard<std::mutex> queue(gw->out_packet_mutex);
  return gw->current_out_packet || gw->out_packet;
}

// Looks at the packet being written as well as the queue, since a DISCONNECT that is only partly
// sent still has to be finished.
bool disconnect_pending(gnatwire *gw) {
  std::lock_guard<std::mutex> current(gw->current_out_packet_mutex);
  std::lock_guard<std::mutex> queue(gw->out_packet_mutex);
  if (gw->current_out_packet && (gw->current_out_packet->command & 0xF0) == DISCONNECT) return true;
  for (gnat_packet *p = gw->out_packet; p; p = p->next) {
    if ((p->command & 0xF0) == DISCONNECT) return true;
  }
  return false;
}

void check_keepalive(gnatwire *gw) {
  int64_t keepalive = gw->keepalive.load();
  if (keepalive == 0 || gw->sock.load() < 0) return;
  int64_t now = gnat_time();
  int64_t last_out, last_in;
  {
    std::lock_guard<std::mutex> lock(gw->msgtime_mutex);
    last_out = gw->last_msg_out;
    last_in = gw->last_msg_in;
  }
  // Both directions must have been active within the interval. With a keep-alive of 60, output at
  // 100 and input at 150, the check goes on at 160 although input is only 10 seconds old.
  if (now - last_out < keepalive && now - last_in < keepalive) return;
  int state = gnat_state_get(gw);
  if (state == gnat_cs_connected && gw->ping_t.load() == 0) {
    gnat_send_pingreq(gw);
    // Both stamps move to now, which gives the broker a fresh interval to answer. Without this the
    // next pass would still find the interval over and, with the ping outstanding, close the
    // connection.
    std::lock_guard<std::mutex> lock(gw->msgtime_mutex);
    gw->last_msg_in = now;
    gw->last_msg_out = now;
    return;
  }
  // Reached when the interval ran out with a ping already outstanding, or before the client was
  // connected at all.
  gnat_socket_close(gw);
  GNAT_DISCONNECTED(gw, state == gnat_cs_disconnecting ? GNAT_ERR_SUCCESS : kKeepaliveFailure, true);
}

// The end of a read or write half: a failure closes the connection and is
// reported (as 0 while disconnecting).
int finish_io(gnatwire *gw, int rc) {
  if (rc == GNAT_ERR_SUCCESS) return rc;
  gnat_socket_close(gw);
  gnat_packet_cleanup(&gw->in_packet);  // a packet cut off is not kept
  if (gnat_state_get(gw) == gnat_cs_disconnecting) rc = GNAT_ERR_SUCCESS;
  GNAT_DISCONNECTED(gw, rc, true);
  return rc;
}

// Sizes a read or write by the stored messages of both directions, so a backlog moves in one call:
// 3 outgoing and 2 incoming give 5 passes. The queues are locked one after the other, so the sum
// is an estimate; at least one pass is made.
int io_passes(gnatwire *gw) {
  int passes;
  {
    std::lock_guard<std::mutex> lock(gw->out_message_mutex);
    passes = gw->out_queue_len;
  }
  {
    std::lock_guard<std::mutex> lock(gw->in_message_mutex);
    passes += gw->in_queue_len;
  }
  return passes < 1 ? 1 : passes;
}

bool try_again(int e) { return e == plat::sock::kTryAgain || e == plat::sock::kWouldBlock; }

// Results on which the blocking loop ends rather than reconnects, including the whole range of
// CONNACK refusals. A new error code counts as worth a reconnect until it is listed here.
bool fatal_result(int rc) {
  switch (rc) {
    case GNAT_ERR_NOMEM:
    case GNAT_ERR_PROTOCOL:
    case GNAT_ERR_INVAL:
    case GNAT_ERR_CONN_REFUSED:
    case GNAT_ERR_NOT_FOUND:
    case GNAT_ERR_TLS:
    case GNAT_ERR_PAYLOAD_SIZE:
    case GNAT_ERR_NOT_SUPPORTED:
    case GNAT_ERR_AUTH:
    case GNAT_ERR_ACL_DENIED:
    case GNAT_ERR_UNKNOWN:
    case GNAT_ERR_EAI:
    case GNAT_ERR_PROXY:
      return true;
    default:
      return rc >= GNAT_ERR_CONNACK_UNACCEPTABLE && rc <= GNAT_ERR_CONNACK_NOT_AUTHORIZED;
  }
}

// A connect that fails this way fails again at once: a TLS failure, a proxy
// failure, a target that cannot be named. The blocking loop ends on it
// instead of reconnecting.
bool fatal_connect_result(int rc) { return rc == GNAT_ERR_TLS || rc == GNAT_ERR_PROXY || rc == GNAT_ERR_INVAL; }

// The wait of one pass of the blocking loop: the given time-out, ended
// earlier at the second in which the keep-alive or a retry falls due, so
// that an idle client wakes only when it has something to do.
int pass_timeout(gnatwire *gw, int timeout) {
  // Zero and negative values pass through unchanged; gnatwire_loop itself reads a negative one as
  // 1000 ms.
  if (timeout <= 0) return timeout;
  // Bytes already taken from the socket no longer make it readable, so waiting on it could leave a
  // complete packet lying.
  if (gnat_net_pending(gw)) return 0;
  uint64_t now_ms = plat::TickCount64();
  int64_t due = INT64_MAX;
  int64_t keepalive = gw->keepalive.load();
  if (keepalive > 0) {
    std::lock_guard<std::mutex> lock(gw->msgtime_mutex);
    // The earlier stamp counts, because check_keepalive acts as soon as either direction has been
    // quiet for the interval.
    due = std::min(gw->last_msg_in, gw->last_msg_out) + keepalive;
  }
  int64_t ping = gw->ping_t.load();
  if (ping && keepalive > 0) due = std::min(due, ping + keepalive);
  int64_t retry = gnat_message_next_retry(gw);
  // gnatwire_loop_misc skips the retry check until two seconds after the last one. A retry due at
  // 99 with the last check at 100 therefore wakes the loop at 102; waking sooner would only spin.
  if (retry != INT64_MAX) due = std::min(due, std::max(retry, gw->last_retry_check + 2));
  if (due == INT64_MAX) return timeout;
  // Due times are seconds and the clock is milliseconds: due 75 at 72400 ms leaves 2600 ms. This
  // relies on gnat_time and TickCount64 counting from the same start.
  int64_t wait = due * 1000 - static_cast<int64_t>(now_ms);
  if (wait < 0) wait = 0;
  return static_cast<int>(std::min<int64_t>(wait, timeout));
}

// The end of the loop on a stop: a DISCONNECT still queued on a live
// connection is written first, for at most a second.
int finish_stop(gnatwire *gw) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (gw->sock.load() >= 0 && disconnect_pending(gw)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    plat::sock::WaitResult wr;
    // The wake socket is left out (-1), so a wake still waiting there cannot end this wait.
    // Reading happens only when the socket is not writable, which keeps the DISCONNECT first.
    if (plat::sock::Wait(gw->sock.load(), true, -1, static_cast<int>(left.count()), &wr) <= 0) break;
    if (wr.writable && gnatwire_loop_write(gw, 1) != GNAT_ERR_SUCCESS) break;
    if (wr.readable && !wr.writable && gnatwire_loop_read(gw, 1) != GNAT_ERR_SUCCESS) break;
  }
  return GNAT_ERR_SUCCESS;
}

// One step of a pending TLS handshake; once a handshake through a SOCKS5
// tunnel completes, the CONNECT follows.
int handshake_step(gnatwire *gw) {
  int rc = gnat_tls_handshake_step(gw);
  if (rc) return rc;
  // A cleared want_connect marks the handshake as complete. Without a SOCKS5 proxy no CONNECT is
  // sent from here.
  if (gw->socks5_host && !gw->want_connect) return gnat_send_connect(gw, gw->keepalive, gw->clean_session);
  return GNAT_ERR_SUCCESS;
}

// Makes the owed first connect itself. A failure that would only repeat is reported and ends the
// thread; any other is left to the reconnect policy of gnatwire_loop_forever.
void thread_main(gnatwire *gw) {
  gnat_network_thread_client = gw;
  if (gnat_state_get(gw) == gnat_cs_connect_async) {
    int rc = gnatwire_reconnect(gw);
    if (fatal_connect_result(rc) && !gnat_stopping(gw)) {
      GNAT_DISCONNECTED(gw, rc, false);
      return;
    }
  }
  int keepalive = gw->keepalive.load();
  gnatwire_loop_forever(gw, keepalive ? keepalive * 1000 : 86400000, 1);
}

}  // namespace

extern "C" {

// One pass: wait for the socket or a wake, then read, then write, then do the housekeeping. A
// failure in either half returns at once and skips the rest.
int gnatwire_loop(struct gnatwire *gw, int timeout, int max_packets) {
  if (!gw || max_packets < 1) return GNAT_ERR_INVAL;
  int sock = gw->sock.load();
  if (sock < 0) return GNAT_ERR_NO_CONN;

  bool want_write = output_pending(gw);
  if (gw->ssl) {
    // During a handshake the socket is watched for writing only if TLS asked for it. An idle
    // socket is nearly always writable, so watching it regardless would make each wait return
    // immediately.
    if (gw->want_write.exchange(false)) {
      want_write = true;
    } else if (gw->want_connect) {
      want_write = false;
    }
  }
  int wake_fd = gw->sockpairR.load();
  int wait_ms = timeout < 0 ? 1000 : timeout;

  int64_t before = gnat_time();
  plat::sock::WaitResult wr;
  int fdcount = plat::sock::Wait(sock, want_write, wake_fd, wait_ms, &wr);
  int64_t after = gnat_time();
  gnat_log(gw, GNAT_LOG_DEBUG, "Client %s select coast time:%lld, fdcount: %d", gw->id,
           static_cast<long long>(after - before), fdcount);

  bool handled = false;
  if (fdcount == -1) {
    // An interrupted wait counts as an empty pass, so the caller simply calls again.
    return gnat_errno() == plat::sock::kInterrupted ? GNAT_ERR_SUCCESS : GNAT_ERR_ERRNO;
  }
  // Loaded again because another thread may have closed the connection during the wait.
  if (gw->sock.load() >= 0) {
    if (wr.readable) {
      handled = true;
      if (gw->want_connect) {
        int rc = handshake_step(gw);
        if (rc) return rc;
      } else {
        do {
          int rc = gnatwire_loop_read(gw, max_packets);
          // The socket is checked beside rc because finish_io returns success for a connection
          // closed while disconnecting.
          if (rc || gw->sock.load() < 0) return rc;
        } while (gnat_net_pending(gw));
      }
    }
    bool write_set = wr.writable;
    // A wake means that another thread wants attention, so a write is tried even if the socket was
    // not reported writable. It is drained first, or the next wait would return at once.
    if (wr.wake && wake_fd >= 0) {
      plat::sock::DrainWake(wake_fd);
      write_set = true;
      gnat_log(gw, GNAT_LOG_DEBUG, "Client %s sockpairr read event", gw->id);
    }
    if (write_set && gw->sock.load() >= 0) {
      if (gw->want_connect) {
        handled = true;
        int rc = handshake_step(gw);
        if (rc) return rc;
      } else {
        if (output_pending(gw)) {
          handled = true;
        } else {
          gnat_log(gw, GNAT_LOG_DEBUG, "Client %s has not out packet", gw->id);
        }
        int rc = gnatwire_loop_write(gw, max_packets);
        if (rc || gw->sock.load() < 0) return rc;
      }
    }
  }
  // Keeps a wait that returns early with nothing to do from becoming a busy loop: if the clock has
  // not moved on either, the pass rests for 10 ms.
  if ((!handled || fdcount == 0) && before == after) {
    gnat_log(gw, GNAT_LOG_DEBUG, "Client %s select return but no event. fdcount: %d", gw->id, fdcount);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  gnat_log(gw, GNAT_LOG_DEBUG, "Client %s loop misc", gw->id);
  return gnatwire_loop_misc(gw);
}

int gnatwire_loop_read(struct gnatwire *gw, int max_packets) {
  if (!gw || max_packets < 1) return GNAT_ERR_INVAL;
  if (gw->sock.load() < 0) return GNAT_ERR_NO_CONN;
  int passes = io_passes(gw);
  int rc = GNAT_ERR_SUCCESS;
  for (int i = 0; i < passes; i++) {
    // The choice depends only on the proxy being set, not on the state, so gnat_socks5_read is
    // also called after the negotiation is over.
    rc = gw->socks5_host ? gnat_socks5_read(gw) : gnat_packet_read(gw);
    // The error code is checked even when rc is success, since that is how a pass says the socket
    // has nothing more to give for now.
    if (rc || try_again(gnat_errno()) || gw->sock.load() < 0) break;
  }
  return finish_io(gw, rc);
}

int gnatwire_loop_write(struct gnatwire *gw, int max_packets) {
  if (!gw || max_packets < 1) return GNAT_ERR_INVAL;
  if (gw->sock.load() < 0) return GNAT_ERR_NO_CONN;
  int passes = io_passes(gw);
  int rc = GNAT_ERR_SUCCESS;
  for (int i = 0; i < passes; i++) {
    rc = gnat_packet_write(gw);
    // A pass that left nothing queued ends the passes: the rest would find
    // the queue empty.
    if (rc || try_again(gnat_errno()) || gw->sock.load() < 0 || !output_pending(gw)) break;
  }
  return finish_io(gw, rc);
}

int gnatwire_loop_misc(struct gnatwire *gw) {
  if (!gw) return GNAT_ERR_INVAL;
  if (gw->sock.load() < 0) return GNAT_ERR_NO_CONN;
  gnat_log(gw, GNAT_LOG_DEBUG, "Client %s check keepalive", gw->id);
  check_keepalive(gw);
  // check_keepalive returns nothing; a closed socket is the sign that it ended the connection and
  // has already reported it.
  if (gw->sock.load() < 0) return kKeepaliveFailure;

  int64_t now = gnat_time();
  // With the last check at 100, nothing happens at 101 and the next check runs at 102.
  if (gw->last_retry_check + 1 < now) {
    gnat_message_retry_check(gw);
    gw->last_retry_check = now;
  }
  int64_t ping = gw->ping_t.load();
  // A ping from 200 with a keep-alive of 60 ends the connection at 260. This deadline is separate
  // from check_keepalive, whose stamps other traffic can keep fresh.
  if (ping && now - ping >= gw->keepalive.load()) {
    gnat_socket_close(gw);
    int rc = gnat_state_get(gw) == gnat_cs_disconnecting ? GNAT_ERR_SUCCESS : kKeepaliveFailure;
    GNAT_DISCONNECTED(gw, rc, true);
    return rc;
  }
  return GNAT_ERR_SUCCESS;
}

// Runs passes until one fails, then either ends or reconnects with growing delays. It returns on a
// stop, an asked-for disconnect, a failure that would only repeat, or when the delay passes its
// limit.
int gnatwire_loop_forever(struct gnatwire *gw, int timeout, int max_packets) {
  if (!gw) return GNAT_ERR_INVAL;
  // Any positive time-out becomes ten seconds, which is only the upper bound: pass_timeout
  // shortens it to the next due time.
  if (timeout > 0) timeout = 10000;
  if (gnat_state_get(gw) == gnat_cs_connect_async) {
    int rc = gnatwire_reconnect(gw);
    if (fatal_connect_result(rc) && !gnat_stopping(gw)) {
      GNAT_DISCONNECTED(gw, rc, false);
      return rc;
    }
  }

  // Counts attempts since the last good pass. It reaches gw->reconnects only after the sleep, so a
  // delay is based on the attempts before it.
  int reconnects = 0;
  for (;;) {
    int rc;
    do {
      if (gnat_stopping(gw)) return finish_stop(gw);
      rc = gnatwire_loop(gw, pass_timeout(gw, timeout), max_packets);
      if (reconnects != 0 && rc == GNAT_ERR_SUCCESS) reconnects = 0;
    } while (rc == GNAT_ERR_SUCCESS);
    if (gnat_stopping(gw)) return finish_stop(gw);

    if (fatal_result(rc)) {
      GNAT_DISCONNECTED(gw, rc, false);
      return rc;
    }
    // The callback is told GNAT_ERR_LOOP_SYSTEM, while the caller gets the result of the failed
    // pass.
    if (gnat_errno() == plat::sock::kProtocolError) {
      GNAT_DISCONNECTED(gw, GNAT_ERR_LOOP_SYSTEM, false);
      return rc;
    }
    do {
      rc = GNAT_ERR_SUCCESS;
      if (gnat_state_get(gw) == gnat_cs_disconnecting) return GNAT_ERR_SUCCESS;
      // The random part of 0 to 1999 ms spreads out clients that lost the same broker. After 3
      // attempts a draw of 500 gives 500 + 3600 = 4100 ms, which needs a reconnect_delay_max of at
      // least 5.
      int delay = gnat_random_draw() % 2000 + gw->reconnects * 1200;
      if (static_cast<long long>(delay) > static_cast<long long>(gw->reconnect_delay_max) * 1000) {
        GNAT_DISCONNECTED(gw, GNAT_ERR_RECONNECT_GIVE_UP, false);
        gw->reconnects = 0;
        return GNAT_ERR_SUCCESS;
      }
      reconnects++;
      gnat_reconnect_sleep(gw, delay);
      if (gnat_stopping(gw)) return finish_stop(gw);
      // Asked again because a disconnect may have come during the sleep; reconnecting now would
      // undo it.
      if (gnat_state_get(gw) == gnat_cs_disconnecting) return GNAT_ERR_SUCCESS;
      gw->reconnects = reconnects;
      gnat_log(gw, GNAT_LOG_DEBUG | GNAT_LOG_WARNING, "[MQTT] reconnect to server delay[%d] %s\n", delay, gw->id);
      rc = gnatwire_reconnect(gw);
      // Comes before the result is judged, so a connect cut short by a stop is not reported as a
      // failure.
      if (gnat_stopping(gw)) return finish_stop(gw);
      if (rc == GNAT_ERR_CONN_TOO_MANY || fatal_connect_result(rc)) {
        GNAT_DISCONNECTED(gw, rc, false);
        return rc;
      }
    } while (rc != GNAT_ERR_SUCCESS);
  }
}

int gnatwire_loop_start(struct gnatwire *gw) {
  if (!gw || gw->threaded.load()) return GNAT_ERR_INVAL;
  // Both flags are set before the thread exists, because it may read them as soon as it starts.
  gw->threaded = true;
  gw->stop_requested = false;
  try {
    gw->thread = std::thread(thread_main, gw);
    gw->thread_id = gw->thread.get_id();
  } catch (const std::system_error &) {
    gw->threaded = false;
    gnat_log(gw, GNAT_LOG_ERR, "Error: Unable to start the network thread.");
  }
  return GNAT_ERR_SUCCESS;
}

// Without `force` the thread is only woken, and the join lasts until the loop ends by itself, for
// instance after a disconnect. A caller that has not disconnected may wait here indefinitely.
int gnatwire_loop_stop(struct gnatwire *gw, bool force) {
  if (!gw || !gw->threaded.load()) return GNAT_ERR_INVAL;
  // The network thread cannot wait for itself.
  if (!gw->thread.joinable() || gw->thread.get_id() == std::this_thread::get_id()) return GNAT_ERR_INVAL;
  if (force) {
    // Set before the sleep mutex is briefly taken. The sleeper then either sees the flag in its
    // check or is already waiting when the notify comes, so the wake-up cannot be lost.
    gw->stop_requested = true;
    { std::lock_guard<std::mutex> lock(gw->sleep_mutex); }
    gw->sleep_cv.notify_all();
  }
  // Ends a wait on the socket, which the condition variable does not reach.
  plat::sock::Wake(gw->sockpairW.load());
  gw->thread.join();
  gw->thread_id = std::this_thread::get_id();
  gw->threaded = false;
  gw->stop_requested = false;
  return GNAT_ERR_SUCCESS;
}

// Sets only the flag and starts no thread. While it is true gnatwire_loop_start refuses, and
// gnatwire_loop_stop still refuses without a joinable thread.
int gnatwire_threaded_set(struct gnatwire *gw, bool threaded) {
  if (!gw) return GNAT_ERR_INVAL;
  gw->threaded = threaded;
  return GNAT_ERR_SUCCESS;
}

int gnatwire_socket(struct gnatwire *gw) { return gw ? gw->sock.load() : -1; }

// For callers that wait on the socket themselves. It only looks at the TLS wish and leaves it for
// gnatwire_loop to take.
bool gnatwire_want_write(struct gnatwire *gw) {
  if (!gw) return false;
  return output_pending(gw) || (gw->ssl && gw->want_write.load());
}

void gnatwire_set_ping_status(struct gnatwire *gw, int8_t status) {
  if (!gw) return;
  int8_t previous = gw->ping_status.exchange(status);
  gnat_log(gw, GNAT_LOG_DEBUG, "Client %s received PINGRESP", gw->id);
  // Only a change of status on a connected client goes further; repeating the same value does no
  // more than log.
  if (previous == status || gnat_state_get(gw) != gnat_cs_connected) return;
  {
    int64_t now = gnat_time();
    std::lock_guard<std::mutex> lock(gw->msgtime_mutex);
    // Starts a fresh keep-alive interval along with the ping sent below, so check_keepalive does
    // not act on the old stamps.
    gw->last_msg_in = now;
    gw->last_msg_out = now;
  }
  gnat_send_pingreq(gw);
}

}  // extern "C"
