// State forwarding to a real stand-in main program: the WM_COPYDATA records
// byte by byte, queued and direct, the results, and a main window that goes
// away, comes back, answers non-zero or holds its answer.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <random>
#include <thread>

#include "HVOSync.h"
#include "syncapp_support.h"

namespace syncapptest {
namespace {

using ForwardingTest = DriverFixture;

// The recorded fields of one record, for comparing with what was sent.
struct Seen {
  uint32_t code;
  uint32_t cbData;
  std::string sha256;
  bool dataNull;
};

Seen SeenOf(const Json::Value& e) {
  return {e["code"].asUInt(), e["cbData"].asUInt(), e["sha256"].asString(), e["dataNull"].asBool()};
}

TEST_F(ForwardingTest, RecordsArriveByteByByteQueuedOrDirect) {
  SYNC_NOTI_TRANS_FILE_HEADER transfer{};
  transfer.syncId = 0x1122334455667788;
  transfer.kind = 2;
  std::memcpy(transfer.entries[0].name, u"a.txt", 10);
  transfer.entries[0].value = 42;
  transfer.count = 1;
  SYNC_NOTI_TRANS_FILE_HEADER reset{};
  reset.syncId = 7;
  reset.kind = kTransferKindReset;
  const uint8_t zeros[8] = {};

  // Queued: state 0 without data, state 5 as five zero bytes, the two
  // transfer lengths; all answered 1 whether or not a window exists.
  EXPECT_EQ(driver->SendCopyDataToMain(kCopyDataTrayState, 0, nullptr), 1);
  EXPECT_EQ(driver->SendCopyDataToMain(kCopyDataTrayState, 5, nullptr), 1);
  EXPECT_EQ(driver->SendCopyDataToMain(kCopyDataTransfer, sizeof transfer, &transfer), 1);
  EXPECT_EQ(driver->SendCopyDataToMain(kCopyDataTransfer, kTransferResetBytes, &reset), 1);
  ASSERT_TRUE(main.WaitForCopyData(kCopyDataTransfer, 2, 30000));
  standin::Events got = main.CopyData();
  ASSERT_EQ(got.size(), 4u);
  const Seen expected[] = {
      {kCopyDataTrayState, 0, DigestOf(nullptr, 0), true},
      {kCopyDataTrayState, 5, DigestOf(zeros, 5), false},
      {kCopyDataTransfer, 8248, DigestOf(&transfer, sizeof transfer), false},
      {kCopyDataTransfer, 16, DigestOf(&reset, 16), false},
  };
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const Seen seen = SeenOf(got[i]);
    EXPECT_EQ(seen.code, expected[i].code);
    EXPECT_EQ(seen.cbData, expected[i].cbData);
    EXPECT_EQ(seen.sha256, expected[i].sha256);
    EXPECT_EQ(seen.dataNull, expected[i].dataNull);
    EXPECT_EQ(got[i]["wparam"].asUInt64(), 0u);
  }
  EXPECT_EQ(got[2]["head"].asString(), standin::HexOf(&transfer, 32));

