// The item states, schedules and results: their log names, the transfer
// error table, and the schedule of a move/rename record.
#include <gtest/gtest.h>

#include <string>

#include "SyncResults.h"
#include "plat/utf.h"

namespace {

// The name functions return UTF-16 pointers. Converting to a UTF-8 std::string makes EXPECT_EQ
// compare the text rather than two addresses, and lets a failure print it readably.
std::string N(const char16_t* name) { return plat::Utf16To8(name); }

// The rows probe both the named values and the gaps and edges around them: schedule 11 lies
// between the named 10 and 12, and result 0x8000D comes right after the named 0x8000C. A value
// without a name, negative ones included, must give "not defined".
TEST(SyncResults, Names) {
  struct Row {
    // One table can drive four name functions because they share this signature.
    const char16_t* (*fn)(int32_t);
    int32_t value;
    const char* name;
  } rows[] = {
      {ScheduleName, 0, "SCHEDULE_NO"},
      {ScheduleName, 10, "SCHEDULE_CONFLICT"},
      {ScheduleName, 11, "not defined"},
      {ScheduleName, 12, "SCHEDULE_MOVE_TO_COPY"},
      {ScheduleName, 13, "SCHEDULE_MOVE_TO_COPYDELETE"},
      {ScheduleName, 14, "SCHEDULE_MOVE_TO_UPLOADDELETE"},
      {ScheduleName, 15, "not defined"},
      {ScheduleName, 16, "not defined"},
      {ScheduleName, 17, "not defined"},
      {ScheduleName, -1, "not defined"},
      {SyncResultName, 0, "SYNC_RES_SUCCESS"},
      {SyncResultName, 20, "SYNC_RES_LOCAL_NOT_ENOUGHSPACE"},
      {SyncResultName, 21, "not defined"},  // named by identifier only
      {SyncResultName, 25, "SYNC_RES_SYNCMALWAREFILEFAILED"},
      {SyncResultName, 0x40002, "SYNC_RES_SOCK_STATE"},
      {SyncResultName, 0x8000C, "SYNC_RES_EXCEPTION_NAME"},
      {SyncResultName, 0x8000D, "not defined"},
      {SyncResultName, 0x80013, "SYNC_RES_FILE_IS_LOCKED"},
      {SyncResultName, 0x100001, "not defined"},
      {SyncResultName, 0x7fffffff, "not defined"},
      {FileSyncStateName, 3, "FILE_SYNC_SCHEDULE"},
      {FileSyncStateName, 4, "FILE_SYNC_PENDING"},
      {FileSyncStateName, 5, "not defined"},
      {ExistJobName, 3, "EXIST_JOB_DEL_SYNCINFO"},
      {ExistJobName, 4, "not defined"},
  };
  // The value is printed in decimal, so 0x8000C shows as 524300. Values such as 3 occur under two
  // functions; the expected name tells those rows apart.
  for (const Row& r : rows) EXPECT_EQ(N(r.fn(r.value)), r.name) << r.value;
}

// The result depends on the error first, and for errors 6, 7 and 24 also on the sub code. The same
// sub code can therefore differ by error: 404 gives 7 under error 24 but 16 under error 6.
// Elsewhere the sub code has no say, as in 0/500, which stays 0. Unlisted errors such as 3 or -5
// end as 1, and so do server codes 0 and -1 under error 7.
TEST(SyncResults, FromTransferEveryRow) {
  struct Row {
    int32_t error, sub, expected;
  } rows[] = {
      {0, 500, 0},
      {0x40001, 0, 0x40001},
      {0x40002, 7, 0x40002},
      {2, 0, 7},
      // transfer error 7: the server's own code
      {7, 23, 0x80004},      {7, 35, 1},            {7, 36, 7},           {7, 37, 7},
      {7, 69, 0x80008},      {7, 71, 0x8000A},      {7, 1001, 4},         {7, 1003, 0x80005},
      {7, 1008, 8},          {7, 1009, 8},          {7, 1010, 0x80003},   {7, 1011, 0x80017},
      {7, 1015, 0x80012},    {7, 1016, 0x8000B},    {7, 1022, 0x80006},   {7, 1042, 0x80002},
      {7, 1058, 16},         {7, 1059, 16},         {7, 1063, 0x80001},   {7, 1069, 0x80008},
      {7, 1076, 0x8000F},    {7, 1078, 0x80013},    {7, 1089, 0x100003},  {7, 1206, 0x8001A},
      {7, 1210, 0x80007},    {7, 1236, 0x80020},    {7, 1998, 0x8000D},   {7, 2001, 0x8000D},
      {7, 2002, 0x8000D},    {7, 2003, 0x8000D},    {7, 2200, 0x80016},   {7, 3306, 0x8001E},
      {7, 0, 1},             {7, -1, 1},
      {5, 0, 17},
      {20, 0, 17},
      {8, 0, 18},
      {24, 404, 7},          {24, 422, 27},         {24, 500, 1},
      {26, 0, 21},
      {16, 0, 23},
      {27, 0, 0x80001},
      {28, 0, 0x80002},
      {6, 415, 0x80010},     {6, 422, 27},          {6, 500, 16},         {6, 404, 16},
      {34, 0, 0x80018},      {35, 0, 0x8001B},      {36, 0, 0x8001C},     {37, 0, 0x100006},
      {38, 0, 0x100004},
      {3, 0, 1},             {33, 0, 1},            {0x80006, 0, 1},      {-5, 0, 1},
  };
  for (const Row& r : rows)
    EXPECT_EQ(SyncResultFromTransfer(r.error, r.sub), r.expected) << r.error << "/" << r.sub;
  // The full-path limit reads the same from the server's code and from the transfer.
  EXPECT_EQ(SyncResultFromTransfer(7, 1042), SyncResultFromTransfer(28, 0));
}

// Kind 1 is a rename and kind 2 a move; localSide then picks the local or the server schedule.
// Kinds outside these two, here 0 and 3, give SCHEDULE_NO whichever side is set.
TEST(SyncResults, ScheduleForMoveRecord) {
  struct Row {
    int32_t kind;
    uint8_t local;
    SCHEDULE expected;
  } rows[] = {{1, 1, SCHEDULE_RENAME_LOCAL}, {1, 0, SCHEDULE_RENAME_SERVER}, {2, 1, SCHEDULE_MOVE_LOCAL},
              {2, 0, SCHEDULE_MOVE_SERVER},  {0, 1, SCHEDULE_NO},            {3, 0, SCHEDULE_NO}};
  for (const Row& r : rows) {
    // A new record for each row, so nothing carries over from the row before.
    SYNC_MOVE_ADDITIONAL_INFO rec;
    rec.kind = r.kind;
    rec.localSide = r.local;
    // The cast makes the stream print 0 or 1; a uint8_t would come out as a raw control character.
    EXPECT_EQ(ScheduleForMoveRecord(&rec), r.expected) << r.kind << "/" << int(r.local);
  }
  // The table always passes a real record, so the null pointer needs its own check; it must answer
  // like an unknown kind.
  EXPECT_EQ(ScheduleForMoveRecord(nullptr), SCHEDULE_NO);
}

}  // namespace
