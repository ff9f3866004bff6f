// The push message format: topics, payloads, rejected shapes and the two
// name tables.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "MqttProtocol.h"
#include "mqtt_test_support.h"

namespace {

using mqtttest::CountLines;

// The tests in this fixture expect exact log line counts, so each depends on the log holding
// nothing from an earlier test.
class MqttProtocolTest : public mqtttest::LoggedTest {
 protected:
  // Parses under the fixed topic "kim", which lacks "drive.win.did.", so the result has to be a
  // CMqttMessage. That is checked for refused payloads too: the message object exists even when
  // ParseMessage returns false. The checks here do not stop the test, so callers assert the
  // pointer before they dereference it.
  std::shared_ptr<CMqttMessage> Drive(const std::string& payload, bool expectOk = true) {
    std::shared_ptr<CMqttBaseMsg> out;
    EXPECT_EQ(expectOk, CMqttProtocol().ParseMessage("kim", payload, out)) << payload;
    auto msg = std::dynamic_pointer_cast<CMqttMessage>(out);
    EXPECT_TRUE(msg) << payload;
    return msg;
  }
};

// The marker is matched as a case-sensitive substring that includes its last dot:
// "abcdrive.win.did." counts as an update topic, "drive.win.did" does not.
TEST_F(MqttProtocolTest, TopicChoosesTheMessageClass) {
  struct Case {
    const char* topic;
    bool update;
  } cases[] = {
      {"drive.win.did.300", true}, {"x/drive.win.did.300", true}, {"abcdrive.win.did.", true},
      {"drive.win.did", false},    {"kim", false},                {"Drive.Win.Did.300", false},
  };
  for (const auto& c : cases) {
    std::shared_ptr<CMqttBaseMsg> out;
    EXPECT_TRUE(CMqttProtocol().ParseMessage(c.topic, "{}", out)) << c.topic;
    ASSERT_TRUE(out) << c.topic;
    // Both casts are checked, so a message that was an instance of both classes would fail as
    // well.
    EXPECT_EQ(c.update, std::dynamic_pointer_cast<CMqttUpdateMsg>(out) != nullptr) << c.topic;
    EXPECT_EQ(!c.update, std::dynamic_pointer_cast<CMqttMessage>(out) != nullptr) << c.topic;
    // Copying byte by byte into UTF-16 is correct here only because the topics are plain ASCII.
    EXPECT_EQ(std::u16string(c.topic, c.topic + std::strlen(c.topic)), out->GetTopic());
  }
}

// Members the parser does not know, "unknown" at the top and "other" inside the detail, must not
// cause a refusal. The kick-out fields are filled beside a rename, so the detail is read without
// regard to the action.
TEST_F(MqttProtocolTest, DrivePayloadFillsTheMessage) {
  auto m = Drive(R"({"action":"ADDON_NOTI_resource_sync","ownerId":"kim","data":"d","clientKey":"0A1B2C3D4E5",
      "target":["K1","K2"],"targetPath":["/Docs/","/Docs/a.txt"],"targetId":["kim","Lee"],
      "detail":{"userName":"Kim","actionName":"rename","resourceName":"a.txt","targetSrc":"/Docs/a.txt",
                "targetDst":"/Docs/b.txt","auto-login":"on","kickoutReason":"r","kickoutCode":3,"other":1},
      "unknown":[1,2]})");
  ASSERT_TRUE(m);
  EXPECT_EQ(u"ADDON_NOTI_resource_sync", m->GetAction());
  EXPECT_EQ(u"kim", m->GetOwnerId());
  EXPECT_EQ(u"d", m->GetData());
  EXPECT_EQ(u"0A1B2C3D4E5", m->GetClientKey());
  EXPECT_EQ((std::vector<std::u16string>{u"K1", u"K2"}), m->GetTargets());
  EXPECT_EQ((std::vector<std::u16string>{u"/Docs/", u"/Docs/a.txt"}), m->GetTargetPaths());
  EXPECT_EQ((std::vector<std::u16string>{u"kim", u"Lee"}), m->GetTargetIds());
  ASSERT_TRUE(m->GetDetail());
  const Detail& d = *m->GetDetail();
  EXPECT_EQ(u"Kim", d.userName);
  EXPECT_EQ(u"rename", d.actionName);
  EXPECT_EQ(u"a.txt", d.resourceName);
  EXPECT_EQ(u"/Docs/a.txt", d.targetSrc);
  EXPECT_EQ(u"/Docs/b.txt", d.targetDst);
  EXPECT_EQ(u"on", d.autoLogin);
  EXPECT_EQ(u"r", d.kickoutReason);
  EXPECT_EQ(3, d.kickoutCode);
  // The whole payload is logged once.
  EXPECT_EQ(1u, CountLines("CMqttProtocol::ParseMqttDriveMessage:MQTTNOTI=topic:kim message:{\"action\""));
}

