// A host program for the agent tests: starts one agent server through
// QBXCommAgent.dll's exports with a recording sink and serves until it is
// ended. Built twice: as agent_test_host ("--type N", "--nosink") and as the
// stand-in QBXSync.exe (no arguments: a sync server, type 1), which the sync
// client starts when the sync pipe is absent.
//
// Every sink call appends one UTF-8 line "<operation> key=value ..." to the
// file named by QBX_AGENT_RECORD (when set). The answers are fixed values the
// tests check field by field (agent_test_values.h).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unistd.h>

#include "CommAgent.h"
#include "agent_test_values.h"
#include "plat/process.h"
#include "plat/utf.h"

namespace {

// Turns decoded agent requests into text lines and predictable answers that a test can compare.
// main picks one of three sinks by server type and hands it to HVOAS_StartAgentServer; sink
// methods then log through Record and fill the output structs they are given. g_record has to be
// set before the server starts, because sink calls read it, and g_lock keeps lines from concurrent
// calls whole. main sleeps until a signal sets g_quit, then stops the server while the sinks still
// exist.
std::mutex g_lock;
std::string g_record;

// Opens and closes the file for each line, so a test polling it sees the line at once. Append mode
// keeps lines that the client process writes to the same file. If the file cannot be opened, the
// line is dropped silently.
void Record(const std::string& line) {
  std::lock_guard<std::mutex> g(g_lock);
  // An empty name turns recording off, while the sinks go on answering.
  if (g_record.empty()) return;
  FILE* f = std::fopen(g_record.c_str(), "ab");
  if (!f) return;
  std::fprintf(f, "%s\n", line.c_str());
  std::fclose(f);
}

// The limit is the field's capacity in UTF-16 units, not in bytes.
std::string U8(const char16_t* text, size_t units) {
  return plat::Utf16To8(std::u16string(text, AgentTextLength(text, units)));
}
std::string U8(const std::u16string& s) { return plat::Utf16To8(s); }
// Widening to int64_t keeps unsigned 32-bit ids positive and prints a bool as 0 or 1.
std::string N(int64_t v) { return std::to_string(v); }

class HalvoSink : public IHalvoReqEvent {
 public:
  void OnRequestShareInfo(uint32_t id, uint32_t sender, const char16_t* path, PIPE_SHARE_INFO* out) override {
    bool zero = true;
    // Checks each byte of the output, padding included, and has to run before the first field is
    // set. The record line then shows whether the struct arrived cleared.
    for (size_t i = 0; i < sizeof *out; ++i) zero = zero && reinterpret_cast<uint8_t*>(out)[i] == 0;
    std::u16string p(path);
    Record("OnRequestShareInfo id=" + N(id) + " sender=" + N(sender) + " path=" + U8(p) + " zero=" + N(zero));
    // A path containing "unknown" leaves the struct as received, which gives tests a not-found
    // answer.
    if (p.find(u"unknown") != std::u16string::npos) return;
    out->flagSet1 = 0x11;
    // Returns the sender, so the client can confirm that its header value arrived.
    out->value1 = static_cast<int32_t>(sender);
    CopyAgentText(out->text1, 1024, path);
    CopyAgentText(out->text2, 64, u"second");
    out->value5 = agenttest::kShareValue5;
    out->kind = 2;
    out->attrBit17 = 0;
    out->shareLinkValue = agenttest::kShareLinkValue;
    out->shareLinkConfig = 0xABCD;
    CopyAgentText(out->itemText, 1024, (u"item:" + p).c_str());
    out->found = 1;
    out->noSyncRunning = 1;
  }
  void OnRequestServiceInfo(PIPE_SERVICE_INFO* out) override {
    // The presets are logged before the change below, so the line shows what the caller had put
    // in. Only mailWebPermission is replaced; useVersion goes back as it came.
    Record("OnRequestServiceInfo preset=" + N(out->useVersion) + "," + N(out->mailWebPermission));
    out->mailWebPermission = 7;
  }
  void OnRequestSharedFolderUseVersionInfo(const char16_t* path, int32_t* out) override {
    Record("OnRequestSharedFolderUseVersionInfo path=" + U8(path, 1024) + " preset=" + N(*out));
    *out = 42;
  }
  void OnShlExtShareAction(uint32_t id, uint32_t sender, const PIPE_SHARE_ACTION* a) override {
    Record("OnShlExtShareAction id=" + N(id) + " sender=" + N(sender) + " action=" + N(a->action) +
           " path=" + U8(a->path, 1024) + " v1=" + N(a->value1) + " v2=" + N(a->value2));
  }
  void OnShlExtAddonAction(uint32_t id, uint32_t sender, const PIPE_ADDON_ACTION* a) override {
    std::string items;
    // The items start right after the fixed struct and lie kAgentItemEntrySize bytes apart, so
    // item 2 begins at p + 2 * kAgentItemEntrySize.
    const uint8_t* p = reinterpret_cast<const uint8_t*>(a) + sizeof *a;
    for (int i = 0; i < a->count; ++i)
      items += (i ? "," : "") + U8(reinterpret_cast<const char16_t*>(p + i * kAgentItemEntrySize), 1048);
    Record("OnShlExtAddonAction context=" + N(a->context) + " action=" + N(a->action) + " count=" +
           N(a->count) + " n=" + N(a->length) + " items=" + items);
  }
  // The first answer field repeats the query's count and the others are fixed at 2 and 3, so
  // swapped fields show up whenever the count differs from both.
  void OnLockInfo(const PIPE_LOCK_QUERY* q, PIPE_RES_LOCK_INFO* out) override {
    Record("OnLockInfo count=" + N(q->count) + " n=" + N(q->length));
    *out = {q->count, 2, 3};
  }
  void OnSyncIdentKey(uint32_t id, uint32_t sender, const PIPE_SYNC_IDENT_KEY* key) override {
    std::string hex;
    char b[4];
    for (int i = 0; i < key->length; ++i) {
      // Two digits per byte keep the key readable without separators: 0x0a becomes "0a". The
      // buffer needs three chars for this, including the NUL.
      std::snprintf(b, sizeof b, "%02x", key->key[i]);
      hex += b;
    }
    Record("OnSyncIdentKey length=" + N(key->length) + " key=" + hex);
  }
  void OnShlExtQueryLoginInfo(uint32_t id, uint32_t sender, PIPE_LOGIN_STATE* out) override {
    Record("OnShlExtQueryLoginInfo");
    out->state = 1;
    CopyAgentText(out->account, 64, agenttest::kAccount);
  }
  int32_t OnCancelConnection(uint16_t value, bool flag) override {
    Record("OnCancelConnection value=" + N(value) + " flag=" + N(flag));
    // The addition is done in int, so 65535 gives 65536 and does not wrap to 0.
    return value + 1;
  }
  bool OnRequest107(PIPE_MSG_HEADER* message) override {
    Record("OnRequest107 length=" + N(message->length));
    return false;  // the main program declines
  }
  int32_t OnHasTargetFileLink(uint32_t id, uint32_t sender, const char16_t* path) override {
    Record("OnHasTargetFileLink path=" + U8(path, 1024));
    // Answers with the path's length in UTF-16 units, which ties the result to the text received:
    // "C:\a" gives 4.
    return static_cast<int32_t>(std::u16string(path).size());
  }
  bool OnIsMalware(const char16_t* path) override {
    Record("OnIsMalware path=" + U8(path, 1024));
    return std::u16string(path).find(u"virus") != std::u16string::npos;
  }
  // This and the next method return different constants and log nothing, so a mix-up between the
  // two requests shows in the answer alone.
  int32_t OnGetPersonalOffState() override { return 11; }
  int32_t OnGetIsWebOffice() override { return 12; }
  void OnConfigSyncSetting() override { Record("OnConfigSyncSetting"); }
  void OnChangeOlbrixDriveFolderIcon(const std::u16string& path, int32_t value) override {
    Record("OnChangeOlbrixDriveFolderIcon path=" + U8(path) + " value=" + N(value));
  }
  void OnChangeFolderIcon(const std::u16string& path, const uint8_t* record) override {
    uint64_t sum = 0;
    // One sum over the whole record shows changed or missing bytes without dumping them, though it
    // cannot reveal bytes that merely swapped places.
    for (uint32_t i = 0; i < kFolderIconRecordSize; ++i) sum += record[i];
    Record("OnChangeFolderIcon path=" + U8(path) + " sum=" + N(static_cast<int64_t>(sum)));
  }
  void OnShowConfigSyncSettingDlg() override { Record("OnShowConfigSyncSettingDlg"); }
  void OnGetThumbNeedLoginInfo(AGENT_THUMB_LOGIN_VALUES* out) override {
    out->port = 443;
    out->account = agenttest::kAccount;
    out->domain = agenttest::kDomain;
    out->service = agenttest::kService;
    out->cookie = agenttest::kCookie;
  }
  bool OnGetAccessRestrictionStatus() override { return true; }
  void OnShowAccessRestrictionWindow() override { Record("OnShowAccessRestrictionWindow"); }
};

class SyncSink : public ISyncReqEvent {
 public:
  void OnSyncManual(uint32_t id, uint32_t sender, const PIPE_SYNC_REQ* b) override {
    // The second text is logged by length only, which is enough to show where a long text was cut.
    Record("OnSyncManual id=" + N(id) + " sender=" + N(sender) + " t1=" + U8(b->text1, 2048) +
           " t2len=" + N(AgentTextLength(b->text2, 2048)));
  }
  void OnSyncAuto(uint32_t id, uint32_t sender, const PIPE_SYNC_REQ* b) override {
    Record("OnSyncAuto id=" + N(id) + " t1=" + U8(b->text1, 2048));
  }
  void OnSyncConfig(uint32_t id, uint32_t sender, const PIPE_SYNC_CONFIG_LIST* b) override {
    std::string e;
    // Walks the record's three entries whatever b->count says, so the index stays inside the array
    // and unused entries are logged too.
    for (int i = 0; i < 3; ++i) e += " e" + N(i) + "=" + N(b->entries[i].kind) + ":" + U8(b->entries[i].path1, 1024);
    Record("OnSyncConfig count=" + N(b->count) + " t1=" + U8(b->text1, 64) + " t2=" + U8(b->text2, 32) + e);
  }
  void OnSyncLoginInfo(uint32_t id, uint32_t sender, const PIPE_LOGIN_INFO* b) override {
    Record("OnSyncLoginInfo id=" + N(id) + " email=" + U8(b->email, 64) + " user=" + U8(b->userId, 64) +
           " login=" + N(b->loginValue) + " cookie=" + U8(b->cookie, 3072) + " domain=" + U8(b->domain, 64) +
           " port=" + N(b->port) + " v2=" + N(b->value2) + " v3=" + N(b->value3) + " v4=" + N(b->value4) +
           " v5=" + N(b->value5) + " service=" + U8(b->service, 1024) + " trailing=" + N(b->trailing));
  }
  void OnSyncFailLog(uint32_t id) override { Record("OnSyncFailLog id=" + N(id)); }
  void OnSyncLogoutEvent(uint32_t id) override { Record("OnSyncLogoutEvent id=" + N(id)); }
  void OnSyncOperCurrentSync(uint32_t id) override { Record("OnSyncOperCurrentSync id=" + N(id)); }
  void OnSyncError(uint32_t id, uint32_t sender, const PIPE_SYNC_ERROR* b) override {
    Record("OnSyncError len=" + N(AgentTextLength(b->text, 510)) + " c1=" + N(b->code1) + " c2=" + N(b->code2));
  }
  void OnSyncNotiInfo(uint32_t id, uint32_t sender, const PIPE_SYNC_NOTI_INFO* b) override {
    // The first and last bytes of the struct show that the body arrived in full; a request without
    // a body comes in as null.
    Record("OnSyncNotiInfo body=" + std::string(b ? "yes" : "none") +
           (b ? " first=" + N(reinterpret_cast<const uint8_t*>(b)[0]) +
                     " last=" + N(reinterpret_cast<const uint8_t*>(b)[sizeof *b - 1])
               : std::string()));
  }
  void OnSyncDiskSpace(uint32_t id, uint32_t sender, const PIPE_SYNC_DISK_SPACE* b) override {
    std::string v;
    for (int i = 0; i < 7; ++i) v += (i ? "," : "") + N(b->values[i]);
    Record("OnSyncDiskSpace values=" + v);
  }
  void OnGetSyncConfig(uint32_t id, uint32_t sender, PIPE_SYNC_CONFIG_LIST* b) override {
    b->count = 5;  // more than the record holds: the client takes 3
    for (int i = 0; i < 3; ++i) {
      b->entries[i].kind = i + 1;
      b->entries[i].value = 1000 + i;
      // Each entry gets its own values, so misplaced entries are visible: the last one has kind 3,
      // value 1002 and path C:\cfg2.
      CopyAgentText(b->entries[i].path1, 1024, (u"C:\\cfg" + std::u16string(1, u'0' + i)).c_str());
    }
  }
  void OnGetSyncSetting(uint32_t id, uint32_t sender, uint8_t** body, uint32_t* length) override {
    // Returning without touching the outputs leaves them null and 0, which makes CSyncAgentServer
    // answer with a header alone.
    if (std::getenv("QBX_AGENT_NO_SETTING")) return;
    std::u16string text = agenttest::kSettingText;
    // Adds room for the text and its NUL: kSettingText has 16 units, so (16 + 1) * 2 = 34 bytes
    // follow the fixed record.
    uint32_t n = sizeof(PIPE_BODY_SYNC_SETTING) + (text.size() + 1) * 2;
    // The server releases this buffer with std::free, so it must not come from new. The zero fill
    // also supplies the terminator, because the text is copied without its NUL.
    auto* b = static_cast<uint8_t*>(std::calloc(1, n));
    PIPE_BODY_SYNC_SETTING head{};
    head.present = 1;
    CopyAgentText(head.rootPath, 1024, agenttest::kSettingRoot);
    head.firstFlag = 1;
    head.wholeRootFlag = 0;
    std::memcpy(b, &head, sizeof head);
    std::memcpy(b + sizeof head, text.c_str(), text.size() * 2);
    *body = b;
    *length = n;
  }
  void OnSetSyncSetting(uint32_t id, uint32_t sender, const uint8_t* body, uint32_t length) override {
    PIPE_BODY_SYNC_SETTING head;
    std::memcpy(&head, body, sizeof head);
    std::string text;
    // The folder text is optional, and this test also keeps the unsigned subtraction below from
    // wrapping.
    if (length > sizeof head)
      text = U8(reinterpret_cast<const char16_t*>(body + sizeof head), (length - sizeof head) / 2);
    // Logs raw bytes beside the decoded fields, so a test can check the positions in the body and
    // not just the struct's view of them.
    Record("OnSetSyncSetting length=" + N(length) + " b0=" + N(body[0]) + " b1=" + N(body[1]) +
           " b2050=" + N(body[2050]) + " root=" + U8(head.rootPath, 1024) + " whole=" + N(head.wholeRootFlag) +
           " text=" + text);
  }
  void OnIsSyncFolderUnCheck(uint32_t id, uint32_t sender, uint8_t* body, uint32_t length) override {
    // Must come before the memset, which wipes the request text. The subtraction cannot wrap,
    // because the server refuses bodies shorter than six bytes.
    Record("OnIsSyncFolderUnCheck length=" + N(length) + " text=" +
           U8(reinterpret_cast<const char16_t*>(body + 4), (length - 4) / 2));
    std::memset(body, 0, length);
    int32_t code = 2;
    std::memcpy(body, &code, 4);
    std::u16string answer = u"X|5:Y|7:bad";
    // The answer has to fit into the request's own buffer. These 11 units need (11 + 1) * 2 + 4 =
    // 28 bytes; a shorter body gets only the code 2 and an empty text. The terminator comes from
    // the memset.
    if ((answer.size() + 1) * 2 + 4 <= length) std::memcpy(body + 4, answer.c_str(), answer.size() * 2);
  }
  void OnGetCurrentSyncState(uint32_t id, uint32_t sender, PIPE_SYNC_STATE* b) override { *b = {3, 10, 20}; }
  void OnGetSynchronizationState(uint32_t id, uint32_t sender, int32_t* b) override { *b = 9; }
  void OnGetErrorlogCount(uint32_t id, uint32_t sender, int32_t* b) override { *b = 17; }
  void OnRequestValue(uint32_t id, int32_t value) override { Record("OnRequestValue"); }
  void OnShowMigrateFailedItem(uint32_t id) override { Record("OnShowMigrateFailedItem id=" + N(id)); }
  void OnGetFileAdvancedAttributes(const std::u16string& path, PIPE_FILE_ADVANCE_INFO_WITH_PARENT* out) override {
    // Logged before any field is written, so the line shows the initial values the server gave the
    // struct.
    Record("OnGetFileAdvancedAttributes path=" + U8(path) + " found=" + N(out->found) + " states=" +
           N(out->item.state) + "," + N(out->parent.state) + " trailing=" + N(out->item.trailing[1]) + "," +
           N(out->parent.trailing[1]));
    if (path.find(u"unknown") != std::u16string::npos) {
      // Only the flag is cleared; the other fields go back with their initial values.
      out->found = 0;
      return;
    }
    out->item.value1 = 1;
    // A 64-bit id at offset 8 (over value3 and the 4 bytes after it) and the stamp.
    const int64_t id = agenttest::kItemId;
    std::memcpy(reinterpret_cast<uint8_t*>(&out->item) + 8, &id, sizeof id);
    out->item.value4 = 77;
    out->extra1 = 0x202;
    out->item.owner = agenttest::kOwner;
    CopyAgentText(out->item.text1, 35, u"key-1");
    CopyAgentText(out->item.text2, 1024, path.c_str());
    CopyAgentText(out->item.text3, 1027, u"third");
    out->extra4 = agenttest::kExtra4;
    CopyAgentText(out->extraText1, 260, u"extra");
    CopyAgentText(out->parent.text2, 1024, u"C:\\parent");
    out->parent.trailing[2] = 9;
  }
  int32_t OnHasFileLink(const std::u16string& path) override { return path.size() == 0 ? 0 : 1; }
  int32_t OnIsMalware(const std::u16string& path) override {
    return path.find(u"virus") != std::u16string::npos ? 1 : 0;
  }
  void OnGetHybridSyncInfo(HYBRID_SYNC_INFO_DATA* out) override {
    // Three cases: an unset variable selects kHybridRoot, a set but empty one leaves the struct as
    // the server zeroed it, and any other value becomes the root path.
    const char* root = std::getenv("QBX_AGENT_HYBRID_ROOT");
    if (root && *root == 0) return;  // no active root
    out->state = 1;
    std::u16string r = root ? plat::Utf8To16(root) : std::u16string(agenttest::kHybridRoot);
    CopyAgentText(out->rootPath, 1024, r.c_str(), r.size());
  }
  void OnCheckLockInfo(const PIPE_LOCK_QUERY* q, PIPE_RES_LOCK_INFO* out) override {
    Record("OnCheckLockInfo count=" + N(q->count) + " n=" + N(q->length));
    *out = {q->count, q->length, 99};
  }
  void OnAccessRestrictStatus(bool flag) override { Record("OnAccessRestrictStatus flag=" + N(flag)); }
};

// None of these methods returns a value or fills a struct, so the record lines are the only trace
// of a delivered request.
class ThumbSink : public IThumReqEvent {
 public:
  void OnLoginInfo(const PIPE_LOGIN_INFO* b) override {
    Record("OnLoginInfo cookie=" + U8(b->cookie, 3072) + " domain=" + U8(b->domain, 64) + " port=" +
           N(b->port) + " service=" + U8(b->service, 1024));
  }
  void OnLogout() override { Record("OnLogout"); }
  void OnRequest120() override { Record("OnRequest120"); }
  void OnKeepAlive(const uint8_t* body) override { Record("OnKeepAlive byte=" + N(body[0])); }
};

// A signal handler may portably write only a few kinds of object, and volatile sig_atomic_t is
// one. The handler therefore just sets the flag and leaves the shutdown to main.
volatile std::sig_atomic_t g_quit = 0;
void OnSignal(int) { g_quit = 1; }

}  // namespace

