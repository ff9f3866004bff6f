#pragma once
// The records that cross the agent pipes: the message header, the stop word,
// the message ids of the three servers and every fixed-size body. All
// integers are little-endian; texts are UTF-16 in fixed char16_t arrays,
// NUL-terminated inside the array. The layouts are packed to 2 bytes so that
// every field sits at the offset its peers read it from; the static_asserts
// below pin every size and offset.
#include <cstddef>
#include <cstdint>

#include "SyncEngineRecords.h"  // PIPE_SYNC_NOTI_INFO

// ---- Frame ---------------------------------------------------------------------------------

// A whole message (header and body) is at most this many bytes.
inline constexpr uint32_t kAgentMaxMessage = 0x40000;
inline constexpr uint32_t kAgentHeaderSize = 16;
inline constexpr uint32_t kAgentMaxBody = kAgentMaxMessage - kAgentHeaderSize;
// The 4-byte stop word (not a frame) that ends a server thread.
inline constexpr uint32_t kAgentStopWord = 0xFFFFFFFFu;

// Status word values.
inline constexpr uint32_t kAgentStatusRequest = 0;
inline constexpr uint32_t kAgentStatusHandled = 1;
inline constexpr uint32_t kAgentStatusFailed = 2;

// Sender kinds of the clients.
inline constexpr uint32_t kAgentSenderMain = 1;  // CHalvoAgentRequest, CHVOThumbAgentRequest
inline constexpr uint32_t kAgentSenderSync = 3;  // CHVOSyncAgentRequest, CHVOHybridAgentRequest

// Server types of HVOAS_StartAgentServer.
inline constexpr uint32_t kAgentServerMain = 0;
inline constexpr uint32_t kAgentServerSync = 1;
inline constexpr uint32_t kAgentServerThumbnail = 2;

// The clients' built-in pipe names.
inline constexpr char16_t kMainAgentPipeName[] = u"\\\\.\\Pipe\\Quenbox";
inline constexpr char16_t kSyncAgentPipeName[] = u"\\\\.\\Pipe\\QBXSync";
inline constexpr char16_t kThumbnailAgentPipeName[] = u"\\\\.\\Pipe\\QuenboxThumbnail";

#pragma pack(push, 2)

struct PIPE_MSG_HEADER {
  uint32_t id;
  uint32_t sender;
  uint32_t status;
  uint32_t length;  // body bytes that follow
};
static_assert(sizeof(PIPE_MSG_HEADER) == 16);

// ---- Message ids ---------------------------------------------------------------------------

// Main program (server type 0).
enum HalvoPipeMsg : uint32_t {
  PCMD_HALVO_SHARE_INFO = 100,          // answered as 101
  PCMD_HALVO_SHARE_INFO_ANSWER = 101,
  PCMD_HALVO_SHARE_ACTION = 102,
  PCMD_HALVO_ADDON_ACTION = 103,
  PCMD_HALVO_SYNC_IDENT_KEY = 104,
  PCMD_HALVO_QUERY_LOGIN_INFO = 105,
  PCMD_HALVO_CANCEL_CONNECTION = 106,
  PCMD_HALVO_DISK_INFO = 107,
  PCMD_HALVO_HAS_FILE_LINK = 109,
  PCMD_HALVO_CONFIG_SYNC_SETTING = 114,
  PCMD_HALVO_PERSONAL_OFF_STATE = 115,
  PCMD_HALVO_IS_WEB_OFFICE = 116,
  PCMD_HALVO_DRIVE_FOLDER_ICON = 117,
  PCMD_HALVO_SHOW_SYNC_SETTING_DLG = 118,
  PCMD_HALVO_SERVICE_INFO = 119,
  PCMD_HALVO_SHARED_FOLDER_USE_VERSION = 121,
  PCMD_HALVO_IS_MALWARE = 202,
  PCMD_HALVO_LOCK_INFO = 204,
  PCMD_HALVO_FOLDER_ICON = 208,
  PCMD_HALVO_THUMB_LOGIN_INFO = 300,  // answered as 110
  PCMD_HALVO_ACCESS_RESTRICTION_STATUS = 400,
  PCMD_HALVO_SHOW_ACCESS_RESTRICTION = 401,
};