  // Direct: the count of a configuration, the migration byte, the notice
  // record unchanged.
  const int32_t count = 1;
  EXPECT_EQ(driver->SendCopyDataToMain(kCopyDataConfigApplied, 4, &count), 1);
  const uint8_t migrating = 1;
  EXPECT_TRUE(driver->SendDirectToMain(kCopyDataMigrating, 1, &migrating));
  auto notice = std::make_unique<PIPE_SYNC_NOTI_INFO>();
  std::memset(notice.get(), 0x5A, sizeof *notice);
  driver->ForwardSyncNotice(notice.get(), sizeof *notice);
  EXPECT_TRUE(driver->SendDirectToMain(kCopyDataSharedMigrateProgress, 0, nullptr, 40));
  got = main.CopyData();
  ASSERT_EQ(got.size(), 8u);
  EXPECT_EQ(SeenOf(got[4]).sha256, DigestOf(&count, 4));
  EXPECT_EQ(SeenOf(got[5]).sha256, DigestOf(&migrating, 1));
  EXPECT_EQ(got[6]["code"].asUInt(), kCopyDataSyncNotice);
  EXPECT_EQ(got[6]["cbData"].asUInt(), 19624u);
  EXPECT_EQ(SeenOf(got[6]).sha256, DigestOf(notice.get(), sizeof *notice));
  EXPECT_EQ(got[7]["wparam"].asUInt(), 40u);
}

TEST_F(ForwardingTest, WorkWindowSendsFolderAndCookieOnTheMainThread) {
  CDlgSyncManager* work = driver->WorkWindow();
  ASSERT_NE(work, nullptr);
  ASSERT_NE(work->Hwnd(), 0);
  // 0xB00 without text is handled and sends nothing; with a text, code 25
  // carries it without terminator.
  EXPECT_EQ(work->OnMessage(kMsgSendCookie, 0, 0), 1);
  const std::u16string cookie = u"VKX_SES=abc";
  ASSERT_TRUE(work->PostText(cookie));
  ASSERT_TRUE(work->PostText(u""));
  ASSERT_TRUE(work->PostSyncFolder());
  ASSERT_TRUE(PumpUntil([&] { return main.CopyData().size() >= 3; }));
  const standin::Events got = main.CopyData();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["code"].asUInt(), kCopyDataCookie);
  EXPECT_EQ(got[0]["cbData"].asUInt(), cookie.size() * 2);
  EXPECT_EQ(got[0]["sha256"].asString(), DigestOf(cookie.data(), cookie.size() * 2));
  EXPECT_FALSE(got[0].isMember("head"));  // the stand-in writes no cookie bytes down
  EXPECT_EQ(got[1]["code"].asUInt(), kCopyDataCookie);
  EXPECT_EQ(got[1]["cbData"].asUInt(), 0u);
  // The folder before any configuration: 1,024 zero units.
  const char16_t folder[1024] = {};
  EXPECT_EQ(got[2]["code"].asUInt(), kCopyDataSyncFolder);
  EXPECT_EQ(got[2]["cbData"].asUInt(), 2048u);
  EXPECT_EQ(got[2]["sha256"].asString(), DigestOf(folder, sizeof folder));
}

TEST_F(ForwardingTest, ResultsFollowTheAnswerAndTheWindow) {
  const int32_t count = 1;
  ASSERT_TRUE(main.Command("answer 22 1"));
  EXPECT_EQ(driver->SendCopyDataToMain(kCopyDataConfigApplied, 4, &count), 0);  // answered, not handled
  ASSERT_TRUE(main.Command("answer 22 0"));
  EXPECT_EQ(driver->SendCopyDataToMain(kCopyDataConfigApplied, 4, &count), 1);
  ASSERT_TRUE(main.Command("drop-window"));
  EXPECT_EQ(driver->SendCopyDataToMain(kCopyDataConfigApplied, 4, &count), 0);
  EXPECT_FALSE(driver->SendDirectToMain(kCopyDataMigrating, 1, &count));
  const uint8_t block[16] = {};
  const uint64_t doneBefore = driver->CopyDataRecordsDone();
  EXPECT_EQ(driver->SendCopyDataToMain(kCopyDataTransfer, sizeof block, block), 1);  // queued, dropped unsent
  // The sender must have dealt with it before a window exists again, or it
  // would find the new one.
  ASSERT_TRUE(PumpUntil([&] { return driver->CopyDataRecordsDone() > doneBefore; }));
  ASSERT_TRUE(main.Command("recreate-window"));
  // Direct sends find the new window; the sender, whose window went away,
  // finds it too.
  EXPECT_EQ(driver->SendCopyDataToMain(kCopyDataConfigApplied, 4, &count), 1);
  EXPECT_EQ(driver->SendCopyDataToMain(kCopyDataTrayState, 4, nullptr), 1);
  ASSERT_TRUE(main.WaitForCopyData(kCopyDataTrayState, 1, 30000));
  // A new window while the sender holds the old one: the record that finds
  // the old one gone goes to the new one.
  ASSERT_TRUE(main.Command("recreate-window"));
  EXPECT_EQ(driver->SendCopyDataToMain(kCopyDataTrayState, 3, nullptr), 1);
  ASSERT_TRUE(main.WaitForCopyData(kCopyDataTrayState, 2, 30000));
  const standin::Events got = main.CopyData();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0]["answer"].asInt(), 1);
  EXPECT_EQ(got[3]["code"].asUInt(), kCopyDataTrayState);
  EXPECT_EQ(got[4]["cbData"].asUInt(), 3u);
}