TEST_F(MqttProtocolTest, ValuesOfOtherTypesAndForms) {
  // Array elements: a string as it is, numbers and booleans as written, null empty.
  auto m = Drive(R"({"target":["a",2,true,null,-2.50,1e3,false],"targetPath":"not a list","targetId":{}})");
  ASSERT_TRUE(m);
  // Numbers keep their source text: going through a numeric type would lose the last zero of -2.50
  // or turn 1e3 into 1000. The null still takes a slot, which keeps later entries at their index
  // when targets are paired with paths.
  EXPECT_EQ((std::vector<std::u16string>{u"a", u"2", u"true", u"", u"-2.50", u"1e3", u"false"}), m->GetTargets());
  // A list member that is not a list counts as empty, whereas a list or object nested inside a
  // list refuses the whole payload, as the rejected shapes below show.
  EXPECT_TRUE(m->GetTargetPaths().empty());
  EXPECT_TRUE(m->GetTargetIds().empty());

  // Texts of another type stay empty; the message is still taken.
  m = Drive(R"({"action":7,"ownerId":null,"data":["x"],"clientKey":true})");
  ASSERT_TRUE(m);
  EXPECT_EQ(u"", m->GetAction());
  // An action of the wrong type ends up as the empty name, which the table maps to the update-sync
  // kind, so such a message still acts as a notice.
  EXPECT_EQ(kNotiUpdateSync, LookupNotiKind(m->GetAction()));
  EXPECT_EQ(u"", m->GetOwnerId());
  EXPECT_EQ(u"", m->GetData());
  EXPECT_EQ(u"", m->GetClientKey());
  EXPECT_FALSE(m->GetDetail());

  // An empty detail gives one with nothing in it; a null one gives none.
  m = Drive(R"({"detail":{}})");
  ASSERT_TRUE(m && m->GetDetail());
  EXPECT_EQ(u"", m->GetDetail()->actionName);
  EXPECT_EQ(0, m->GetDetail()->kickoutCode);
  m = Drive(R"({"detail":null})");
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->GetDetail());

  // Detail members of another type: empty texts, code 0.
  struct Code {
    const char* json;
    int32_t code;
  } codes[] = {{"3", 3}, {"-7", -7}, {"\"3\"", 0}, {"3.9", 3}, {"1e12", 0}, {"true", 0}, {"null", 0}};
  // A fraction is dropped (3.9 gives 3), a number too large for 32 bits gives 0 instead of a
  // wrapped or clamped value, and a quoted "3" is not converted.
  for (const auto& c : codes) {
    m = Drive(std::string(R"({"detail":{"userName":5,"kickoutCode":)") + c.json + "}}");
    ASSERT_TRUE(m && m->GetDetail()) << c.json;
    EXPECT_EQ(c.code, m->GetDetail()->kickoutCode) << c.json;
    EXPECT_EQ(u"", m->GetDetail()->userName);
  }

  // Comments are allowed; UTF-8 texts become wide texts.
  m = Drive("/* note */ {\"action\": \"ADDON_NOTI_kickout\", // the kind\n \"ownerId\": \"\xea\xb9\x80\"}");
  ASSERT_TRUE(m);
  EXPECT_EQ(kNotiKickout, LookupNotiKind(m->GetAction()));
  // The three bytes ea b9 80 decode to the single unit U+AE40. The owner is found only because the
  // line break in the payload ends the // comment before it.
  EXPECT_EQ(u"\uae40", m->GetOwnerId());
}

TEST_F(MqttProtocolTest, KickoutPayload) {
  auto m = Drive(R"({"action":"ADDON_NOTI_kickout","clientKey":"",
                     "detail":{"kickoutCode":3,"kickoutReason":"Signed in elsewhere"}})");
  ASSERT_TRUE(m && m->GetDetail());
  // The literal 7 pins the number itself; comparing with the enumerator would not notice a
  // renumbering.
  EXPECT_EQ(7, LookupNotiKind(m->GetAction()));
  EXPECT_EQ(3, m->GetDetail()->kickoutCode);
  EXPECT_EQ(u"Signed in elsewhere", m->GetDetail()->kickoutReason);
}

