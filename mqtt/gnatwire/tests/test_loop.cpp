// The network loop against the scripted broker: keep-alive, the ping-status
// byte, the reconnect schedule and its ends (17, 18, 19), refusals, the
// in-flight window and retries, and stopping the network thread.
#include "gnatwire_test_support.h"
#include "plat/settings.h"
#include "plat/time.h"
#include "plat/time_testing.h"

using namespace gwtest;
using qbx::testpeers::ScriptedBroker;
namespace wire = qbx::testpeers::wire;

namespace {

using Clock = std::chrono::steady_clock;

// Measures real elapsed time on the steady clock, so moving a plat::ManualClock does not change
// the result.
long long MsSince(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
}

// Runs a non-threaded client's loop on the calling thread until pred holds, the loop reports an
// error or timeoutMs of real time has passed. A timeout also returns 0, so a caller that must tell
// it from success has to check the condition afterwards.
int Pump(gnatwire* gw, const std::function<bool()>& pred, int timeoutMs = 3000) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  int rc = 0;
  while (!pred() && Clock::now() < deadline) {
    rc = gnatwire_loop(gw, 20, 1);
    if (rc) break;
  }
  return rc;
}

// Connects a non-threaded client and answers CONNACK 0; the PINGREQ that
// follows is left to the caller.
void Connect(gnatwire* gw, ScriptedBroker& broker, int keepalive = 60) {
  // The order matters: the client opens the connection first, then the broker accepts it and
  // answers on this same thread. A failed ASSERT returns from this helper but does not stop the
  // test that called it.
  ASSERT_EQ(gnatwire_connect(gw, "127.0.0.1", broker.Port(), keepalive), GNAT_ERR_SUCCESS);
  ASSERT_TRUE(broker.AcceptAndConnack(0));
  // Without a network thread the CONNACK stays unread until the loop is pumped.
  ASSERT_EQ(Pump(gw, [&] { return gnat_state_get(gw) == gnat_cs_connected; }), 0);
}

bool Closed(gnatwire* gw) { return gnatwire_socket(gw) < 0; }

}  // namespace

TEST(GnatwireLoop, KeepAliveOnAManualClock) {
  // Created before the client, so that connecting and the later keep-alive checks run on the same
  // hand-moved time.
  plat::ManualClock clock;
  ScriptedBroker broker;
  ASSERT_TRUE(broker.Start());
  Recorder rec;
  gnatwire* gw = NewClient(&rec);
  Connect(gw, broker);
  ScriptedBroker::Packet p;
  ASSERT_TRUE(broker.ReadPacket(&p));  // the PINGREQ after CONNACK
  ASSERT_TRUE(broker.Send(wire::Packet(0xD0, "")));
  // ping_t returns to 0 once the PINGRESP has been handled. Advancing the clock earlier would
  // leave this first ping outstanding and spoil the count of periods below.
  ASSERT_EQ(Pump(gw, [&] { return gw->ping_t.load() == 0; }), 0);

  // From here the loop runs on its own thread, while the test moves the clock and plays the
  // broker.
  ForeverThread loop(gw, 0);
  clock.AdvanceMs(59000);
  // 59 s is one second short of the 60 s keep-alive, so nothing may go out yet. The 50 ms of
  // silence is real time.
  EXPECT_TRUE(broker.Silent(50));
  clock.AdvanceMs(1000);  // a keep-alive period without traffic: PINGREQ
  ASSERT_TRUE(broker.ReadPacket(&p, 3000));
  EXPECT_EQ(p.command, 0xC0);
  clock.AdvanceMs(60000);  // unanswered for another period
  ASSERT_TRUE(loop.Join());
  EXPECT_EQ(loop.Result(), 1);
  // Under the forever loop the loss is reported twice; the single gnatwire_loop call further down
  // reports it once.
  EXPECT_EQ(rec.Disconnects(), (std::vector<int>{1, 1}));
  gnatwire_destroy(gw);

  // Before CONNACK: a silent period ends the connection the same way.
  Recorder rec2;
  gw = NewClient(&rec2);
  ASSERT_EQ(gnatwire_connect(gw, "127.0.0.1", broker.Port(), 10), GNAT_ERR_SUCCESS);
  // Accepted but not answered, which leaves the client waiting for its CONNACK.
  ASSERT_TRUE(broker.Accept());
  EXPECT_EQ(gnatwire_loop(gw, 10, 1), GNAT_ERR_SUCCESS);
  // Exactly the 10 s keep-alive given to this client. One period is enough here, with no PINGREQ
  // stage in between.
  clock.AdvanceMs(10000);
  EXPECT_EQ(gnatwire_loop(gw, 10, 1), 1);
  EXPECT_EQ(rec2.Disconnects(), std::vector<int>{1});
  gnatwire_destroy(gw);
}

