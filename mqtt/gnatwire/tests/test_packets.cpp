// Packets: remaining lengths, every inbound packet against the scripted
// broker (whole, split by the broker, read a byte at a time), broken input,
// the list forms of SUBSCRIBE and UNSUBSCRIBE, size limits and the topic
// utilities.
#include <cstring>

#include "gnatwire_test_support.h"
#include "plat/socket_testing.h"

using namespace gwtest;
using qbx::testpeers::ScriptedBroker;
namespace wire = qbx::testpeers::wire;

namespace {

// Drives single passes until pred() holds, a pass fails or time runs out;
// the last pass result.
int Pump(gnatwire* gw, const std::function<bool()>& pred, int timeoutMs = 3000) {
  // Time is checked only between passes. If it runs out with pred() still false, the result is the
  // last pass's 0, the same as when pred() holds, so a 0 does not prove that the condition was
  // met. Callers check the state they waited for afterwards.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int rc = 0;
  while (!pred() && std::chrono::steady_clock::now() < deadline) {
    rc = gnatwire_loop(gw, 20, 1);
    if (rc) break;
  }
  return rc;
}

// A client connected to the scripted broker, its CONNACK and first PINGREQ
// handled.
struct Session {
  ScriptedBroker broker;
  Recorder rec;
  gnatwire* gw = nullptr;
  // A gtest ASSERT cannot be used in a constructor, so these are EXPECTs and set-up goes on after
  // a failure. The protocol version is set before the connect because CONNECT carries it.
  explicit Session(int protocol = 3) {
    EXPECT_TRUE(broker.Start());
    gw = NewClient(&rec);
    gnatwire_opts_set(gw, GNAT_OPT_PROTOCOL_VERSION, &protocol);
    EXPECT_EQ(gnatwire_connect(gw, "127.0.0.1", broker.Port(), 60), GNAT_ERR_SUCCESS);
    EXPECT_TRUE(broker.AcceptAndConnack(0));
    EXPECT_EQ(Pump(gw, [&] { return gnat_state_get(gw) == gnat_cs_connected; }), 0);
    ScriptedBroker::Packet p;
    // The PINGREQ (0xC0) has to be read here and answered with a PINGRESP (0xD0). Left in the
    // stream, it would be what a test's first ReadPacket returns in place of the reply under test.
    // Waiting for ping_t to fall back to 0 means a test starts with no ping outstanding.
    EXPECT_TRUE(broker.ReadPacket(&p));
    EXPECT_EQ(p.command, 0xC0);
    broker.Send(wire::Packet(0xD0, ""));
    EXPECT_EQ(Pump(gw, [&] { return gw->ping_t.load() == 0; }), 0);
  }
  // Members are destroyed after this body has run, so the client goes first, while the recorder it
  // was given and the broker still exist.
  ~Session() { gnatwire_destroy(gw); }
};

// Only SplitByBroker changes how SendIn writes. OneByteReads sends like Whole and depends on the
// test having set the one_byte_reads socket fault itself.
enum class Mode { Whole, SplitByBroker, OneByteReads };

// Drives the client until the broker has something to read, and reads it.
bool ReadReply(Session& s, ScriptedBroker::Packet* p) {
  // The pass result is dropped on purpose: if the client failed or stayed silent, the ReadPacket
  // below reports it through the return value.
  Pump(s.gw, [&] { return !s.broker.Silent(0); });
  return s.broker.ReadPacket(p);
}

// ASSERT in a helper returns from the helper only, so after a failed send the calling test carries
// on and stops at its next own ASSERT.
void SendIn(Session& s, Mode mode, const std::string& bytes) {
  if (mode == Mode::SplitByBroker) {
    ASSERT_TRUE(s.broker.SendSplit(bytes, 1));
  } else {
    ASSERT_TRUE(s.broker.Send(bytes));
  }
}

}  // namespace

