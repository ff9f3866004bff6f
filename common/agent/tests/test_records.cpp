// Sizes and field offsets of every pipe record, and the text and default
// helpers that fill them.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "AgentRecords.h"

namespace {

// One row of the table below. The name is there so that a failed comparison says which record or
// field has moved.
struct Layout {
  const char* name;
  size_t actual;
  size_t expected;
};

// The preprocessor turns both arguments into text, so AT(PIPE_MSG_HEADER, sender, 4) is reported
// as "PIPE_MSG_HEADER.sender". The record must therefore be written by its own name, not through
// an alias.
#define AT(rec, field, off) Layout{#rec "." #field, offsetof(rec, field), off}
#define SIZE(rec, size) Layout{#rec, sizeof(rec), size}

// Both ends of a pipe read these records as raw bytes, so a field that moves on one side is
// misread on the other without any error. The expected numbers are literals because values derived
// from the structs would move along with them.
TEST(AgentRecords, EverySizeAndOffsetAsThePeersReadThem) {
  // Offsets also fix the width of the field before them: text1 at 32 and text2 at 2080 in
  // PIPE_SHARE_INFO leave 2,048 bytes, or 1,024 units. A size alone would not notice two fields of
  // equal width changing places.
  const Layout table[] = {
      SIZE(PIPE_MSG_HEADER, 16), AT(PIPE_MSG_HEADER, sender, 4), AT(PIPE_MSG_HEADER, status, 8),
      AT(PIPE_MSG_HEADER, length, 12),
      SIZE(PIPE_PATH_WITH_VALUE, 2052), AT(PIPE_PATH_WITH_VALUE, value, 2048),
      SIZE(PIPE_SHARE_INFO, 4328), AT(PIPE_SHARE_INFO, value1, 12), AT(PIPE_SHARE_INFO, flagSet2, 16),
      AT(PIPE_SHARE_INFO, value2, 28), AT(PIPE_SHARE_INFO, text1, 32), AT(PIPE_SHARE_INFO, text2, 2080),
      AT(PIPE_SHARE_INFO, value3, 2208), AT(PIPE_SHARE_INFO, value4, 2212), AT(PIPE_SHARE_INFO, value5, 2216),
      AT(PIPE_SHARE_INFO, kind, 2224), AT(PIPE_SHARE_INFO, attr200Flag, 2228),
      AT(PIPE_SHARE_INFO, hasFileLink, 2232), AT(PIPE_SHARE_INFO, protectedContent, 2236),
      AT(PIPE_SHARE_INFO, mainFlag, 2240), AT(PIPE_SHARE_INFO, attrBit17, 2248),
      AT(PIPE_SHARE_INFO, extensionValue, 2252), AT(PIPE_SHARE_INFO, shareLinkValue, 2256),
      AT(PIPE_SHARE_INFO, shareLinkConfig, 2264), AT(PIPE_SHARE_INFO, itemText, 2268),
      AT(PIPE_SHARE_INFO, found, 4316), AT(PIPE_SHARE_INFO, noSyncRunning, 4320),
      SIZE(PIPE_SHARE_ACTION, 2072), AT(PIPE_SHARE_ACTION, path, 8), AT(PIPE_SHARE_ACTION, value1, 2056),
      AT(PIPE_SHARE_ACTION, value2, 2064),
      SIZE(PIPE_ADDON_ACTION, 16), AT(PIPE_ADDON_ACTION, action, 4), AT(PIPE_ADDON_ACTION, count, 8),
      AT(PIPE_ADDON_ACTION, length, 12),
      SIZE(PIPE_LOCK_QUERY, 8), AT(PIPE_LOCK_QUERY, length, 4),
      SIZE(PIPE_RES_LOCK_INFO, 12),
      SIZE(PIPE_SYNC_IDENT_KEY, 20), AT(PIPE_SYNC_IDENT_KEY, key, 4),
      SIZE(PIPE_LOGIN_STATE, 132), AT(PIPE_LOGIN_STATE, account, 4),
      SIZE(PIPE_CANCEL_CONNECTION, 12), AT(PIPE_CANCEL_CONNECTION, flag, 4), AT(PIPE_CANCEL_CONNECTION, value, 8),
      SIZE(PIPE_DISK_INFO, 72), SIZE(PIPE_SERVICE_INFO, 8),
      SIZE(PIPE_FOLDER_ICON, 6244), AT(PIPE_FOLDER_ICON, record, 2048),
      SIZE(PIPE_THUMB_LOGIN_INFO, 8452), AT(PIPE_THUMB_LOGIN_INFO, domain, 128),
      AT(PIPE_THUMB_LOGIN_INFO, port, 256), AT(PIPE_THUMB_LOGIN_INFO, service, 260),
      AT(PIPE_THUMB_LOGIN_INFO, cookie, 2308),
      SIZE(PIPE_LOGIN_INFO, 8612), AT(PIPE_LOGIN_INFO, userId, 128), AT(PIPE_LOGIN_INFO, loginValue, 256),
      AT(PIPE_LOGIN_INFO, cookie, 264), AT(PIPE_LOGIN_INFO, domain, 6408), AT(PIPE_LOGIN_INFO, port, 6536),
      AT(PIPE_LOGIN_INFO, value2, 6540), AT(PIPE_LOGIN_INFO, value3, 6544), AT(PIPE_LOGIN_INFO, value4, 6552),
      AT(PIPE_LOGIN_INFO, value5, 6556), AT(PIPE_LOGIN_INFO, service, 6560), AT(PIPE_LOGIN_INFO, trailing, 8608),
      SIZE(PIPE_SYNC_REQ, 8192), AT(PIPE_SYNC_REQ, text2, 4096),
      SIZE(PIPE_SYNC_CONFIG_ENTRY, 4112), AT(PIPE_SYNC_CONFIG_ENTRY, value, 8),
      AT(PIPE_SYNC_CONFIG_ENTRY, path1, 16), AT(PIPE_SYNC_CONFIG_ENTRY, path2, 2064),
      SIZE(PIPE_SYNC_CONFIG_LIST, 12536), AT(PIPE_SYNC_CONFIG_LIST, text1, 4), AT(PIPE_SYNC_CONFIG_LIST, text2, 132),
      AT(PIPE_SYNC_CONFIG_LIST, entries, 200),
      SIZE(PIPE_SYNC_ERROR, 1028), AT(PIPE_SYNC_ERROR, code1, 1020), AT(PIPE_SYNC_ERROR, code2, 1024),
      SIZE(PIPE_SYNC_DISK_SPACE, 56),
      SIZE(PIPE_BODY_SYNC_SETTING, 2052), AT(PIPE_BODY_SYNC_SETTING, rootPath, 2),
      AT(PIPE_BODY_SYNC_SETTING, firstFlag, 2050), AT(PIPE_BODY_SYNC_SETTING, wholeRootFlag, 2051),
      SIZE(PIPE_SYNC_STATE, 12), SIZE(PIPE_SYNC_NOTI_INFO, 19624),
      SIZE(PIPE_HYBRID_INFO_REQ, 2052), AT(PIPE_HYBRID_INFO_REQ, path, 4),
      SIZE(HYBRID_SYNC_INFO_DATA, 2052), AT(HYBRID_SYNC_INFO_DATA, rootPath, 4),
      SIZE(PIPE_FILE_ADVANCE_PART, 4240), AT(PIPE_FILE_ADVANCE_PART, value4, 16),
      AT(PIPE_FILE_ADVANCE_PART, value5, 24), AT(PIPE_FILE_ADVANCE_PART, state, 28),
      AT(PIPE_FILE_ADVANCE_PART, value7, 32), AT(PIPE_FILE_ADVANCE_PART, owner, 36),
      AT(PIPE_FILE_ADVANCE_PART, text1, 44), AT(PIPE_FILE_ADVANCE_PART, text2, 114),
      AT(PIPE_FILE_ADVANCE_PART, text3, 2162), AT(PIPE_FILE_ADVANCE_PART, trailing, 4216),
      SIZE(PIPE_FILE_ADVANCE_INFO_WITH_PARENT, 11088), AT(PIPE_FILE_ADVANCE_INFO_WITH_PARENT, found, 4240),
      AT(PIPE_FILE_ADVANCE_INFO_WITH_PARENT, extra1, 4244), AT(PIPE_FILE_ADVANCE_INFO_WITH_PARENT, flag, 4252),
      AT(PIPE_FILE_ADVANCE_INFO_WITH_PARENT, extra3, 4256), AT(PIPE_FILE_ADVANCE_INFO_WITH_PARENT, extra4, 4264),
      AT(PIPE_FILE_ADVANCE_INFO_WITH_PARENT, extra5, 4272),
      AT(PIPE_FILE_ADVANCE_INFO_WITH_PARENT, extraText1, 4280),
      AT(PIPE_FILE_ADVANCE_INFO_WITH_PARENT, extraText2, 4800),
      AT(PIPE_FILE_ADVANCE_INFO_WITH_PARENT, parent, 6848),
  };
  // EXPECT instead of ASSERT lets the loop go on after a mismatch, so one run lists the fields
  // that moved after a change, not just the first.
  for (const Layout& l : table) EXPECT_EQ(l.actual, l.expected) << l.name;
  EXPECT_EQ(kAgentMaxMessage, 262144u);
  // The largest body is the largest message less the 16-byte header: 262,144 - 16 = 262,128.
  EXPECT_EQ(kAgentMaxBody, 262128u);
}

TEST(AgentRecords, TextsAreTruncatedTerminatedAndZeroFilled) {
  char16_t buf[8];
  // The buffer starts out non-zero, so a terminator found later must have been written by
  // CopyAgentText.
  std::memset(buf, 0xAB, sizeof buf);
  // Ten units do not fit into eight. Seven are kept and the last place goes to the terminator,
  // without which building a string from buf would read past the array.
  CopyAgentText(buf, 8, u"abcdefghij");
  EXPECT_EQ(std::u16string(buf), u"abcdefg");
  EXPECT_EQ(AgentTextLength(buf, 8), 7u);
  CopyAgentText(buf, 8, u"ab");
  EXPECT_EQ(std::u16string(buf), u"ab");
  // "abcdefg" is still in the buffer from the first copy. The rest has to be cleared and not just
  // terminated, because whole records are sent and old text would go out with them.
  for (int i = 2; i < 8; ++i) EXPECT_EQ(buf[i], 0) << i;
  // A null source counts as an empty text, so callers may pass optional texts straight through.
  CopyAgentText(buf, 8, nullptr);
  EXPECT_EQ(buf[0], 0);
  // A text without NUL inside its array is bounded by the array.
  char16_t full[4] = {u'w', u'x', u'y', u'z'};
  EXPECT_EQ(AgentTextLength(full, 4), 4u);
}

TEST(AgentRecords, AdvancedInfoDefaultsBeforeTheEngineFillsIt) {
  PIPE_FILE_ADVANCE_INFO_WITH_PARENT info;
  // The pattern 0x5A matches none of the defaults checked below, so a field that the initializer
  // forgets fails its check instead of passing by chance.
  std::memset(&info, 0x5A, sizeof info);
  InitFileAdvanceInfoWithParent(&info);
  EXPECT_EQ(int32_t(info.found), 1);
  // Item and parent have the same part type and must get the same defaults, including the state -1
  // and the middle trailing value 4.
  for (const PIPE_FILE_ADVANCE_PART* p : {&info.item, &info.parent}) {
    EXPECT_EQ(int32_t(p->state), -1);
    // Packed fields are copied out before comparing.
    EXPECT_EQ(int64_t(p->trailing[0]), 0);
    EXPECT_EQ(int64_t(p->trailing[1]), 4);
    EXPECT_EQ(int64_t(p->trailing[2]), 0);
    EXPECT_EQ(int32_t(p->value1), 0);
    EXPECT_EQ(int64_t(p->owner), 0);
    // The last unit of text3: the field runs from 2162 to 4216, which is 2,054 bytes or 1,027
    // units. A zero here shows that clearing reaches the end of the text.
    EXPECT_EQ(p->text3[1026], 0);
  }
  EXPECT_EQ(int64_t(info.extra5), 0);
  // The last unit before the parent part, which starts at 6848. It checks that the shared fields
  // between the two parts are cleared up to their end.
  EXPECT_EQ(info.extraText2[1023], 0);
}

}  // namespace
