// The server record logger: its two registry switches, the limits, the
// file count flushed whole or in pieces, and the record written only after
// Finish.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "RegistryAccess.h"
#include "ServerRecordLogger.h"

namespace {

// Each test builds a ServerRecordLogger, feeds it text and checks what it passes to the sender and
// the waiter. The fixture replaces both hooks with lambdas that collect into sent and waits, so a
// pause between pieces is recorded instead of slept. The hooks and the file count text are reached
// through static calls and so outlive a single logger, while the record and full message texts are
// read from the instance.
class ServerRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerRecordLogger::SetSender([this](const std::u16string& t) { sent.push_back(t); });
    ServerRecordLogger::SetWaiter([this](int ms) { waits.push_back(ms); });
  }
  // The hooks are static and their lambdas hold this, so they must be cleared before the fixture
  // dies.
  void TearDown() override {
    ServerRecordLogger::SetSender(nullptr);
    ServerRecordLogger::SetWaiter(nullptr);
  }
  // ASSERT_TRUE returns from this helper only: after a failed write the test body still runs on,
  // with the failure recorded.
  static void SetSwitch(const char16_t* name, uint32_t value) {
    ASSERT_TRUE(WriteRegistryDword(plat::reg::kCurrentUser, GetProductRegistryRoot(), name, value, 1, false,
                                   plat::reg::kAllAccess));
  }
  std::vector<std::u16string> sent;
  std::vector<int> waits;
};

TEST_F(ServerRecord, FileCountOnlyWhileRunning) {
  ServerRecordLogger log;  // switches absent: both on
  EXPECT_TRUE(log.IsFileCountEnabled());
  EXPECT_TRUE(log.IsServerRecordEnabled());
  log.AppendFileCount(u"dropped");
  EXPECT_TRUE(ServerRecordLogger::FileCountText().empty());
  log.StartFileCount();
  log.AppendFileCount(u"line1\r\n");
  log.AppendFileCount(u"line2\r\n");
  log.FlushFileCount(false);
  // Both appends leave as one text, and the flush also ends the count, so the next append is
  // dropped.
  EXPECT_EQ(sent, std::vector<std::u16string>{u"line1\r\nline2\r\n"});
  EXPECT_FALSE(log.IsCountRunning());
  EXPECT_TRUE(ServerRecordLogger::FileCountText().empty());
  log.AppendFileCount(u"after");
  EXPECT_TRUE(ServerRecordLogger::FileCountText().empty());
  log.StartFileCount();
  log.FlushFileCount(true);  // nothing to send
  EXPECT_EQ(sent.size(), 1u);
}

TEST_F(ServerRecord, FileCountInPieces) {
  ServerRecordLogger log;
  log.StartFileCount();
  log.AppendFileCount(std::u16string(20'000'000, u'c'));
  log.FlushFileCount(true);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].size(), 8'502'490u);
  EXPECT_EQ(sent[1].size(), 8'502'490u);
  EXPECT_EQ(sent[2].size(), 2'995'020u);
  // 20,000,000 characters make two pieces of 8,502,490 and a rest of 2,995,020. The waits fall
  // between pieces, hence two for three sends.
  EXPECT_EQ(waits, (std::vector<int>{200, 200}));
  // Exactly one piece's worth goes out as one piece without a wait.
  sent.clear();
  waits.clear();
  log.StartFileCount();
  log.AppendFileCount(std::u16string(ServerRecordLogger::kPieceSize, u'd'));
  log.FlushFileCount(true);
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_TRUE(waits.empty());
}

TEST_F(ServerRecord, RecordTextsAndFullMessage) {
  ServerRecordLogger log;
  log.AppendServerRecord(u"rec");
  log.AppendFullMessage(u"full");
  log.WriteRecord(u"pass", false);  // not finished: nothing, texts kept
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(log.RecordText(), u"rec");
  log.Finish();
  log.AppendServerRecord(u"+more");  // taken while finished too
  log.WriteRecord(u"pass", true);
  EXPECT_EQ(sent, std::vector<std::u16string>{u"rec+more"});  // full message not wanted
  // The write also drops a full message it did not send and takes back the finished state, so the
  // next record needs its own Finish.
  EXPECT_TRUE(log.FullMessageText().empty());
  EXPECT_FALSE(log.IsRecordFinished());

  log.SetFullMessage(true);
  log.AppendFullMessage(u"answer");
  log.Finish();
  log.WriteRecord(u"pass", true);
  EXPECT_EQ(sent.back(), u"answer");
  EXPECT_EQ(sent.size(), 2u);
  // The wish is cleared by the write.
  log.AppendFullMessage(u"again");
  log.Finish();
  log.WriteRecord(u"pass", true);
  EXPECT_EQ(sent.size(), 2u);
}

TEST_F(ServerRecord, LimitsTakeTheCrossingAppendWhole) {
  ServerRecordLogger log;
  log.AppendFullMessage(std::u16string(ServerRecordLogger::kRecordLimit - 1, u'a'));
  log.AppendFullMessage(u"xyz");
  // At limit - 1 there is still room, so all three characters go in and the text ends at limit +
  // 2. Past the limit the next append is dropped.
  EXPECT_EQ(log.FullMessageText().size(), ServerRecordLogger::kRecordLimit + 2);
  log.AppendFullMessage(u"q");
  EXPECT_EQ(log.FullMessageText().size(), ServerRecordLogger::kRecordLimit + 2);
}

TEST_F(ServerRecord, SwitchesOffByAnyNonZeroValue) {
  SetSwitch(u"ServerRecord", 1);
  // The switches work in reverse: a non-zero value turns the feature off.
  SetSwitch(u"FileCountFlag", 7);
  ServerRecordLogger off;
  EXPECT_FALSE(off.IsServerRecordEnabled());
  EXPECT_FALSE(off.IsFileCountEnabled());
  off.AppendServerRecord(u"r");
  off.AppendFullMessage(u"f");
  off.StartFileCount();
  off.AppendFileCount(u"c");
  off.Finish();
  off.WriteRecord(u"n", true);
  off.FlushFileCount(false);
  EXPECT_TRUE(off.RecordText().empty());
  EXPECT_TRUE(off.FullMessageText().empty());
  EXPECT_TRUE(ServerRecordLogger::FileCountText().empty());
  EXPECT_TRUE(sent.empty());
  // A stored 0 counts like an absent value.
  SetSwitch(u"ServerRecord", 0);
  ServerRecordLogger on;
  EXPECT_TRUE(on.IsServerRecordEnabled());
}

}  // namespace