// Runs the same steps with the extended flag on and off. With it the PINGREQ body is one byte
// holding the status, without it the body is empty.
TEST(GnatwireLoop, PingStatusByte) {
  ScriptedBroker broker;
  ASSERT_TRUE(broker.Start());
  for (bool ext : {true, false}) {
    SCOPED_TRACE(ext);
    Recorder rec;
    gnatwire* gw = NewClient(&rec, "ping", true, ext);
    gnatwire_set_ping_status(gw, 3);  // not connected: stored only
    Connect(gw, broker);
    ScriptedBroker::Packet p;
    ASSERT_TRUE(broker.ReadPacket(&p));
    EXPECT_EQ(p.command, 0xC0);
    EXPECT_EQ(p.body, ext ? std::string("\x03") : std::string());
    // No loop call comes between this and the read below, so the changed status has to be written
    // by the setter itself.
    gnatwire_set_ping_status(gw, 5);
    ASSERT_TRUE(broker.ReadPacket(&p));
    EXPECT_EQ(p.command, 0xC0);
    EXPECT_EQ(p.body, ext ? std::string("\x05") : std::string());
    gnatwire_set_ping_status(gw, 5);  // unchanged: nothing goes out
    EXPECT_TRUE(broker.Silent(50));
    // The log line names the status even when the flag is off and the packet carries no body.
    EXPECT_EQ(rec.LogLevel("sending PINGREQ status(5)"), 16);
    gnatwire_destroy(gw);
  }
}

TEST(GnatwireLoop, ReconnectScheduleGivesUpAboveTheMaximum) {
  HookReset reset;
  uint16_t closedPort;
  {
    // Started just to obtain a port number; once the broker is destroyed at the end of the block,
    // connects to that port fail.
    ScriptedBroker gone;
    gone.Start();
    closedPort = gone.Port();
  }
  struct Case {
    int draw;
    int waits;
  } cases[] = {{500, 10}, {1999, 9}, {0, 11}};
  // Wait n lasts draw + 1200 * (n - 1) ms, and the loop gives up when the next wait would exceed
  // 12000 ms. Draw 500 ends after 11300, as 12500 is too long; draw 1999 ends after 11599, as
  // 12799 is too long; draw 0 still gets a wait of exactly 12000, its eleventh.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.draw);
    std::vector<int> delays;
    gnatwire_testing::SetRandomHook([&] { return c.draw; });
    // Records each wait instead of sleeping, so the whole schedule runs without real delays.
    gnatwire_testing::SetReconnectSleepHook([&](int ms) { delays.push_back(ms); });
    Recorder rec;
    gnatwire* gw = NewClient(&rec);
    gnatwire_reconnect_delay_set(gw, 0, 12, false);
    ASSERT_EQ(gnatwire_connect_async(gw, "127.0.0.1", closedPort, 60), GNAT_ERR_SUCCESS);
    // Giving up still returns success; the reason, 18, reaches the caller through the disconnect
    // callback.
    EXPECT_EQ(gnatwire_loop_forever(gw, 0, 1), GNAT_ERR_SUCCESS);
    ASSERT_EQ(static_cast<int>(delays.size()), c.waits);
    for (int n = 1; n <= c.waits; n++) EXPECT_EQ(delays[n - 1], c.draw + 1200 * (n - 1)) << n;
    EXPECT_EQ(rec.Disconnects(), std::vector<int>{18});
    EXPECT_EQ(gw->reconnects, 0);
    EXPECT_EQ(rec.LogLevel("[MQTT] reconnect to server delay[" + std::to_string(c.draw) + "]"), 20);
    gnatwire_destroy(gw);
  }
}

