/*
 * Turns the topic and JSON payload of a push message into a message object, and maps action names
 * to the codes the handlers switch on. ParseMessage chooses the message class by topic, checks the
 * size and hands over to one of two parsers. The update parser only checks that the payload is
 * JSON; the drive parser reads the fields into a scratch message and moves it to the output when
 * every check has passed. Exceeded bounds are reported apart from malformed input, through
 * overBounds. The message class also hands out its list entries one at a time and compares what is
 * left of them.
 */
#include "MqttProtocol.h"

#include <json/json.h>

#include <algorithm>
#include <limits>
#include <map>

#include "LogManager.h"
#include "TextConvert.h"

namespace {

// The table is built on first use, which C++ makes thread-safe for a local static, and is not
// changed afterwards.
const std::map<std::u16string, int32_t>& NotiKindTable() {
  static const std::map<std::u16string, int32_t> table = {
      {u"ADDON_NOTI_update_sync", kNotiUpdateSync},
      {u"ADDON_NOTI_update_share_folder", kNotiUpdateShareFolder},
      {u"ADDON_NOTI_remove_share_folder", kNotiRemoveShareFolder},
      {u"ADDON_NOTI_resource_sync", kNotiResourceSync},
      {u"ADDON_NOTI_group_update", kNotiGroupUpdate},
      {u"ADDON_NOTI_public_group_update", kNotiPublicGroupUpdate},
      {u"ADDON_NOTI_update_quota", kNotiUpdateQuota},
      {u"ADDON_NOTI_kickout", kNotiKickout},
      {u"ADDON_NOTI_update_config", kNotiUpdateConfig},
      {u"ADDON_NOTI_lct", kNotiLct},
  };
  return table;
}

const std::map<std::u16string, int32_t>& DetailActionTable() {
  static const std::map<std::u16string, int32_t> table = {
      {u"fileLock", kDetailFileLock},         {u"fileUnLock", kDetailFileUnLock},
      {u"sharedFolder", kDetailSharedFolder}, {u"cancelShared", kDetailCancelShared},
      {u"changeAuth", kDetailChangeAuth},     {u"rename", kDetailRename},
      {u"move", kDetailMove},                 {u"sharedRootRename", kDetailSharedRootRename},
  };
  return table;
}

// The match is exact and case-sensitive: "fileLock" is found, "filelock" is not. 0 stands for a
// name that is not in the table.
int32_t Lookup(const std::map<std::u16string, int32_t>& table, const std::u16string& name) {
  auto it = table.find(name);
  return it == table.end() ? 0 : it->second;
}

// Parses `payload` as JSON with comments allowed and nothing after the value.
bool ParseJsonText(const std::string& payload, Json::Value* root) {
  Json::CharReaderBuilder builder;
  builder["allowComments"] = true;
  builder["collectComments"] = false;
  builder["failIfExtra"] = true;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  // The JSON reader reports bad syntax by its return value but throws when the nesting gets too
  // deep; both end as false here.
  try {
    return reader->parse(payload.data(), payload.data() + payload.size(), root, &errors);
  } catch (const std::exception&) {
    return false;
  }
}

// Text that can't be converted becomes empty, so no conversion error leaves the parser.
std::u16string Wide(const std::string& s) {
  try {
    return Utf8ToWide(s);
  } catch (const std::exception&) {
    return {};
  }
}

// The member as text when it is a JSON string, else empty.
std::u16string StringMember(const Json::Value& obj, const char* key) {
  // find takes the key as a begin and end pointer and gives null for a missing member, without
  // adding one. It accepts only an object or null as `obj`, so callers check the type first.
  const Json::Value* v = obj.find(key, key + std::char_traits<char>::length(key));
  if (!v || !v->isString()) return {};
  return Wide(v->asString());
}

// An element of a target list as text: a string unchanged, a number or a
// boolean in its JSON text form, null as an empty text. False for an array
// or an object (the message is refused).
bool ElementText(const Json::Value& v, const std::string& payload, std::u16string* out) {
  switch (v.type()) {
    case Json::nullValue: out->clear(); return true;
    case Json::stringValue: *out = Wide(v.asString()); return true;
    case Json::booleanValue: *out = v.asBool() ? u"true" : u"false"; return true;
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue: {
      // The number as the payload wrote it.
      ptrdiff_t start = v.getOffsetStart(), limit = v.getOffsetLimit();
      // The offsets count from the start of the parsed text, so `payload` must be the very string
      // that was parsed. Copying from it keeps the sender's spelling: 1.50 stays "1.50" and 1e3
      // stays "1e3".
      if (start >= 0 && limit > start && static_cast<size_t>(limit) <= payload.size())
        *out = Wide(payload.substr(static_cast<size_t>(start), static_cast<size_t>(limit - start)));
      else
        *out = Wide(v.asString());
      return true;
    }
    default: return false;
  }
}

// Why a payload was refused; empty when it was not for a bound.
struct Refusal {
  // ParseMqttDriveMessage tells the two kinds of failure apart by this text alone, so each bound
  // check that fails has to fill it.
  std::u16string bound;
};

std::u16string Num(size_t v) { return Wide(std::to_string(v)); }

// False (with the reason) for a name longer than its bound.
bool NameWithinBound(const std::u16string& text, const char* key, Refusal* why) {
  // The length is counted in UTF-16 units, so a character outside the basic plane counts as two.
  if (text.size() <= kMaxPushNameUnits) return true;
  why->bound = u"a name of " + Num(text.size()) + u" characters in \"" + Wide(key) + u"\" (bound " +
               Num(kMaxPushNameUnits) + u")";
  return false;
}

// Fills one list from an array member; other types leave it empty.
bool ReadList(const Json::Value& root, const char* key, const std::string& payload,
              void (CMqttMessage::*add)(const std::u16string&), CMqttMessage& msg, Refusal* why) {
  const Json::Value* v = root.find(key, key + std::char_traits<char>::length(key));
  if (!v || !v->isArray()) return true;
  // Checked before memory is reserved for the entries.
  if (v->size() > kMaxPushListEntries) {
    why->bound = u"a list of " + Num(v->size()) + u" entries in \"" + Wide(key) + u"\" (bound " +
                 Num(kMaxPushListEntries) + u")";
    return false;
  }
  std::vector<std::u16string> texts;
  texts.reserve(v->size());
  for (const Json::Value& e : *v) {
    std::u16string t;
    // A nested array or object fails with `why` still empty and so counts as malformed, while a
    // name that is too long fills it.
    if (!ElementText(e, payload, &t) || !NameWithinBound(t, key, why)) return false;
    texts.push_back(std::move(t));
  }
  for (auto& t : texts) (msg.*add)(t);
  return true;
}

// The payload as the Info line holds it: whole up to its bound, else cut
// there (not inside a character) with its size.
std::u16string LoggedPayload(const std::string& payload) {
  if (payload.size() <= kMaxLoggedPayloadBytes) return Wide(payload);
  // Bytes of the form 10xxxxxx continue a UTF-8 character. If the first byte to be left out is one
  // of them, the cut moves back to the start of that character, which is then left out whole.
  size_t cut = kMaxLoggedPayloadBytes;
  while (cut > 0 && (static_cast<unsigned char>(payload[cut]) & 0xC0) == 0x80) --cut;
  return Wide(payload.substr(0, cut)) + u"... (" + Num(payload.size()) + u" bytes)";
}

// A number as a signed 32-bit value (0 when it is none or out of range).
int32_t Int32Of(const Json::Value& v) {
  if (v.isInt()) return v.asInt();
  if (v.type() == Json::realValue) {
    double d = v.asDouble();
    // Converting a double outside the range of the integer is undefined, so the range is tested
    // first; NaN fails the test too. A fraction is cut off: 3.9 gives 3.
    if (d >= std::numeric_limits<int32_t>::min() && d <= std::numeric_limits<int32_t>::max())
      return static_cast<int32_t>(d);
  }
  return 0;
}

void LogLine(int32_t level, const char16_t* source, std::u16string_view text) {
  std::u16string line = source;
  line += text;
  WriteLog(kMqttLogCategory, level, line);
}

}  // namespace