// Sync program (server type 1).
enum SyncPipeMsg : uint32_t {
  PCMD_SYNC_GET_PID = 1,
  PCMD_SYNC_MANUAL = 2,
  PCMD_SYNC_AUTO = 3,
  PCMD_SYNC_CONFIG = 4,
  PCMD_SYNC_LOGIN_INFO = 5,
  PCMD_SYNC_CHANGE_LOGIN_INFO = 6,
  PCMD_SYNC_FAIL_LOG = 7,
  PCMD_SYNC_LOGOUT = 8,
  PCMD_SYNC_ERROR = 9,
  PCMD_SYNC_DISK_SPACE = 11,
  PCMD_SYNC_GET_CONFIG = 13,
  PCMD_SYNC_GET_SYNCSETTING = 16,
  PCMD_SYNC_SET_SYNCSETTING = 18,
  PCMD_SYNC_OPER_CURRENT_SYNC = 19,
  PCMD_SYNC_GET_SYNC_STATE = 20,
  PCMD_SYNC_GET_FAIL_LOG_COUNT = 22,
  PCMD_SYNC_HYBRID_INFO = 25,
  PCMD_SYNC_HYBRID_LOCK_INFO = 26,
  PCMD_SYNC_NOTI_INFO = 27,
  PCMD_SYNC_FOLDER_UNCHECK = 28,
  PCMD_SYNC_GET_SYNCHRONIZATION_STATE = 29,
  PCMD_SHOW_MIGRATE_FAILED_ITEM = 210,
  PCMD_ACCESS_RESTRICT_STATUS = 402,
};

// Thumbnail program (server type 2).
enum ThumbPipeMsg : uint32_t {
  PCMD_THUMB_LOGIN_INFO = 110,
  PCMD_THUMB_LOGOUT = 111,
  PCMD_THUMB_REQUEST_120 = 120,
  PCMD_THUMB_KEEP_ALIVE = 209,
};

// Sub-kinds of sync id 25.
inline constexpr int32_t kHybridInfoAdvancedAttributes = 0;
inline constexpr int32_t kHybridInfoFileLink = 1;
inline constexpr int32_t kHybridInfoMalware = 7;
inline constexpr int32_t kHybridInfoSyncInfo = 9;

// ---- Shared pieces -------------------------------------------------------------------------

// A 1024-character path (2048 bytes) with an int32 after it: the request of
// ids 100, 117 and 121 (2052 bytes).
struct PIPE_PATH_WITH_VALUE {
  char16_t path[1024];
  int32_t value;
};
static_assert(sizeof(PIPE_PATH_WITH_VALUE) == 2052);

// One entry of the item lists of ids 103 and 204: a UTF-16 path.
inline constexpr uint32_t kAgentItemEntrySize = 2096;

// Three int32 answer words (ids 204, 26: PIPE_RES_LOCK_INFO).
struct PIPE_RES_LOCK_INFO {
  int32_t value1;
  int32_t value2;
  int32_t value3;
};
static_assert(sizeof(PIPE_RES_LOCK_INFO) == 12);

// PIPE_LOCK_QUERY (id 204 and sync id 26): count, n, n entry bytes, then 3
// zero padding bytes; body length 11 + n. This is the fixed head.
struct PIPE_LOCK_QUERY {
  int32_t count;
  int32_t length;  // n
  // uint8_t entries[n]; uint8_t padding[3];
};
static_assert(sizeof(PIPE_LOCK_QUERY) == 8);
inline constexpr uint32_t kLockQueryPadding = 3;

// ---- Main program bodies -------------------------------------------------------------------