// Three groups are covered: text that is not one complete JSON value, valid JSON whose root is not
// an object, and objects with a member of a refused shape.
TEST_F(MqttProtocolTest, RejectedPayloadsWriteOneLine) {
  const char* rejected[] = {
      "not json", "{\"action\":", "{} trailing", "[1,2]", "\"text\"", "42", "null",
      R"({"detail":5})", R"({"detail":"x"})", R"({"detail":[]})",
      R"({"target":["a",["b"]]})", R"({"targetPath":[{}]})", R"({"targetId":[[]]})",
  };
  size_t n = 0;
  for (const char* p : rejected) {
    Drive(p, false);
    ++n;
    // The running total ties a missing or doubled line to the payload that caused it.
    EXPECT_EQ(n, CountLines("CMqttProtocol::ParseMqttDriveMessage:Parse mqtt msg failed")) << p;
  }
  // An empty payload: refused without a line.
  Drive("", false);
  EXPECT_EQ(n, CountLines("CMqttProtocol::ParseMqttDriveMessage:Parse mqtt msg failed"));
  // The payload line is written for refused messages too, once for each of the 13 payloads above,
  // but not for the empty one.
  EXPECT_EQ(n, CountLines("CMqttProtocol::ParseMqttDriveMessage:MQTTNOTI=topic:kim"));
  for (auto& l : mqtttest::LogLines()) {
    if (l.find("Parse mqtt msg failed") != std::string::npos) {
      // A malformed drive message is logged at Info, while a malformed update message is logged at
      // Error.
      EXPECT_NE(std::string::npos, l.find("Info")) << l;
    }
  }
}

TEST_F(MqttProtocolTest, MessagesBeyondTheirBoundsAreRefusedWithALine) {
  // Builds an object with one list of n equal entries: list("target", 2, "k") gives
  // {"target":["k","k"]}. The entry is not escaped, so it must not contain quotes or backslashes.
  auto list = [](const char* key, size_t n, const std::string& entry) {
    std::string p = std::string("{\"") + key + "\":[";
    for (size_t i = 0; i < n; ++i) p += (i ? ",\"" : "\"") + entry + "\"";
    return p + "]}";
  };
  const std::string longName(kMaxPushNameUnits, 'n');
  // Rows on either side of a limit differ by one entry or one character, which catches an
  // off-by-one comparison. The two oversized payloads carry a text as long as the whole bound, so
  // the JSON around it takes them past it, by 11 bytes for the drive form and 2 for the update
  // form.
  struct Case {
    const char* name;
    std::string topic;
    std::string payload;
    bool ok;
  } cases[] = {
      {"targets at the bound", "kim", list("target", kMaxPushListEntries, "k"), true},
      {"one target more", "kim", list("target", kMaxPushListEntries + 1, "k"), false},
      {"one path more", "kim", list("targetPath", kMaxPushListEntries + 1, "/"), false},
      {"one target id more", "kim", list("targetId", kMaxPushListEntries + 1, "u"), false},
      {"a name at the bound", "kim", list("targetPath", 1, longName), true},
      {"a name one longer", "kim", list("targetPath", 1, longName + "n"), false},
      {"a detail path one longer", "kim", R"({"detail":{"targetSrc":")" + longName + "n\"}}", false},
      {"a payload over its bound", "kim", "{\"data\":\"" + std::string(kMaxPushPayloadBytes, 'd') + "\"}", false},
      {"an update payload over it", "drive.win.did.1", "\"" + std::string(kMaxPushPayloadBytes, 'd') + "\"", false},
  };
  size_t refused = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::shared_ptr<CMqttBaseMsg> out;
    bool over = !c.ok;
    EXPECT_EQ(c.ok, CMqttProtocol().ParseMessage(c.topic, c.payload, out, &over));
    EXPECT_EQ(!c.ok, over);
    ASSERT_TRUE(out);
    refused += !c.ok;
    // Drive and update messages share this wording, so one total covers both topics, and an
    // accepted row must leave it unchanged.
    EXPECT_EQ(refused, CountLines(":refused a "));
  }
  // A syntax error is not a bound.
  std::shared_ptr<CMqttBaseMsg> out;
  // Starts as true, so the parser has to clear the flag itself for the check to pass.
  bool over = true;
  EXPECT_FALSE(CMqttProtocol().ParseMessage("kim", "{oops", out, &over));
  EXPECT_FALSE(over);
  for (auto& l : mqtttest::LogLines()) {
    if (l.find(":refused a ") != std::string::npos) {
      EXPECT_NE(std::string::npos, l.find("Error")) << l.substr(0, 200);
    }
  }
}