TEST(GnatwirePackets, RemainingLengthEncoding) {
  // Each length byte holds seven bits, lowest group first, and its top bit says that another byte
  // follows. So 128 is 0 + 1*128, written 80 01, and 16383 is 127 + 127*128, written FF 7F. The
  // rows sit on both sides of each step in size. Zero needs std::string(1, '\0') because the
  // literal "\0" would make an empty string.
  struct Case {
    uint32_t length;
    std::string bytes;
  } cases[] = {{0, std::string(1, '\0')},
               {127, "\x7f"},
               {128, "\x80\x01"},
               {16383, "\xff\x7f"},
               {16384, std::string("\x80\x80\x01", 3)},
               {2097151, "\xff\xff\x7f"},
               {2097152, std::string("\x80\x80\x80\x01", 4)}};
  for (const Case& c : cases) {
    gnat_packet p;
    p.command = 0x30;
    p.remaining_length = c.length;
    ASSERT_EQ(gnat_packet_alloc(&p), GNAT_ERR_SUCCESS) << c.length;
    // Byte 0 of the buffer is the command, so the length bytes start at offset 1. For a length of
    // 128 the whole packet is 1 + 2 + 128 = 131 bytes.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(p.payload) + 1, c.bytes.size()), c.bytes) << c.length;
    EXPECT_EQ(p.packet_length, 1 + c.bytes.size() + c.length);
    gnat_packet_cleanup(&p);
  }
  gnat_packet p;
  // Four groups of seven bits reach 128^4 - 1 = 268435455, and this is one more. The refusal
  // leaves payload null, so there is no buffer to clean up.
  p.remaining_length = 268435456;
  EXPECT_EQ(gnat_packet_alloc(&p), GNAT_ERR_PAYLOAD_SIZE);
  EXPECT_EQ(p.payload, nullptr);
}

TEST(GnatwirePackets, InboundPacketsWholeSplitAndByteByByte) {
  for (Mode mode : {Mode::Whole, Mode::SplitByBroker, Mode::OneByteReads}) {
    SCOPED_TRACE(static_cast<int>(mode));
    // The session is built before the fault is set, so the handshake runs with normal reads and
    // only the packets under test come in byte by byte.
    Session s;
    if (mode == Mode::OneByteReads) {
      plat::sock::SocketFaults f;
      f.one_byte_reads = true;
      plat::sock::SetSocketFaultsForTesting(f);
    }
    ScriptedBroker::Packet p;
    auto messages = [&] { return s.rec.Messages().size(); };

    // QoS 0, retained; a large one whose remaining length takes three bytes.
    SendIn(s, mode, wire::Publish("t/a", "hi", 0, 0, false, true));
    ASSERT_EQ(Pump(s.gw, [&] { return messages() == 1; }), 0);
    // The remaining length is 2 + 5 + 20000 = 20007, which is above the two-byte limit of 16383
    // and is encoded as A7 9C 01. It is sent whole in each mode; with the fault set the client
    // still reads it one byte at a time.
    std::string big(20000, 'b');
    SendIn(s, Mode::Whole, wire::Publish("t/big", big));
    ASSERT_EQ(Pump(s.gw, [&] { return messages() == 2; }), 0);
    EXPECT_TRUE(s.broker.Silent(30));  // QoS 0 asks for nothing back

    // QoS 1: PUBACK and delivery.
    SendIn(s, mode, wire::Publish("t/b", "one", 1, 7));
    ASSERT_EQ(Pump(s.gw, [&] { return messages() == 3; }), 0);
    ASSERT_TRUE(ReadReply(s, &p));
    EXPECT_EQ(p.command, 0x40);
    EXPECT_EQ(p.Mid(), 7);

    // QoS 2: PUBREC, delivery only on PUBREL, once, even when the PUBLISH
    // and the PUBREL come twice; each PUBREL gets its PUBCOMP.
    SendIn(s, mode, wire::Publish("t/c", "two", 2, 9));
    ASSERT_TRUE(ReadReply(s, &p));
    EXPECT_EQ(p.command, 0x50);
    EXPECT_EQ(p.Mid(), 9);
    // The last argument marks the PUBLISH as a duplicate. It must be answered with a second
    // PUBREC, yet neither reach the callback nor add a second queue entry for id 9: the message
    // count stays at 3 and the queue length at 1.
    SendIn(s, mode, wire::Publish("t/c", "two", 2, 9, true));
    ASSERT_TRUE(ReadReply(s, &p));
    EXPECT_EQ(p.command, 0x50);
    EXPECT_EQ(messages(), 3u);
    EXPECT_EQ(s.gw->in_queue_len, 1);
    // The first PUBREL delivers the message and empties the queue. The second finds nothing stored
    // for id 9 but must still get a PUBCOMP, since a broker that missed the first one repeats its
    // PUBREL and would otherwise wait for good.
    for (int round = 0; round < 2; round++) {
      SendIn(s, mode, wire::Ack(0x62, 9));
      ASSERT_TRUE(ReadReply(s, &p));
      EXPECT_EQ(p.command, 0x70);
      EXPECT_EQ(p.Mid(), 9);
    }
    EXPECT_EQ(messages(), 4u);
    EXPECT_EQ(s.gw->in_queue_len, 0);

    // SUBACK with a refusal, UNSUBACK, a PINGREQ from the broker.
    SendIn(s, mode, wire::Suback(3, {1, 0x80}));
    SendIn(s, mode, wire::Unsuback(4));
    SendIn(s, mode, wire::Packet(0xC0, ""));
    // Neither SUBACK nor UNSUBACK causes a reply, so the next packet the broker reads can only be
    // the PINGRESP. The recorder's lists are read directly here, hence the lock.
    ASSERT_EQ(Pump(s.gw, [&] {
                std::lock_guard<std::mutex> l(s.rec.mu);
                return !s.rec.subacks.empty() && !s.rec.unsubscribes.empty();
              }),
              0);
    ASSERT_TRUE(ReadReply(s, &p));
    EXPECT_EQ(p.command, 0xD0);
    // Cleared only once the last reply has been read, so that the full sequence ran under one-byte
    // reads. In the other two modes no fault was set and the call changes nothing.
    plat::sock::ClearSocketFaultsForTesting();

    std::vector<Message> got = s.rec.Messages();
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].topic, "t/a");
    EXPECT_EQ(got[0].payload, "hi");
    EXPECT_TRUE(got[0].retain);
    EXPECT_EQ(got[1].payload, big);
    EXPECT_EQ(got[2].qos, 1);
    EXPECT_EQ(got[2].mid, 7);
    EXPECT_EQ(got[3].qos, 2);
    EXPECT_EQ(got[3].payload, "two");
    // The refusal code 0x80 must reach the callback unchanged beside the granted QoS 1. The empty
    // disconnect list shows that neither the duplicates nor the refusal were treated as broken
    // input.
    std::lock_guard<std::mutex> l(s.rec.mu);
    EXPECT_EQ(s.rec.subacks[0].first, 3);
    EXPECT_EQ(s.rec.subacks[0].second, (std::vector<int>{1, 0x80}));
    EXPECT_EQ(s.rec.unsubscribes, std::vector<int>{4});
    EXPECT_TRUE(s.rec.disconnects.empty());
  }
}