// Answer body of id 100 (sent as 101).
struct PIPE_SHARE_INFO {
  uint32_t flagSet1;
  uint32_t subFlags1;
  uint8_t reserved1[4];
  int32_t value1;
  uint32_t flagSet2;
  uint32_t subFlags2;
  uint8_t reserved2[4];
  int32_t value2;
  char16_t text1[1024];
  char16_t text2[64];
  int32_t value3;
  int32_t value4;
  int64_t value5;
  int32_t kind;
  int32_t attr200Flag;
  int32_t hasFileLink;
  int32_t protectedContent;
  int32_t mainFlag;
  uint8_t reserved3[4];
  int32_t attrBit17;
  int32_t extensionValue;
  int64_t shareLinkValue;
  uint32_t shareLinkConfig;
  char16_t itemText[1024];
  int32_t found;
  int32_t noSyncRunning;
  uint8_t reserved4[4];
};
static_assert(sizeof(PIPE_SHARE_INFO) == 4328);
static_assert(offsetof(PIPE_SHARE_INFO, value1) == 12);
static_assert(offsetof(PIPE_SHARE_INFO, flagSet2) == 16);
static_assert(offsetof(PIPE_SHARE_INFO, value2) == 28);
static_assert(offsetof(PIPE_SHARE_INFO, text1) == 32);
static_assert(offsetof(PIPE_SHARE_INFO, text2) == 2080);
static_assert(offsetof(PIPE_SHARE_INFO, value3) == 2208);
static_assert(offsetof(PIPE_SHARE_INFO, value5) == 2216);
static_assert(offsetof(PIPE_SHARE_INFO, kind) == 2224);
static_assert(offsetof(PIPE_SHARE_INFO, attr200Flag) == 2228);
static_assert(offsetof(PIPE_SHARE_INFO, hasFileLink) == 2232);
static_assert(offsetof(PIPE_SHARE_INFO, protectedContent) == 2236);
static_assert(offsetof(PIPE_SHARE_INFO, mainFlag) == 2240);
static_assert(offsetof(PIPE_SHARE_INFO, attrBit17) == 2248);
static_assert(offsetof(PIPE_SHARE_INFO, extensionValue) == 2252);
static_assert(offsetof(PIPE_SHARE_INFO, shareLinkValue) == 2256);
static_assert(offsetof(PIPE_SHARE_INFO, shareLinkConfig) == 2264);
static_assert(offsetof(PIPE_SHARE_INFO, itemText) == 2268);
static_assert(offsetof(PIPE_SHARE_INFO, found) == 4316);
static_assert(offsetof(PIPE_SHARE_INFO, noSyncRunning) == 4320);

// Body of id 102.
struct PIPE_SHARE_ACTION {
  int32_t action;
  uint8_t reserved1[4];
  char16_t path[1024];
  int64_t value1;
  int32_t value2;
  uint8_t reserved2[4];
};
static_assert(sizeof(PIPE_SHARE_ACTION) == 2072);
static_assert(offsetof(PIPE_SHARE_ACTION, path) == 8);
static_assert(offsetof(PIPE_SHARE_ACTION, value1) == 2056);
static_assert(offsetof(PIPE_SHARE_ACTION, value2) == 2064);

// Fixed head of the body of id 103: then n item bytes (2096 per item) and 3
// zero padding bytes; body length 19 + n.
struct PIPE_ADDON_ACTION {
  int32_t context;
  int32_t action;
  int32_t count;
  int32_t length;  // n
};
static_assert(sizeof(PIPE_ADDON_ACTION) == 16);
inline constexpr uint32_t kAddonActionPadding = 3;

// Body of id 104.
struct PIPE_SYNC_IDENT_KEY {
  int32_t length;  // at most 16
  uint8_t key[16];
};
static_assert(sizeof(PIPE_SYNC_IDENT_KEY) == 20);

// Answer body of id 105.
struct PIPE_LOGIN_STATE {
  int32_t state;  // 1: logged in
  char16_t account[64];
};
static_assert(sizeof(PIPE_LOGIN_STATE) == 132);
static_assert(offsetof(PIPE_LOGIN_STATE, account) == 4);