TEST_F(MqttProtocolTest, ALongPayloadIsLoggedCut) {
  // Cut at its bound, not inside a character (the Korean syllable takes 3 bytes).
  std::string payload = "{\"data\":\"" + std::string(kMaxLoggedPayloadBytes - 10, 'a') + "\xea\xb9\x80" +
                        std::string(5000, 'b') + "\"}";
  // The opening {"data":" takes 9 bytes, so with the run of a's the syllable starts one byte
  // before the bound. A plain cut at the bound would keep only the first of its three bytes.
  auto m = Drive(payload);
  ASSERT_TRUE(m);
  // Counted in UTF-16 units: the syllable is 3 bytes in the payload but 1 unit here.
  EXPECT_EQ(m->GetData().size(), kMaxLoggedPayloadBytes - 10 + 1 + 5000);  // whole in the message
  size_t lines = 0;
  for (auto& l : mqtttest::LogLines()) {
    if (l.find("MQTTNOTI=topic:kim") == std::string::npos) continue;
    ++lines;
    EXPECT_NE(std::string::npos, l.find("... (" + std::to_string(payload.size()) + " bytes)"));
    // Searches for five b's because the word "bytes" in the cut marker already contains one.
    EXPECT_EQ(std::string::npos, l.find("bbbbb"));
    // The extra 200 leaves room for the line's prefix and the cut marker.
    EXPECT_LT(l.size(), kMaxLoggedPayloadBytes + 200);
  }
  EXPECT_EQ(1u, lines);
}

TEST_F(MqttProtocolTest, SameNoticeComparesEveryFieldAndOnlyTheTargetsLeft) {
  const std::string base =
      R"({"action":"ADDON_NOTI_resource_sync","ownerId":"o","clientKey":"CK","data":"d","target":["A","B"],)"
      R"("targetPath":["/p/","/q/"],"targetId":["kim"],"detail":{"userName":"u","actionName":"rename",)"
      R"("resourceName":"r","targetSrc":"/s","targetDst":"/d","auto-login":"on","kickoutReason":"k","kickoutCode":1}})";
  auto a = Drive(base);
  ASSERT_TRUE(a);
  // The second message comes from a separate parse, so equality must rest on the contents and not
  // on shared objects.
  EXPECT_TRUE(a->SameNotice(*Drive(base)));
  // Each variant differs from the base in one field.
  struct Case {
    const char* from;
    const char* to;
  } cases[] = {
      {"resource_sync", "update_sync"}, {R"("ownerId":"o")", R"("ownerId":"p")"},
      {R"("clientKey":"CK")", R"("clientKey":"CL")"}, {R"("data":"d")", R"("data":"e")"},
      {R"(["A","B"])", R"(["A","C"])"}, {R"(["A","B"])", R"(["A"])"}, {R"(["/p/","/q/"])", R"(["/p/"])"},
      {R"(["kim"])", R"(["lee"])"}, {R"("userName":"u")", R"("userName":"v")"},
      {R"("actionName":"rename")", R"("actionName":"move")"}, {R"("resourceName":"r")", R"("resourceName":"s")"},
      {R"("targetSrc":"/s")", R"("targetSrc":"/t")"}, {R"("targetDst":"/d")", R"("targetDst":"/e")"},
      {R"("auto-login":"on")", R"("auto-login":"off")"}, {R"("kickoutReason":"k")", R"("kickoutReason":"l")"},
      {R"("kickoutCode":1)", R"("kickoutCode":2)"},
  };
  for (const auto& c : cases) {
    std::string p = base;
    // Only the first match is replaced, so each "from" text has to be present in the base and
    // specific enough to hit its own field. A text that is absent would make replace throw.
    p.replace(p.find(c.from), std::string(c.from).size(), c.to);
    auto b = Drive(p);
    ASSERT_TRUE(b) << p;
    EXPECT_FALSE(a->SameNotice(*b)) << c.to;
    // Asked both ways because a comparison that walks only one side's list would accept ["A"]
    // against ["A","B"] in one direction.
    EXPECT_FALSE(b->SameNotice(*a)) << c.to;
  }
  auto other = Drive(base);
  // The topic is part of the comparison, which is why the handler queues the same payload
  // separately for "kim" and "lee".
  other->SetTopic(u"lee");
  EXPECT_FALSE(a->SameNotice(*other));
  // A detail against none, and the targets not yet popped.
  EXPECT_FALSE(a->SameNotice(*Drive(base.substr(0, base.find(R"(,"detail")")) + "}")));
  auto popped = Drive(base);
  // This copy is left with ["B"] while the other still has ["A","B"], so they differ until the
  // other pops its "A" as well.
  popped->PopTarget();
  EXPECT_FALSE(a->SameNotice(*popped));
  a->PopTarget();
  EXPECT_TRUE(a->SameNotice(*popped));
}