TEST(GnatwireLoop, ReconnectingEndsOnTooManyConnects) {
  HookReset reset;
  plat::ManualClock clock;
  uint16_t closedPort;
  {
    ScriptedBroker gone;
    gone.Start();
    closedPort = gone.Port();
  }
  gnatwire_testing::SetRandomHook([] { return 0; });
  int sleeps = 0;
  gnatwire_testing::SetReconnectSleepHook([&](int) { sleeps++; });
  Recorder rec;
  gnatwire* gw = NewClient(&rec);
  // A maximum this large keeps the schedule from ending first with 18, so the limit on connects is
  // what stops the loop.
  gnatwire_reconnect_delay_set(gw, 0, 100000, false);
  ASSERT_EQ(gnatwire_connect_async(gw, "127.0.0.1", closedPort, 60), GNAT_ERR_SUCCESS);
  // The first connect and 19 reconnects fail; the 21st attempt is refused.
  EXPECT_EQ(gnatwire_loop_forever(gw, 0, 1), GNAT_ERR_CONN_TOO_MANY);
  // One wait follows each of the 20 failed attempts, the last of them just before the refused
  // 21st.
  EXPECT_EQ(sleeps, 20);
  EXPECT_EQ(rec.Disconnects(), std::vector<int>{17});
  gnatwire_destroy(gw);

  // A read failing in TLS (error number 134) ends the loop with 19: see
  // the TLS tests, against a scripted TLS broker.
}

TEST(GnatwireLoop, RefusalIsReportedTwiceWithoutReconnecting) {
  ScriptedBroker broker;
  ASSERT_TRUE(broker.Start());
  Recorder rec;
  gnatwire* gw = NewClient(&rec);
  gnatwire_reconnect_delay_set(gw, 0, 12, false);
  ASSERT_EQ(gnatwire_connect_async(gw, "127.0.0.1", broker.Port(), 60), GNAT_ERR_SUCCESS);
  ForeverThread loop(gw, 1000);
  ASSERT_TRUE(broker.AcceptAndConnack(5));
  ASSERT_TRUE(loop.Join());
  // A refusal is reported as 100 plus the CONNACK code, here 100 + 5, while the connect callback
  // below receives the plain 5.
  EXPECT_EQ(loop.Result(), 105);
  EXPECT_EQ(rec.Disconnects(), (std::vector<int>{105, 105}));
  {
    std::lock_guard<std::mutex> l(rec.mu);
    EXPECT_EQ(rec.connects, std::vector<int>{5});
  }
  // A reconnect delay was set, yet a refused client must not come back.
  EXPECT_FALSE(broker.Accept(200));
  gnatwire_destroy(gw);
}