// Body of id 106 (request and answer).
struct PIPE_CANCEL_CONNECTION {
  int32_t result;  // sent as 5
  int32_t flag;
  uint16_t value;
  uint8_t reserved[2];
};
static_assert(sizeof(PIPE_CANCEL_CONNECTION) == 12);
static_assert(offsetof(PIPE_CANCEL_CONNECTION, value) == 8);

// Body of id 107 (request and answer): 72 bytes that pass through unchanged.
struct PIPE_DISK_INFO {
  uint8_t data[72];
};
static_assert(sizeof(PIPE_DISK_INFO) == 72);

// Answer body of id 119.
struct PIPE_SERVICE_INFO {
  int32_t useVersion;
  int32_t mailWebPermission;
};
static_assert(sizeof(PIPE_SERVICE_INFO) == 8);

// Body of id 208: a path and the caller's 4196-byte folder-icon record.
inline constexpr uint32_t kFolderIconRecordSize = 4196;
struct PIPE_FOLDER_ICON {
  char16_t path[1024];
  uint8_t record[kFolderIconRecordSize];
};
static_assert(sizeof(PIPE_FOLDER_ICON) == 6244);

// Answer body of id 300 (sent as 110).
struct PIPE_THUMB_LOGIN_INFO {
  char16_t account[64];
  char16_t domain[64];
  int32_t port;
  char16_t service[1024];
  char16_t cookie[3072];
};
static_assert(sizeof(PIPE_THUMB_LOGIN_INFO) == 8452);
static_assert(offsetof(PIPE_THUMB_LOGIN_INFO, domain) == 128);
static_assert(offsetof(PIPE_THUMB_LOGIN_INFO, port) == 256);
static_assert(offsetof(PIPE_THUMB_LOGIN_INFO, service) == 260);
static_assert(offsetof(PIPE_THUMB_LOGIN_INFO, cookie) == 2308);

// ---- Sync program bodies -------------------------------------------------------------------

// Body of ids 5 and 6, and of thumbnail id 110: the image of the sync
// engine's login record (first 8608 bytes) and a trailing int32.
struct PIPE_LOGIN_INFO {
  char16_t email[64];
  char16_t userId[64];
  int64_t loginValue;
  char16_t cookie[3072];
  char16_t domain[64];
  int32_t port;
  int32_t value2;
  int32_t value3;
  uint8_t reserved[4];
  int32_t value4;
  int32_t value5;
  char16_t service[1024];
  int32_t trailing;
};
static_assert(sizeof(PIPE_LOGIN_INFO) == 8612);
static_assert(offsetof(PIPE_LOGIN_INFO, userId) == 128);
static_assert(offsetof(PIPE_LOGIN_INFO, loginValue) == 256);
static_assert(offsetof(PIPE_LOGIN_INFO, cookie) == 264);
static_assert(offsetof(PIPE_LOGIN_INFO, domain) == 6408);
static_assert(offsetof(PIPE_LOGIN_INFO, port) == 6536);
static_assert(offsetof(PIPE_LOGIN_INFO, value2) == 6540);
static_assert(offsetof(PIPE_LOGIN_INFO, value3) == 6544);
static_assert(offsetof(PIPE_LOGIN_INFO, value4) == 6552);
static_assert(offsetof(PIPE_LOGIN_INFO, value5) == 6556);
static_assert(offsetof(PIPE_LOGIN_INFO, service) == 6560);
static_assert(offsetof(PIPE_LOGIN_INFO, trailing) == 8608);
// The sync engine's login record is the first 8608 bytes.
inline constexpr uint32_t kSyncLoginInfoImageSize = 8608;

// Body of ids 2 and 3.
struct PIPE_SYNC_REQ {
  char16_t text1[2048];
  char16_t text2[2048];
};
static_assert(sizeof(PIPE_SYNC_REQ) == 8192);