TEST_F(MqttProtocolTest, UpdateMessages) {
  std::shared_ptr<CMqttBaseMsg> out;
  // Any valid JSON text, not only objects.
  for (const char* p : {"{\"version\":\"5.3\"}", "[1]", "\"x\"", "// c\n 3"})
    EXPECT_TRUE(CMqttProtocol().ParseMessage("drive.win.did.300", p, out)) << p;
  // An empty payload returns false without a failure line, just as for drive messages.
  EXPECT_FALSE(CMqttProtocol().ParseMessage("drive.win.did.300", "", out));
  EXPECT_EQ(0u, CountLines("ParseMqttUpdateMsg:Parse mqtt msg failed"));
  EXPECT_FALSE(CMqttProtocol().ParseMessage("drive.win.did.300", "{oops", out));
  ASSERT_TRUE(std::dynamic_pointer_cast<CMqttUpdateMsg>(out));
  auto lines = mqtttest::LogLines();
  size_t errors = 0;
  for (auto& l : lines)
    if (l.find("CMqttProtocol::ParseMqttUpdateMsg:Parse mqtt msg failed") != std::string::npos) {
      ++errors;
      EXPECT_NE(std::string::npos, l.find("Error")) << l;
    }
  EXPECT_EQ(1u, errors);
}

// An unmatched kind name gives 0, the same number as update_sync, so callers cannot tell the two
// apart. For detail actions 0 has no name of its own and means no known action. Both tables
// compare exactly, including case and trailing spaces.
TEST(MqttNameTables, KindsAndActions) {
  struct Kind {
    const char16_t* name;
    int32_t kind;
  } kinds[] = {
      {u"ADDON_NOTI_update_sync", 0},        {u"ADDON_NOTI_update_share_folder", 1},
      {u"ADDON_NOTI_remove_share_folder", 2}, {u"ADDON_NOTI_resource_sync", 3},
      {u"ADDON_NOTI_group_update", 4},       {u"ADDON_NOTI_public_group_update", 5},
      {u"ADDON_NOTI_update_quota", 6},       {u"ADDON_NOTI_kickout", 7},
      {u"ADDON_NOTI_update_config", 9},      {u"ADDON_NOTI_lct", 10},
      {u"ADDON_NOTI_KICKOUT", 0},            {u"", 0},
      {u"ADDON_NOTI_lct ", 0},
  };
  for (const auto& k : kinds) EXPECT_EQ(k.kind, LookupNotiKind(k.name)) << std::string(k.name, k.name + 4);
  struct Action {
    const char16_t* name;
    int32_t action;
  } actions[] = {
      {u"fileLock", 1}, {u"fileUnLock", 2}, {u"sharedFolder", 3}, {u"cancelShared", 4}, {u"changeAuth", 5},
      {u"rename", 7},   {u"move", 8},       {u"sharedRootRename", 9}, {u"Rename", 0}, {u"fileunlock", 0}, {u"", 0},
  };
  for (const auto& a : actions) EXPECT_EQ(a.action, LookupDetailAction(a.name));
  // An unknown name is still unknown the second time (and gives no entry).
  EXPECT_EQ(0, LookupDetailAction(u"Rename"));
}

TEST(MqttMessageRecord, PopsAndDetailCopies) {
  CMqttMessage m;
  m.AddTarget(u"a");
  m.AddTarget(u"b");
  EXPECT_TRUE(m.HasTarget());
  m.AddTarget(u"c");
  // Targets leave in the order they were added, also when one is added after the list was first
  // checked.
  EXPECT_EQ(u"a", m.PopTarget());
  EXPECT_EQ((std::vector<std::u16string>{u"b", u"c"}), m.GetTargets());  // what is left
  EXPECT_EQ(u"b", m.PopTarget());
  EXPECT_EQ(u"c", m.PopTarget());
  EXPECT_FALSE(m.HasTarget());
  // Popping an empty list is allowed and returns an empty text. A null entry in the payload is
  // also stored as an empty text, so only HasTarget tells the two cases apart.
  EXPECT_EQ(u"", m.PopTarget());
  EXPECT_EQ(u"", m.PopTargetPath());
  Detail d;
  d.userName = u"x";
  m.SetDetail(d);
  auto first = m.GetDetail();
  d.userName = u"y";
  m.SetDetail(d);
  // A pointer obtained earlier sees the new values after SetDetail, so code that needs the old
  // ones must copy the record first.
  EXPECT_EQ(first, m.GetDetail());  // the same record, overwritten
  EXPECT_EQ(u"y", m.GetDetail()->userName);
}

}  // namespace