int32_t LookupNotiKind(const std::u16string& name) { return Lookup(NotiKindTable(), name); }
int32_t LookupDetailAction(const std::u16string& name) { return Lookup(DetailActionTable(), name); }

CMqttBaseMsg::~CMqttBaseMsg() = default;
void CMqttBaseMsg::SetTopic(const std::u16string& topic) { m_topic = topic; }
std::u16string CMqttBaseMsg::GetTopic() const { return m_topic; }

// Advances an index instead of erasing the front, so the remaining entries don't move. Entries
// before m_next have been moved from and must not be read. Once the list is used up it is reset.
// An empty list gives an empty text, which looks the same as an empty entry.
std::u16string CMqttMessage::PoppedList::Pop() {
  if (Empty()) return {};
  std::u16string first = std::move(m_items[m_next++]);
  if (Empty()) {
    m_items.clear();
    m_next = 0;
  }
  return first;
}

std::vector<std::u16string> CMqttMessage::PoppedList::Rest() const {
  return std::vector<std::u16string>(m_items.begin() + static_cast<ptrdiff_t>(m_next), m_items.end());
}

// Compares only what has not been popped: "a, b, c" after one Pop equals a fresh "b, c".
bool CMqttMessage::PoppedList::SameRest(const PoppedList& other) const {
  return std::equal(m_items.begin() + static_cast<ptrdiff_t>(m_next), m_items.end(),
                    other.m_items.begin() + static_cast<ptrdiff_t>(other.m_next), other.m_items.end());
}