TEST(GnatwireLoop, ReconnectWaitInRealTimeAndDisconnectDuringIt) {
  HookReset reset;
  gnatwire_testing::SetRandomHook([] { return 300; });
  ScriptedBroker broker;
  ASSERT_TRUE(broker.Start());
  Recorder rec;
  gnatwire* gw = NewClient(&rec);
  gnatwire_reconnect_delay_set(gw, 0, 12, false);
  ASSERT_EQ(gnatwire_connect_async(gw, "127.0.0.1", broker.Port(), 60), GNAT_ERR_SUCCESS);
  ASSERT_EQ(gnatwire_loop_start(gw), GNAT_ERR_SUCCESS);
  // A second start is rejected while the network thread is running.
  EXPECT_EQ(gnatwire_loop_start(gw), GNAT_ERR_INVAL);
  ASSERT_TRUE(broker.AcceptAndConnack(0));
  broker.CloseConnection();  // connection lost: the policy reconnects
  auto t0 = Clock::now();
  ASSERT_TRUE(broker.Accept(5000));
  // Slightly under the 300 ms draw, because the client may notice the close before t0 is taken.
  EXPECT_GE(MsSince(t0), 280);
  EXPECT_EQ(rec.LogLevel("[MQTT] reconnect to server delay[300]"), 20);
  EXPECT_TRUE(rec.WaitFor([&] { return rec.disconnects.size() == 1; }));
  EXPECT_EQ(rec.Disconnects(), std::vector<int>{7});

  // Connection lost again, then a disconnect during the wait: the loop ends
  // without connecting.
  gnatwire_testing::SetRandomHook([] { return 1500; });
  // This second connection was accepted but got no CONNACK, so it is lost while the client is
  // still waiting for one.
  broker.CloseConnection();
  ASSERT_TRUE(rec.WaitFor([&] { return rec.disconnects.size() == 2; }));
  // There is no connection to close, hence the error, but the request still counts: the loop ends
  // instead of reconnecting.
  EXPECT_EQ(gnatwire_disconnect(gw), GNAT_ERR_NO_CONN);
  t0 = Clock::now();
  EXPECT_EQ(gnatwire_loop_stop(gw, false), GNAT_ERR_SUCCESS);
  // Less than the 1500 ms draw, so the disconnect cut the wait short even though the stop is not
  // forced.
  EXPECT_LT(MsSince(t0), 1500);
  EXPECT_FALSE(broker.Accept(200));
  EXPECT_EQ(gnatwire_loop_stop(gw, false), GNAT_ERR_INVAL);
  gnatwire_destroy(gw);
}

TEST(GnatwireLoop, InflightWindowAndRetryWithDup) {
  plat::ManualClock clock;
  ScriptedBroker broker;
  ASSERT_TRUE(broker.Start());
  Recorder rec;
  gnatwire* gw = NewClient(&rec);
  gnatwire_max_inflight_messages_set(gw, 2);
  Connect(gw, broker);
  ScriptedBroker::Packet p;
  ASSERT_TRUE(broker.ReadPacket(&p));  // PINGREQ
  broker.Send(wire::Packet(0xD0, ""));
  int mids[3];
  for (int i = 0; i < 3; i++) ASSERT_EQ(gnatwire_publish(gw, &mids[i], "w", 1, "x", 1, false), GNAT_ERR_SUCCESS);
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(broker.ReadPacket(&p));
    // 0x32 is PUBLISH with QoS 1 and no dup. Both packets arrive without a loop call, so publish
    // writes them itself while the window has room.
    EXPECT_EQ(p.command, 0x32);
  }
  EXPECT_TRUE(broker.Silent(50));
  EXPECT_EQ(gw->out_messages_last->state, gnat_ms_invalid);  // the third waits

  // The first PUBACK opens the window for the third.
  broker.Send(wire::Ack(0x40, static_cast<uint16_t>(mids[0])));
  // Pumps until the broker has something to read, which is the third message released by the
  // PUBACK.
  ASSERT_EQ(Pump(gw, [&] { return !broker.Silent(0); }), 0);
  ASSERT_TRUE(broker.ReadPacket(&p));
  EXPECT_EQ(p.command, 0x32);
  // The packet id follows the topic: two length bytes and the single character "w" take offsets 0
  // to 2, so the id is at 3 and 4.
  EXPECT_EQ(wire::U16(static_cast<uint16_t>(mids[2])), p.body.substr(3, 2));
  {
    std::lock_guard<std::mutex> l(rec.mu);
    EXPECT_EQ(rec.publishes, std::vector<int>{mids[0]});
  }

  // Unacknowledged for more than 20 s: sent again with dup.
  clock.AdvanceMs(20000);
  // At exactly 20 s nothing is resent; the age has to exceed the limit. The 22 s reached below
  // also stays well inside the 60 s keep-alive, so no PINGREQ mixes in.
  EXPECT_EQ(gnatwire_loop(gw, 10, 1), GNAT_ERR_SUCCESS);
  EXPECT_TRUE(broker.Silent(30));
  clock.AdvanceMs(2000);
  EXPECT_EQ(gnatwire_loop(gw, 10, 1), GNAT_ERR_SUCCESS);
  // Starts at 1 because the first message was acknowledged; the second and third are both resent
  // by one loop call.
  for (int i = 1; i < 3; i++) {
    ASSERT_TRUE(broker.ReadPacket(&p));
    EXPECT_EQ(p.command, 0x3A) << i;  // PUBLISH, QoS 1, dup
  }
  gnatwire_destroy(gw);
}