struct PIPE_SYNC_CONFIG_ENTRY {
  int32_t kind;
  uint8_t reserved[4];
  int64_t value;
  char16_t path1[1024];
  char16_t path2[1024];
};
static_assert(sizeof(PIPE_SYNC_CONFIG_ENTRY) == 4112);
static_assert(offsetof(PIPE_SYNC_CONFIG_ENTRY, value) == 8);
static_assert(offsetof(PIPE_SYNC_CONFIG_ENTRY, path1) == 16);
static_assert(offsetof(PIPE_SYNC_CONFIG_ENTRY, path2) == 2064);

inline constexpr int32_t kSyncConfigMaxEntries = 3;
// Request of id 4, answer of id 13.
struct PIPE_SYNC_CONFIG_LIST {
  int32_t count;
  char16_t text1[64];
  char16_t text2[32];
  uint8_t reserved[4];
  PIPE_SYNC_CONFIG_ENTRY entries[kSyncConfigMaxEntries];
};
static_assert(sizeof(PIPE_SYNC_CONFIG_LIST) == 12536);
static_assert(offsetof(PIPE_SYNC_CONFIG_LIST, text1) == 4);
static_assert(offsetof(PIPE_SYNC_CONFIG_LIST, text2) == 132);
static_assert(offsetof(PIPE_SYNC_CONFIG_LIST, entries) == 200);

// Body of id 9.
struct PIPE_SYNC_ERROR {
  char16_t text[510];
  int32_t code1;
  int32_t code2;
};
static_assert(sizeof(PIPE_SYNC_ERROR) == 1028);
static_assert(offsetof(PIPE_SYNC_ERROR, code1) == 1020);
static_assert(offsetof(PIPE_SYNC_ERROR, code2) == 1024);

// Body of id 11: seven 64-bit values in the caller's order.
struct PIPE_SYNC_DISK_SPACE {
  int64_t values[7];
};
static_assert(sizeof(PIPE_SYNC_DISK_SPACE) == 56);

// Fixed head of PIPE_BODY_SYNC_SETTING (answer of id 16, request of id 18):
// then n bytes of folder list text (UTF-16, NUL-terminated; "folder|value"
// entries separated by ":").
struct PIPE_BODY_SYNC_SETTING {
  uint8_t present;
  uint8_t reserved;
  char16_t rootPath[1024];
  uint8_t firstFlag;
  uint8_t wholeRootFlag;
};
static_assert(sizeof(PIPE_BODY_SYNC_SETTING) == 2052);
static_assert(offsetof(PIPE_BODY_SYNC_SETTING, rootPath) == 2);
static_assert(offsetof(PIPE_BODY_SYNC_SETTING, firstFlag) == 2050);
static_assert(offsetof(PIPE_BODY_SYNC_SETTING, wholeRootFlag) == 2051);

// Body of id 20 (request zero, answer filled).
struct PIPE_SYNC_STATE {
  int32_t state;
  int32_t counter1;
  int32_t counter2;
};
static_assert(sizeof(PIPE_SYNC_STATE) == 12);

// The body of id 27 is the sync engine's notice record, PIPE_SYNC_NOTI_INFO
// (SyncEngineRecords.h, 19,624 bytes), carried unchanged.

// Request body of id 25.
struct PIPE_HYBRID_INFO_REQ {
  int32_t subKind;
  char16_t path[1024];
};
static_assert(sizeof(PIPE_HYBRID_INFO_REQ) == 2052);
static_assert(offsetof(PIPE_HYBRID_INFO_REQ, path) == 4);

// Answer of id 25 sub-kind 9: the hybrid sync state (not 0 while a hybrid
// sync root is active) and that root's path.
struct HYBRID_SYNC_INFO_DATA {
  int32_t state;
  char16_t rootPath[1024];
};
static_assert(sizeof(HYBRID_SYNC_INFO_DATA) == 2052);
static_assert(offsetof(HYBRID_SYNC_INFO_DATA, rootPath) == 4);