TEST(GnatwirePackets, BrokenInputClosesAndReports) {
  // Explicit sizes keep the zero bytes in the strings, and "a" is a separate literal because \x01a
  // would be read as one hex escape. In the row with the long topic, the body has 3 bytes: two
  // announce a topic of 5 and only one is left. Command 0x36 has both QoS bits set, and 0x60 lacks
  // the flag bits of a proper PUBREL (0x62). The last row announces 16 bytes and brings 2.
  struct Case {
    const char* name;
    std::string bytes;
    int protocol;
    int result;
  } cases[] = {
      {"five length bytes", std::string("\x30\x80\x80\x80\x80\x01", 6), 3, 2},
      {"CONNACK shorter than its fields", std::string("\x20\x01\x00", 3), 3, 2},
      {"PUBLISH with an empty topic", std::string("\x30\x02\x00\x00", 4), 3, 2},
      {"PUBLISH of QoS 3", std::string("\x36\x05\x00\x01" "a\x00\x01", 7), 3, 2},
      {"topic longer than the body", std::string("\x30\x03\x00\x05" "a", 5), 3, 2},
      {"QoS 2 PUBLISH without its id", std::string("\x34\x03\x00\x01" "a", 5), 3, 2},
      {"PUBACK without its id", std::string("\x40\x01\x00", 3), 3, 2},
      {"PUBREL with wrong flags under 3.1.1", std::string("\x60\x02\x00\x01", 4), 4, 2},
      {"unknown command", std::string("\xF0\x00", 2), 3, 2},
      {"PUBREC of an unknown id", std::string("\x50\x02\x00\x2A", 4), 3, 6},
      {"closed inside a packet", std::string("\x30\x10\x00\x01", 4), 3, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session s(c.protocol);
    ASSERT_TRUE(s.broker.Send(c.bytes));
    // Only the row expecting 7 has the broker hang up. In the other rows the broker's side stays
    // open, so the closed socket checked below is the client's own doing.
    if (c.result == 7) s.broker.CloseConnection();
    // The condition never holds, so the loop ends at the failing pass. Input that was wrongly
    // accepted would use up the full three seconds and give 0, which the next check catches.
    int rc = Pump(s.gw, [] { return false; });
    EXPECT_EQ(rc, c.result);
    // Comparing the whole list also proves that the disconnect callback ran exactly once.
    EXPECT_EQ(s.rec.Disconnects(), std::vector<int>{c.result});
    EXPECT_EQ(gnatwire_socket(s.gw), -1);
    EXPECT_TRUE(s.rec.Messages().empty());
    EXPECT_EQ(s.gw->in_queue_len, 0);
    EXPECT_EQ(s.gw->in_packet.payload, nullptr);
  }
  // The reserved command byte 0 is refused whether the rest of its packet
  // comes with it or later (it must not be taken for "no byte read yet").
  for (bool split : {false, true}) {
    SCOPED_TRACE(split ? "split" : "whole");
    Session z;
    if (split) {
      ASSERT_TRUE(z.broker.Send(std::string(1, '\0')));
      Pump(z.gw, [&] { return !z.rec.Disconnects().empty(); }, 300);
      // If the 0 had been mistaken for an unread command, these two bytes would parse as a valid
      // PINGRESP and no disconnect would follow. The send is not asserted because the client may
      // have closed the connection already.
      z.broker.Send(std::string("\xD0\x00", 2));  // a PINGRESP after it
    } else {
      ASSERT_TRUE(z.broker.Send(std::string("\x00\x00", 2)));
    }
    Pump(z.gw, [&] { return !z.rec.Disconnects().empty(); }, 3000);
    EXPECT_EQ(z.rec.Disconnects(), std::vector<int>{GNAT_ERR_PROTOCOL});
    EXPECT_EQ(gnatwire_socket(z.gw), -1);
  }

  Session s;
  s.broker.Send(std::string("\xF0\x00", 2));
  Pump(s.gw, [] { return false; });
  EXPECT_EQ(s.rec.LogLevel("Error: Unrecognised command 240"), 8);

  // A reset in the middle of a packet: the connection is lost (7).
  Session r;
  plat::sock::SocketFaults f;
  // The PUBLISH is 14 bytes long (2 of header, 2 + 3 of topic, 7 of payload), so a reset after
  // three falls inside the topic's length field. The fault is set only after the session has
  // connected, which keeps the handshake out of the count.
  f.reset_after_bytes = 3;
  plat::sock::SetSocketFaultsForTesting(f);
  r.broker.Send(wire::Publish("t/x", "payload"));
  EXPECT_EQ(Pump(r.gw, [] { return false; }), GNAT_ERR_CONN_LOST);
  plat::sock::ClearSocketFaultsForTesting();
  EXPECT_TRUE(r.rec.Messages().empty());
}

TEST(GnatwirePackets, TopicListsGoOutUnderOneId) {
  Session s;
  gnatwire_topic c{"c", 0, nullptr};
  // The third field links to the next topic, so passing &ab sends "a/b" and then "c".
  gnatwire_topic ab{"a/b", 1, &c};
  int mid = 0;
  ASSERT_EQ(gnatwire_subscribe_ex(s.gw, &mid, &ab), GNAT_ERR_SUCCESS);
  ScriptedBroker::Packet p;
  ASSERT_TRUE(s.broker.ReadPacket(&p));
  EXPECT_EQ(p.command, 0x82);
  // 2 for the id, 2 + 3 + 1 for "a/b" with its QoS and 2 + 1 + 1 for "c" with its own make 12. The
  // final QoS of 0 is appended as a one-character string, since a "\0" literal would append
  // nothing.
  EXPECT_EQ(p.body.size(), 12u);
  EXPECT_EQ(p.body, wire::U16(static_cast<uint16_t>(mid)) + wire::Text("a/b") + "\x01" + wire::Text("c") +
                        std::string(1, '\0'));
  EXPECT_EQ(s.rec.LogLevel("sending SUBSCRIBE (Mid: " + std::to_string(mid) + ")"), 48);

  // The list form of unsubscribe logs no line with this word, so the count is taken before the
  // call and compared after it. The id rises by one per packet, not per topic.
  size_t logsBefore = s.rec.CountLogs("UNSUBSCRIBE");
  int umid = 0;
  ASSERT_EQ(gnatwire_unsubscribe_ex(s.gw, &umid, &ab), GNAT_ERR_SUCCESS);
  ASSERT_TRUE(s.broker.ReadPacket(&p));
  EXPECT_EQ(p.command, 0xA2);
  EXPECT_EQ(p.body, wire::U16(static_cast<uint16_t>(umid)) + wire::Text("a/b") + wire::Text("c"));
  EXPECT_EQ(umid, mid + 1);
  EXPECT_EQ(s.rec.CountLogs("UNSUBSCRIBE"), logsBefore);

  // Every node is checked before anything goes out.
  gnatwire_topic bad2{"a/#/b", 0, nullptr};
  // The faulty node sits second, behind a good one. A client that checked while building or
  // sending would already have put "ok" on the wire, which the Silent check after these calls
  // would notice.
  gnatwire_topic first{"ok", 0, &bad2};
  gnatwire_topic null2{nullptr, 0, nullptr};
  gnatwire_topic firstOfNull{"ok", 0, &null2};
  gnatwire_topic qos3{"ok", 3, nullptr};
  gnatwire_topic badFirst{"a+", 0, nullptr};
  EXPECT_EQ(gnatwire_subscribe_ex(s.gw, nullptr, nullptr), GNAT_ERR_INVAL);
  EXPECT_EQ(gnatwire_subscribe_ex(s.gw, nullptr, &badFirst), GNAT_ERR_INVAL);
  EXPECT_EQ(gnatwire_subscribe_ex(s.gw, nullptr, &first), GNAT_ERR_INVAL);
  EXPECT_EQ(gnatwire_subscribe_ex(s.gw, nullptr, &firstOfNull), GNAT_ERR_INVAL);
  EXPECT_EQ(gnatwire_unsubscribe_ex(s.gw, nullptr, &firstOfNull), GNAT_ERR_INVAL);
  EXPECT_EQ(gnatwire_subscribe_ex(s.gw, nullptr, &qos3), GNAT_ERR_INVAL);
  EXPECT_EQ(gnatwire_subscribe(s.gw, nullptr, "ok", 3), GNAT_ERR_INVAL);
  EXPECT_EQ(gnatwire_subscribe(s.gw, nullptr, "ok", -1), GNAT_ERR_INVAL);
  EXPECT_EQ(gnatwire_subscribe(s.gw, nullptr, nullptr, 0), GNAT_ERR_INVAL);
  EXPECT_TRUE(s.broker.Silent(50));

  // The refused calls must leave the client usable. The single form also logs topic and QoS, where
  // the list form logs the id alone.
  ASSERT_EQ(gnatwire_subscribe(s.gw, &mid, "x/+", 2), GNAT_ERR_SUCCESS);
  ASSERT_TRUE(s.broker.ReadPacket(&p));
  EXPECT_EQ(p.body, wire::U16(static_cast<uint16_t>(mid)) + wire::Text("x/+") + "\x02");
  EXPECT_EQ(s.rec.LogLevel("sending SUBSCRIBE (Mid: " + std::to_string(mid) + ", Topic: x/+, QoS: 2)"), 48);
}

TEST(GnatwirePackets, PublishSizeLimitsAndMessageIds) {
  Session s;
  // One byte stands behind lengths of up to 268435456, so a call that touched the payload before
  // refusing the size would read far past it. The first call uses QoS 1 to show that a refused
  // message is not queued either.
  static const char one = 'x';
  EXPECT_EQ(gnatwire_publish(s.gw, nullptr, "t", 268435456, &one, 1, false), GNAT_ERR_PAYLOAD_SIZE);
  EXPECT_EQ(s.gw->out_queue_len, 0);
  // Within the payload limit, but topic and header make it too long for four
  // length bytes: the builder refuses before reading the payload.
  EXPECT_EQ(gnatwire_publish(s.gw, nullptr, "t", 268435455, &one, 0, false), GNAT_ERR_PAYLOAD_SIZE);
  EXPECT_EQ(gnatwire_publish(s.gw, nullptr, "t", -1, &one, 0, false), GNAT_ERR_PAYLOAD_SIZE);
  EXPECT_EQ(gnatwire_publish(s.gw, nullptr, "t/+", 1, &one, 0, false), GNAT_ERR_INVAL);
  EXPECT_EQ(gnatwire_publish(s.gw, nullptr, "", 1, &one, 0, false), GNAT_ERR_INVAL);
  EXPECT_EQ(gnatwire_publish(s.gw, nullptr, "t", 1, nullptr, 0, false), GNAT_ERR_INVAL);
  EXPECT_EQ(gnatwire_publish(s.gw, nullptr, "t", 1, &one, 3, false), GNAT_ERR_INVAL);

  // Ids skip 0 after 65535.
  s.gw->last_mid = 65534;
  // Setting last_mid directly avoids 65534 real publishes. The next id is 65535 and the one after
  // wraps past 0 to 1. The QoS 0 caller is given an id as well, although its packet does not carry
  // one.
  int mid = 0;
  ASSERT_EQ(gnatwire_publish(s.gw, &mid, "t", 1, &one, 0, false), GNAT_ERR_SUCCESS);
  EXPECT_EQ(mid, 65535);
  ASSERT_EQ(gnatwire_publish(s.gw, &mid, "t", 1, &one, 1, true), GNAT_ERR_SUCCESS);
  EXPECT_EQ(mid, 1);
  ScriptedBroker::Packet p;
  ASSERT_TRUE(s.broker.ReadPacket(&p));
  EXPECT_EQ(p.command, 0x30);
  EXPECT_EQ(p.body, wire::Text("t") + "x");
  ASSERT_TRUE(s.broker.ReadPacket(&p));
  // 0x33 is PUBLISH (0x30) plus 2 for QoS 1 plus 1 for retain. With QoS above 0 the id stands
  // between topic and payload.
  EXPECT_EQ(p.command, 0x33);
  EXPECT_EQ(p.body, wire::Text("t") + wire::U16(1) + "x");
  // The QoS 0 publish callback came when its PUBLISH was written.
  std::lock_guard<std::mutex> l(s.rec.mu);
  // Id 1 is absent because its QoS 1 message was never acknowledged by the broker.
  EXPECT_EQ(s.rec.publishes, std::vector<int>{65535});
}

TEST(GnatwireTopics, MatchingTable) {
  // "a/b/#" covers its parent "a/b", whereas "finance/+" needs a further level, which may be empty
  // as in "a/". A wildcard in first place does not match a topic starting with "$". An empty
  // filter or topic is no match, but not an error either.
  struct Case {
    const char* sub;
    const char* topic;
    bool match;
  } cases[] = {
      {"a/b/#", "a/b", true},       {"a/+", "a/", true},         {"+/+", "/finance", true},
      {"#", "$SYS/x", false},       {"$SYS/#", "$SYS/x", true},  {"a/b/c", "a/b/c", true},
      {"a/b", "a/b/c", false},      {"a/b/c", "a/b", false},     {"a/+/c", "a/x/c", true},
      {"a/+/c", "a/x/y/c", false},  {"a/#", "a/x/y", true},      {"#", "a/b", true},
      {"+", "a", true},             {"+", "a/b", false},         {"a/#/b", "a/x/b", false},
      {"", "a", false},             {"a", "", false},            {"+/b", "$x/b", false},
      {"finance/+", "finance", false},
  };
  for (const Case& c : cases) {
    // Starting from the wrong answer makes a call that never writes its result fail the row.
    bool result = !c.match;
    EXPECT_EQ(gnatwire_topic_matches_sub(c.sub, c.topic, &result), GNAT_ERR_SUCCESS);
    EXPECT_EQ(result, c.match) << c.sub << " vs " << c.topic;
  }
  bool r;
  EXPECT_EQ(gnatwire_topic_matches_sub(nullptr, "a", &r), GNAT_ERR_INVAL);
  EXPECT_EQ(gnatwire_topic_matches_sub("a", "a", nullptr), GNAT_ERR_INVAL);
}

TEST(GnatwireTopics, ChecksAndTokens) {
  // 0 accepts and 3 refuses. Publish topics may hold no wildcard; filters may, if it fills a whole
  // level and "#" comes last. The empty string passes both checks, so the refusal of an empty
  // topic by gnatwire_publish must come from elsewhere.
  struct Check {
    const char* topic;
    int pub;
    int sub;
  } checks[] = {{"a/b", 0, 0},   {"a/+/b", 3, 0}, {"a+/b", 3, 3}, {"a/#/b", 3, 3}, {"+/a/#", 3, 0},
                {"#", 3, 0},     {"a#", 3, 3},    {"+a", 3, 3},   {"/", 0, 0},     {"", 0, 0}};
  for (const Check& c : checks) {
    EXPECT_EQ(gnatwire_pub_topic_check(c.topic), c.pub) << c.topic;
    EXPECT_EQ(gnatwire_sub_topic_check(c.topic), c.sub) << c.topic;
  }
  // MQTT strings carry a two-byte length, so 65535 is the longest topic. This one is one character
  // over and, after pop_back, exactly at the limit.
  std::string longTopic(65536, 'a');
  EXPECT_EQ(gnatwire_pub_topic_check(longTopic.c_str()), GNAT_ERR_INVAL);
  EXPECT_EQ(gnatwire_sub_topic_check(longTopic.c_str()), GNAT_ERR_INVAL);
  longTopic.pop_back();
  EXPECT_EQ(gnatwire_pub_topic_check(longTopic.c_str()), GNAT_ERR_SUCCESS);

  // An empty level becomes a null pointer, not an empty string: "a//b" gives "a", null, "b". Null
  // therefore cannot mark the end of the array, and the free function has to be told the count.
  struct Tok {
    const char* sub;
    std::vector<const char*> levels;
  } toks[] = {{"a//b", {"a", nullptr, "b"}}, {"/a", {nullptr, "a"}}, {"a/b/", {"a", "b", nullptr}}, {"x", {"x"}}};
  for (const Tok& t : toks) {
    char** topics = nullptr;
    int count = 0;
    ASSERT_EQ(gnatwire_sub_topic_tokenise(t.sub, &topics, &count), GNAT_ERR_SUCCESS);
    ASSERT_EQ(count, static_cast<int>(t.levels.size())) << t.sub;
    for (int i = 0; i < count; i++) {
      if (t.levels[i]) {
        EXPECT_STREQ(topics[i], t.levels[i]);
      } else {
        EXPECT_EQ(topics[i], nullptr);
      }
    }
    EXPECT_EQ(gnatwire_sub_topic_tokens_free(&topics, count), GNAT_ERR_SUCCESS);
    EXPECT_EQ(topics, nullptr);
  }
  char** none = nullptr;
  EXPECT_EQ(gnatwire_sub_topic_tokens_free(&none, 1), GNAT_ERR_INVAL);
  EXPECT_EQ(gnatwire_sub_topic_tokens_free(nullptr, 1), GNAT_ERR_INVAL);
}

TEST(GnatwireTopics, MessageCopyAndFree) {
  char topic[] = "t/x";
  char payload[] = "abc";
  gnatwire_message src{5, topic, payload, 3, 2, true};
  // The message is allocated on the heap because gnatwire_message_free takes the struct itself
  // along with its fields and then clears the caller's pointer.
  auto* dst = static_cast<gnatwire_message*>(calloc(1, sizeof(gnatwire_message)));
  ASSERT_EQ(gnatwire_message_copy(dst, &src), GNAT_ERR_SUCCESS);
  EXPECT_EQ(dst->mid, 5);
  EXPECT_STREQ(dst->topic, "t/x");
  // A different address proves that the text was copied and not shared with the source.
  EXPECT_NE(dst->topic, topic);
  EXPECT_EQ(std::memcmp(dst->payload, "abc", 3), 0);
  EXPECT_EQ(dst->payloadlen, 3);
  EXPECT_EQ(dst->qos, 2);
  EXPECT_TRUE(dst->retain);
  gnatwire_message_free(&dst);
  EXPECT_EQ(dst, nullptr);
  gnatwire_message empty{1, topic, nullptr, 0, 0, false};
  gnatwire_message out{};
  ASSERT_EQ(gnatwire_message_copy(&out, &empty), GNAT_ERR_SUCCESS);
  EXPECT_EQ(out.payload, nullptr);
  EXPECT_EQ(out.payloadlen, 0);
  // out lives on the stack, so gnatwire_message_free must not be given it. With no payload copied,
  // the topic is the one thing to release.
  free(out.topic);
  EXPECT_EQ(gnatwire_message_copy(nullptr, &src), GNAT_ERR_INVAL);
}