TEST(GnatwireLoop, RetryInRealTime) {
  ScriptedBroker broker;
  ASSERT_TRUE(broker.Start());
  Recorder rec;
  gnatwire* gw = NewClient(&rec);
  // Shortens the retry to one second so the test can wait for it in real time.
  gnatwire_message_retry_set(gw, 1);
  ASSERT_EQ(gnatwire_connect_async(gw, "127.0.0.1", broker.Port(), 60), GNAT_ERR_SUCCESS);
  ASSERT_EQ(gnatwire_loop_start(gw), GNAT_ERR_SUCCESS);
  ASSERT_TRUE(broker.AcceptAndConnack(0));
  ScriptedBroker::Packet p;
  ASSERT_TRUE(broker.ReadPacket(&p));  // PINGREQ
  broker.Send(wire::Packet(0xD0, ""));
  auto t0 = Clock::now();
  ASSERT_EQ(gnatwire_publish(gw, nullptr, "r", 2, "hi", 2, false), GNAT_ERR_SUCCESS);
  ASSERT_TRUE(broker.ReadPacket(&p));
  EXPECT_EQ(p.command, 0x34);
  ASSERT_TRUE(broker.ReadPacket(&p, 5000));  // no PUBREC: again, with dup, once the retry is due
  // 0x34 with the dup bit 0x08 added: the same QoS 2 PUBLISH again.
  EXPECT_EQ(p.command, 0x3C);
  EXPECT_GE(MsSince(t0), 900);
  gnatwire_loop_stop(gw, true);
  gnatwire_destroy(gw);
}