int main(int argc, char** argv) {
  uint32_t type = kAgentServerSync;
  bool withSink = true;
  for (int i = 1; i < argc; ++i) {
    // The inner ++i consumes the value, so "--type 2 --nosink" sets type to 2 and then goes on to
    // "--nosink". A final "--type" without a value is ignored, and text that is not a number gives
    // 0.
    if (std::strcmp(argv[i], "--type") == 0 && i + 1 < argc) type = static_cast<uint32_t>(std::atoi(argv[++i]));
    if (std::strcmp(argv[i], "--nosink") == 0) withSink = false;
  }
  if (const char* r = std::getenv("QBX_AGENT_RECORD")) g_record = r;
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);
  // The sinks live in main's frame, so they outlast the server, which holds a pointer to one of
  // them until it is stopped below.
  HalvoSink halvo;
  SyncSink sync;
  ThumbSink thumb;
  IAgentReqEvent* sink = nullptr;
  // The casts give the branches one common pointer type. The server receives only this base
  // pointer, so the choice must match the type passed with it; values other than 0 and 1 get the
  // thumbnail sink.
  if (withSink) sink = type == 0 ? static_cast<IAgentReqEvent*>(&halvo)
                       : type == 1 ? static_cast<IAgentReqEvent*>(&sync)
                                   : static_cast<IAgentReqEvent*>(&thumb);
  // The process id is passed as the host value, the number CSyncAgentServer returns for
  // PCMD_SYNC_GET_PID.
  CAgentServer* server = HVOAS_StartAgentServer(type, static_cast<int32_t>(plat::CurrentProcessId()), sink);
  if (!server) {
    Record("start failed");
    return 3;
  }
  Record("ready pid=" + N(plat::CurrentProcessId()));
  while (!g_quit) ::pause();
  HVOAS_StopAgentServer(server);
  return 0;
}