TEST_F(ForwardingTest, HeldAnswerWaitsAndAGoneMainProgramFailsTheSend) {
  ASSERT_TRUE(main.Command("hold"));
  std::atomic<int> result{-1};
  std::thread sender([&] {
    const int32_t count = 1;
    result.store(driver->SendCopyDataToMain(kCopyDataConfigApplied, 4, &count));
  });
  ASSERT_TRUE(main.WaitForEvent("held", 30000));
  EXPECT_EQ(result.load(), -1);  // the send waits for the answer
  ASSERT_TRUE(main.Command("release"));
  sender.join();
  EXPECT_EQ(result.load(), 1);

  // The main program ends while it holds a send: the send returns 0.
  ASSERT_TRUE(main.Command("hold"));
  result.store(-1);
  std::thread stuck([&] { result.store(driver->SendCopyDataToMain(kCopyDataStarted, 0, nullptr)); });
  ASSERT_TRUE(main.WaitFor([](const standin::Events& events) {
    int held = 0;
    for (const Json::Value& e : events) held += e["event"].asString() == "held";
    return held == 2;
  }, 30000));
  main.Kill();
  stuck.join();
  EXPECT_EQ(result.load(), 0);
}

// Senders on several threads while the main window is dropped and made
// again: no crash, each sender's records arrive in its order, and every
// record sent after the last new window arrives.
TEST_F(ForwardingTest, SendersBesideAWindowThatComesAndGoes) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  constexpr int kSenders = 4;
  constexpr int kEach = 400;
  std::thread windowChurn([&] {
    std::mt19937 rng(seed);
    for (int turn = 0; turn < 20; ++turn) {
      main.Command(rng() % 2 ? "recreate-window" : "drop-window");
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 5));
    }
    main.Command("recreate-window");
  });
  auto transferOf = [](int sender, int i) {
    SYNC_NOTI_TRANS_FILE_HEADER h{};
    h.syncId = sender;
    h.kind = kTransferKindReset;
    std::memcpy(h.pad12, &i, 4);
    return h;
  };
  auto send = [&](int sender, int from, int to) {
    std::mt19937 rng(seed + sender + 1);
    for (int i = from; i < to; ++i) {
      SYNC_NOTI_TRANS_FILE_HEADER h = transferOf(sender, i);
      driver->SendCopyDataToMain(kCopyDataTransfer, kTransferResetBytes, &h);
      if (rng() % 3 == 0) {
        const int32_t c = i;
        driver->SendCopyDataToMain(kCopyDataConfigApplied, 4, &c);
      }
    }
  };
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) senders.emplace_back(send, s, 0, kEach);
  for (std::thread& t : senders) t.join();
  windowChurn.join();
  senders.clear();
  for (int s = 0; s < kSenders; ++s) senders.emplace_back(send, s, kEach, kEach + 10);
  for (std::thread& t : senders) t.join();

  // Which record each digest stands for.
  std::map<std::string, std::pair<int, int>> index;
  for (int s = 0; s < kSenders; ++s)
    for (int i = 0; i < kEach + 10; ++i) {
      const SYNC_NOTI_TRANS_FILE_HEADER h = transferOf(s, i);
      index[DigestOf(&h, kTransferResetBytes)] = {s, i};
    }
  ASSERT_TRUE(main.WaitFor(
      [&](const standin::Events& events) {
        int last = 0;
        for (const Json::Value& e : events)
          if (e["event"].asString() == "copydata" && e["code"].asUInt() == kCopyDataTransfer) {
            auto it = index.find(e["sha256"].asString());
            if (it != index.end() && it->second.second >= kEach) ++last;
          }
        return last == kSenders * 10;
      },
      60000));
  std::vector<int> next(kSenders, -1);
  for (const Json::Value& e : main.CopyData(kCopyDataTransfer)) {
    auto it = index.find(e["sha256"].asString());
    ASSERT_NE(it, index.end());
    EXPECT_GT(it->second.second, next[it->second.first]);
    next[it->second.first] = it->second.second;
  }
}

}  // namespace
}  // namespace syncapptest