// Stopping the network thread in each of its waits: it ends at once and no
// thread is left.
TEST(GnatwireLoop, ForcedStopInEveryWait) {
  HookReset reset;
  int baseline = ThreadCount();
  ScriptedBroker broker;
  ASSERT_TRUE(broker.Start());
  qbx::testpeers::SilentListener silent;
  ASSERT_TRUE(silent.Start());
  qbx::testpeers::FullListener full;
  ASSERT_TRUE(full.Start());
  // Counted after the three peers have started, so that threads they may run belong to the
  // baseline and a leftover client thread stands out.
  baseline = ThreadCount();
  // Far longer than the one-second limit checked below, so a quick stop shows that the connect was
  // interrupted and did not simply time out.
  plat::SetMachineSetting("net.connect_timeout_ms", "20000");

  struct Case {
    const char* name;
    std::function<void(gnatwire*)> setup;
  } cases[] = {
      {"connected",
       [&](gnatwire* gw) {
         gnatwire_connect_async(gw, "127.0.0.1", broker.Port(), 60);
         gnatwire_loop_start(gw);
         ASSERT_TRUE(broker.AcceptAndConnack(0));
       }},
      {"waiting for CONNACK from a silent listener",
       [&](gnatwire* gw) {
         gnatwire_connect_async(gw, "127.0.0.1", silent.Port(), 60);
         gnatwire_loop_start(gw);
         // The client gives no signal on reaching this wait, so a short sleep lets its thread get
         // there.
         std::this_thread::sleep_for(std::chrono::milliseconds(50));
       }},
      {"in a bounded connect",
       [&](gnatwire* gw) {
         gnatwire_connect_async(gw, "127.0.0.1", full.Port(), 60);
         gnatwire_loop_start(gw);
         std::this_thread::sleep_for(std::chrono::milliseconds(100));
       }},
      {"in the reconnect sleep",
       [&](gnatwire* gw) {
         // A draw of almost two seconds keeps the thread in its reconnect sleep when the stop
         // arrives 100 ms later.
         gnatwire_testing::SetRandomHook([] { return 1999; });
         gnatwire_reconnect_delay_set(gw, 0, 12, false);
         gnatwire_connect_async(gw, "127.0.0.1", broker.Port(), 60);
         gnatwire_loop_start(gw);
         ASSERT_TRUE(broker.AcceptAndConnack(0));
         broker.CloseConnection();
         std::this_thread::sleep_for(std::chrono::milliseconds(100));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    gnatwire* gw = NewClient(&rec);
    c.setup(gw);
    auto t0 = Clock::now();
    EXPECT_EQ(gnatwire_loop_stop(gw, true), GNAT_ERR_SUCCESS);
    EXPECT_LT(MsSince(t0), 1000);
    EXPECT_TRUE(WaitForThreadCount(baseline));
    gnatwire_destroy(gw);
    // Drops the random hook set by the reconnect case before the next client runs.
    gnatwire_testing::ResetHooks();
  }

  // Destroy stops and joins the thread of a live connection.
  Recorder rec;
  gnatwire* gw = NewClient(&rec);
  gnatwire_connect_async(gw, "127.0.0.1", broker.Port(), 60);
  gnatwire_loop_start(gw);
  ASSERT_TRUE(broker.AcceptAndConnack(0));
  auto t0 = Clock::now();
  gnatwire_destroy(gw);
  EXPECT_LT(MsSince(t0), 1000);
  EXPECT_TRUE(WaitForThreadCount(baseline));
}

TEST(GnatwireLoop, QueuedDisconnectIsWrittenBeforeTheThreadEnds) {
  ScriptedBroker broker;
  ASSERT_TRUE(broker.Start());
  for (bool force : {true, false}) {
    SCOPED_TRACE(force);
    Recorder rec;
    gnatwire* gw = NewClient(&rec);
    gnatwire_connect_async(gw, "127.0.0.1", broker.Port(), 60);
    ASSERT_EQ(gnatwire_loop_start(gw), GNAT_ERR_SUCCESS);
    ASSERT_TRUE(broker.AcceptAndConnack(0));
    // Waits until the client itself has seen the CONNACK, so that the disconnect below finds an
    // established connection.
    ASSERT_TRUE(rec.WaitFor([&] { return !rec.connects.empty(); }));
    EXPECT_EQ(gnatwire_disconnect(gw), GNAT_ERR_SUCCESS);
    EXPECT_EQ(gnatwire_loop_stop(gw, force), GNAT_ERR_SUCCESS);
    ScriptedBroker::Packet p;
    // Reads on past the PINGREQ sent after CONNACK to the DISCONNECT, 0xE0. Even a forced stop has
    // to let this packet out first.
    ASSERT_TRUE(broker.ReadUntil(0xE0, &p, 2000));
    // A requested disconnect is reported once, with 0.
    EXPECT_EQ(rec.Disconnects(), std::vector<int>{0});
    EXPECT_TRUE(Closed(gw));
    gnatwire_destroy(gw);
  }
}