bool CMqttMessage::SameNotice(const CMqttMessage& other) const {
  if (m_topic != other.m_topic || m_action != other.m_action || m_ownerId != other.m_ownerId ||
      m_clientKey != other.m_clientKey || m_data != other.m_data || m_targetIds != other.m_targetIds ||
      !m_targets.SameRest(other.m_targets) || !m_targetPaths.SameRest(other.m_targetPaths))
    return false;
  // Two messages without details match; one with and one without don't, even if the details are
  // all empty.
  if (!m_detail || !other.m_detail) return !m_detail == !other.m_detail;
  const Detail& a = *m_detail;
  const Detail& b = *other.m_detail;
  return a.userName == b.userName && a.actionName == b.actionName && a.resourceName == b.resourceName &&
         a.targetSrc == b.targetSrc && a.targetDst == b.targetDst && a.autoLogin == b.autoLogin &&
         a.kickoutReason == b.kickoutReason && a.kickoutCode == b.kickoutCode;
}

// An existing Detail is overwritten in place, so anyone holding the same pointer sees the new
// values.
void CMqttMessage::SetDetail(const Detail& detail) {
  if (m_detail)
    *m_detail = detail;
  else
    m_detail = std::make_shared<Detail>(detail);
}

CMqttProtocol::~CMqttProtocol() = default;

// `out` is set, with its topic, before the first check, so the caller has an object to ask for the
// topic even when the result is false. overBounds may be null.
bool CMqttProtocol::ParseMessage(const std::string& topic, const std::string& payload,
                                 std::shared_ptr<CMqttBaseMsg>& out, bool* overBounds) {
  if (overBounds) *overBounds = false;
  std::u16string wideTopic = Wide(topic);
  const bool update = wideTopic.find(u"drive.win.did.") != std::u16string::npos;
  std::shared_ptr<CMqttUpdateMsg> updateMsg;
  std::shared_ptr<CMqttMessage> driveMsg;
  if (update) {
    out = updateMsg = std::make_shared<CMqttUpdateMsg>();
  } else {
    out = driveMsg = std::make_shared<CMqttMessage>();
  }
  out->SetTopic(wideTopic);
  // Stands before the parsers so that an oversized payload is neither logged nor parsed.
  if (payload.size() > kMaxPushPayloadBytes) {
    LogLine(LogLevelError, update ? u"CMqttProtocol::ParseMqttUpdateMsg" : u"CMqttProtocol::ParseMqttDriveMessage",
            u":refused a payload of " + Num(payload.size()) + u" bytes (bound " + Num(kMaxPushPayloadBytes) +
                u") on topic " + wideTopic);
    if (overBounds) *overBounds = true;
    return false;
  }
  return update ? ParseMqttUpdateMsg(payload, *updateMsg) : ParseMqttDriveMessage(payload, *driveMsg, overBounds);
}