// One 4240-byte part (item or parent) of PIPE_FILE_ADVANCE_INFO_WITH_PARENT.
struct PIPE_FILE_ADVANCE_PART {
  int32_t value1;
  int32_t value2;
  int32_t value3;
  uint8_t reserved[4];
  int64_t value4;
  int32_t value5;
  int32_t state;  // default -1
  int32_t value7;
  int64_t owner;
  char16_t text1[35];
  char16_t text2[1024];
  char16_t text3[1027];  // 2054 bytes
  int64_t trailing[3];   // default 0, 4, 0
};
static_assert(sizeof(PIPE_FILE_ADVANCE_PART) == 4240);
static_assert(offsetof(PIPE_FILE_ADVANCE_PART, value4) == 16);
static_assert(offsetof(PIPE_FILE_ADVANCE_PART, value5) == 24);
static_assert(offsetof(PIPE_FILE_ADVANCE_PART, state) == 28);
static_assert(offsetof(PIPE_FILE_ADVANCE_PART, value7) == 32);
static_assert(offsetof(PIPE_FILE_ADVANCE_PART, owner) == 36);
static_assert(offsetof(PIPE_FILE_ADVANCE_PART, text1) == 44);
static_assert(offsetof(PIPE_FILE_ADVANCE_PART, text2) == 114);
static_assert(offsetof(PIPE_FILE_ADVANCE_PART, text3) == 2162);
static_assert(offsetof(PIPE_FILE_ADVANCE_PART, trailing) == 4216);

// Answer of id 25 sub-kind 0 (11088 bytes).
struct PIPE_FILE_ADVANCE_INFO_WITH_PARENT {
  PIPE_FILE_ADVANCE_PART item;
  int32_t found;  // the server presets 1
  int32_t extra1;
  int32_t extra2;
  int32_t flag;
  int32_t extra3;
  uint8_t reserved[4];
  int64_t extra4;
  int64_t extra5;
  char16_t extraText1[260];
  char16_t extraText2[1024];
  PIPE_FILE_ADVANCE_PART parent;
};
static_assert(sizeof(PIPE_FILE_ADVANCE_INFO_WITH_PARENT) == 11088);
static_assert(offsetof(PIPE_FILE_ADVANCE_INFO_WITH_PARENT, found) == 4240);
static_assert(offsetof(PIPE_FILE_ADVANCE_INFO_WITH_PARENT, extra1) == 4244);
static_assert(offsetof(PIPE_FILE_ADVANCE_INFO_WITH_PARENT, extra2) == 4248);
static_assert(offsetof(PIPE_FILE_ADVANCE_INFO_WITH_PARENT, flag) == 4252);
static_assert(offsetof(PIPE_FILE_ADVANCE_INFO_WITH_PARENT, extra3) == 4256);
static_assert(offsetof(PIPE_FILE_ADVANCE_INFO_WITH_PARENT, extra4) == 4264);
static_assert(offsetof(PIPE_FILE_ADVANCE_INFO_WITH_PARENT, extra5) == 4272);
static_assert(offsetof(PIPE_FILE_ADVANCE_INFO_WITH_PARENT, extraText1) == 4280);
static_assert(offsetof(PIPE_FILE_ADVANCE_INFO_WITH_PARENT, extraText2) == 4800);
static_assert(offsetof(PIPE_FILE_ADVANCE_INFO_WITH_PARENT, parent) == 6848);

#pragma pack(pop)

// The record as the sync server builds it before the engine fills it:
// every field zero except the two states (-1), the trailing blocks (0, 4, 0)
// and found (1).
void InitFileAdvanceInfoWithParent(PIPE_FILE_ADVANCE_INFO_WITH_PARENT* info);

// Copies `text` into a fixed array of `units` characters, truncated to
// units - 1 and NUL-terminated; the rest of the array is zero.
void CopyAgentText(char16_t* dest, size_t units, const char16_t* text);
void CopyAgentText(char16_t* dest, size_t units, const char16_t* text, size_t length);
// The text of a fixed array up to its first NUL (or its whole width).
size_t AgentTextLength(const char16_t* text, size_t units);