// Nothing from the payload is stored in `msg`; true means only that it is well-formed JSON.
bool CMqttProtocol::ParseMqttUpdateMsg(const std::string& payload, CMqttUpdateMsg& msg) {
  if (payload.empty()) return false;
  static constexpr char16_t kSource[] = u"CMqttProtocol::ParseMqttUpdateMsg";
  LogLine(LogLevelInfo, kSource, u":MQTTNOTI=topic:" + msg.GetTopic() + u" message:" + LoggedPayload(payload));
  Json::Value root;
  if (!ParseJsonText(payload, &root)) {
    LogLine(LogLevelError, kSource, u":Parse mqtt msg failed");
    return false;
  }
  return true;
}

bool CMqttProtocol::ParseMqttDriveMessage(const std::string& payload, CMqttMessage& msg, bool* overBounds) {
  if (overBounds) *overBounds = false;
  if (payload.empty()) return false;
  static constexpr char16_t kSource[] = u"CMqttProtocol::ParseMqttDriveMessage";
  // Logged before parsing, so a payload that is refused below can still be found in the log.
  LogLine(LogLevelInfo, kSource, u":MQTTNOTI=topic:" + msg.GetTopic() + u" message:" + LoggedPayload(payload));
  Json::Value root;
  // A root that is not an object, a "detail" that is neither an object nor
  // null and a list element that is an array or an object are refused like
  // a syntax error.
  bool ok = ParseJsonText(payload, &root) && root.isObject();
  // The 6 is the length of "detail", as find wants the end of the key; the 11 for "kickoutCode"
  // below works the same way.
  const Json::Value* detail = ok ? root.find("detail", "detail" + 6) : nullptr;
  if (ok && detail && !detail->isNull() && !detail->isObject()) ok = false;
  CMqttMessage parsed;
  // The final move replaces `msg` as a whole, so the topic has to be carried over or it would be
  // lost.
  parsed.SetTopic(msg.GetTopic());
  Refusal why;
  if (ok) {
    parsed.SetAction(StringMember(root, "action"));
    parsed.SetOwnerId(StringMember(root, "ownerId"));
    parsed.SetData(StringMember(root, "data"));
    // The chain stops at the first list that fails, so `why` describes that one.
    ok = ReadList(root, "target", payload, &CMqttMessage::AddTarget, parsed, &why) &&
         ReadList(root, "targetPath", payload, &CMqttMessage::AddTargetPath, parsed, &why) &&
         ReadList(root, "targetId", payload, &CMqttMessage::AddTargetId, parsed, &why);
  }
  Detail d;
  if (ok && detail && detail->isObject()) {
    d.userName = StringMember(*detail, "userName");
    d.actionName = StringMember(*detail, "actionName");
    d.resourceName = StringMember(*detail, "resourceName");
    d.targetSrc = StringMember(*detail, "targetSrc");
    d.targetDst = StringMember(*detail, "targetDst");
    d.autoLogin = StringMember(*detail, "auto-login");
    d.kickoutReason = StringMember(*detail, "kickoutReason");
    if (const Json::Value* code = detail->find("kickoutCode", "kickoutCode" + 11)) d.kickoutCode = Int32Of(*code);
    ok = NameWithinBound(d.userName, "userName", &why) && NameWithinBound(d.resourceName, "resourceName", &why) &&
         NameWithinBound(d.targetSrc, "targetSrc", &why) && NameWithinBound(d.targetDst, "targetDst", &why);
  }
  // A broken bound also makes `ok` false, so this test has to come before the general one, or
  // overBounds would never be set here.
  if (!why.bound.empty()) {
    LogLine(LogLevelError, kSource, u":refused " + why.bound + u" on topic " + msg.GetTopic());
    if (overBounds) *overBounds = true;
    return false;
  }
  if (!ok) {
    LogLine(LogLevelInfo, kSource, u":Parse mqtt msg failed");
    return false;
  }
  parsed.SetClientKey(StringMember(root, "clientKey"));
  // With a missing or null "detail" the message has none at all, a difference that SameNotice
  // takes into account.
  if (detail && detail->isObject()) parsed.SetDetail(d);
  msg = std::move(parsed);
  return true;
}
