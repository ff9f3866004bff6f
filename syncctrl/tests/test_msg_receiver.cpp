// The message receiver: every private message to its notice (code, payload
// type and value) on the receiver's thread, the records freed as their
// senders made them, records posted before Attach freed without a notice,
// the delete-action buffer's batches on the tick clock, and the controller's
// progress notice only on a change.
#include <gtest/gtest.h>

#include <any>
#include <cstring>
#include <string>
#include <vector>

#include "DataMigrate.h"
#include "HVOSyncCtrl.h"
#include "MsgReceiver.h"
#include "SyncNoticeRecords.h"
#include "log_test_support.h"
#include "plat/time_testing.h"
#include "plat/window.h"

// Posts private window messages to a receiver and checks which notice the host callback gets for
// each. The window belongs to the test's own thread, so nothing is handled until Pump dispatches
// the queue, and tests can look at the state before and after. A posted record passes to the
// receiver, which hands it to the host during the call and then frees it, except for failed
// migration items, which the host frees. The controller is reached through its private callback
// and window handle fields, set by this accessor.
class CHVOSyncCtrlTestAccess {
 public:
  static void SetCallback(CHVOSyncCtrl& c, CHVOSyncCallback* cb) { c.m_pCallback.store(cb); }
  static void SetReceiverHwnd(CHVOSyncCtrl& c, plat::win::Hwnd h) { c.m_hReceiver.store(h); }
};

namespace {

using namespace plat::win;

// One notice as the host saw it, read during the call.
struct Seen {
  int code = 0;
  std::string type;  // "null", "ptr", "u64", "int", ...
  std::u16string text;
  int64_t number = 0;
};

class RecordingHost : public CHVOSyncCallback {
 public:
  void OnSyncNotify(int32_t code, std::any payload) override {
    Seen s;
    s.code = code;
    // The pointer form of any_cast gives null on a type mismatch, so one branch at most matches
    // the payload's exact type; a type without a branch is recorded by its typeid name.
    if (payload.type() == typeid(std::nullptr_t)) {
      s.type = "null";
    } else if (auto* r = std::any_cast<stSYNC_FILE_RES*>(&payload)) {
      s.type = "file_res";
      // Text and number are copied out here because the record may be gone once the call returns.
      s.text = (*r)->path;
      s.number = (*r)->result;
    } else if (auto* st = std::any_cast<stSYNC_STATE*>(&payload)) {
      s.type = "state";
      s.number = (*st)->count;
    } else if (auto* c = std::any_cast<stSYNC_CONFLICT*>(&payload)) {
      s.type = "conflict";
      s.text = (*c)->path;
    } else if (auto* p = std::any_cast<stSYNC_PROGRESS_INFO*>(&payload)) {
      s.type = "progress";
      s.number = (*p)->value;
    } else if (auto* m = std::any_cast<MIGRATE_PROGRESS*>(&payload)) {
      s.type = "migrate";
      s.text = (*m)->text;
      s.number = (*m)->stage;
    } else if (auto* u = std::any_cast<uint64_t>(&payload)) {
      s.type = "u64";
      s.number = static_cast<int64_t>(*u);
    } else if (auto* v = std::any_cast<void*>(&payload)) {
      s.type = "void";
      s.number = reinterpret_cast<intptr_t>(*v);
      // What a void pointer refers to depends on the notice code: UTF-16 text for the three delete
      // confirmations, a uint64_t for the failed state, an item for a failed migration. For other
      // codes just the address is kept.
      if (code == kNotifyDeleteConfirm || code == kNotifyDeleteConfirmOther || code == kNotifyDeleteConfirmSetup)
        s.text = static_cast<const char16_t*>(*v);
      if (code == kNotifyMigrateFailedState) s.number = static_cast<int64_t>(*static_cast<uint64_t*>(*v));
      if (code == kNotifyMigrateFailedItem) {
        auto* item = static_cast<MIGRATE_FAILED_ITEM*>(*v);
        s.text = item->path;
        delete item;  // the host's to free
      }
    } else {
      s.type = payload.type().name();
    }
    seen.push_back(s);
  }
  void OnNotifyCode(int32_t) override {}
  std::vector<Seen> seen;
};

class MsgReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CHVOSyncCtrlTestAccess::SetCallback(ctrl_, &host_);
    ASSERT_TRUE(receiver_.Create());
    receiver_.Attach(&ctrl_);
    CHVOSyncCtrlTestAccess::SetReceiverHwnd(ctrl_, receiver_.GetHwnd());
  }
  void TearDown() override {
    // The controller loses the handle first, so it can't post to a window that is being destroyed.
    CHVOSyncCtrlTestAccess::SetReceiverHwnd(ctrl_, 0);
    receiver_.DestroyWindow();
  }
  // Dispatches what is queued for this thread now.
  void Pump() {
    Message m;
    while (PeekMessage(&m)) DispatchMessage(m);
  }
  bool Post(uint32_t msg, uintptr_t w, intptr_t l = 0) { return PostMessage(receiver_.GetHwnd(), msg, w, l); }
  template <class T>
  T* Record() {
    // No constructor runs here, the record is raw memory of the right size. The root folder name
    // row expects a result of 0 although nobody sets it, so the allocator has to hand out zeroed
    // memory.
    return static_cast<T*>(NewReceiverRecord(sizeof(T)));
  }

  RecordingHost host_;
  CHVOSyncCtrl ctrl_;
  CMsgReceiver receiver_;
};

TEST_F(MsgReceiverTest, EveryMessageToItsNoticeAndRecordsFreed) {
  auto* res = Record<stSYNC_FILE_RES>();
  for (auto& c : res->path) c = u'x';  // no terminator: the receiver cuts it at 1,023
  res->result = 42;
  auto* name = Record<stSYNC_FILE_RES>();
  // 12 bytes are the five characters of the name and its terminator, two bytes each.
  std::memcpy(name->path, u"\\root", 12);
  auto* state = Record<stSYNC_STATE>();
  state->count = 9;
  // Conflict and migration records are made with new, the others with NewReceiverRecord. Keep each
  // kind's allocation as it is, because the receiver frees by message kind and a mismatch would
  // corrupt the heap.
  auto* conflict = new stSYNC_FILE_CONFLICT;
  std::memcpy(conflict->path, u"\\a.txt", 14);
  auto* progress = new MIGRATE_PROGRESS{1, 3, 10, u"item"};
  auto* shared = new MIGRATE_PROGRESS{2, 0, 0, u""};
  auto* failed = new MIGRATE_FAILED_ITEM{u"C:\\old", 1};
  void* transfer = NewReceiverRecord(16);

  // The first three fields are posted, the others are what the host should see.
  struct Row {
    uint32_t msg;
    uintptr_t w;
    intptr_t l;
    int code;
    std::string type;
    int64_t number;
    std::u16string text;
  };
  // Most messages have one fixed notice code. kMsgNotifyCode carries its code in w (8 here) and
  // kMsgDeleteConfirm in l (21 or 16), so the same message can give different notices.
  const std::vector<Row> rows = {
      {kMsgSyncResult, reinterpret_cast<uintptr_t>(res), 0, 1, "file_res", 42, std::u16string(1023, u'x')},
      {kMsgConflict, reinterpret_cast<uintptr_t>(conflict), 0, 2, "conflict", 0, u"\\a.txt"},
      {kMsgSyncProgress, 2, 0, 4, "progress", 2, u""},
      {kMsgTransferInfo, reinterpret_cast<uintptr_t>(transfer), 0, 5, "void", reinterpret_cast<intptr_t>(transfer), u""},
      {kMsgPendingToUser, 0, 0, 6, "null", 0, u""},
      {kMsgSyncState, reinterpret_cast<uintptr_t>(state), 0, 7, "state", 9, u""},
      {kMsgRootFolderName, reinterpret_cast<uintptr_t>(name), 0, 11, "file_res", 0, u"\\root"},
      {kMsgNotNtfs, 0, 0, 15, "null", 0, u""},
      {kMsgNotifyCode, 8, 0, 8, "null", 0, u""},
      {kMsgRegistrationRemoved, 0, 0, 19, "null", 0, u""},
      {kMsgDeleteConfirm, reinterpret_cast<uintptr_t>(NewReceiverText(u"C:\\gone")), 21, 21, "void", -1, u"C:\\gone"},
      {kMsgDeleteConfirm, reinterpret_cast<uintptr_t>(NewReceiverText(u"C:\\x")), 16, 16, "void", -1, u"C:\\x"},
      {kMsgDataMigrateProgress, reinterpret_cast<uintptr_t>(progress), 0, 24, "migrate", 1, u"item"},
      {kMsgDataMigrateResult, 3, 0, 22, "u64", 3, u""},
      {kMsgMigrateFailedItem, reinterpret_cast<uintptr_t>(failed), 0, 26, "void", -1, u"C:\\old"},
      {kMsgMigrateFailedState, 1, 0, 27, "void", 1, u""},
      {kMsgSharedMigrateResult, 1, 0, 28, "u64", 1, u""},
      {kMsgSharedMigrateProgress, reinterpret_cast<uintptr_t>(shared), 0, 31, "migrate", 2, u""},
  };
  // Everything is queued before the first dispatch, so comparing by index below also checks that
  // notices keep the posting order.
  for (const Row& r : rows) ASSERT_TRUE(Post(r.msg, r.w, r.l));
  Pump();
  ASSERT_EQ(host_.seen.size(), rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "message +" << rows[i].msg - kWmApp);
    EXPECT_EQ(host_.seen[i].code, rows[i].code);
    EXPECT_EQ(host_.seen[i].type, rows[i].type);
    // -1 marks rows whose payload is a bare address that the row can't name in advance.
    if (rows[i].number != -1) {
      EXPECT_EQ(host_.seen[i].number, rows[i].number);
    }
    EXPECT_EQ(host_.seen[i].text, rows[i].text);
  }
}

TEST_F(MsgReceiverTest, UnknownProgressKindsAndEarlyRecordsAreFreedWithoutANotice) {
  // The first member is the stage. Stages 1 and 2 gave notices in the test above, while 3 and -1
  // must give none, yet their records still have to be freed.
  ASSERT_TRUE(Post(kMsgDataMigrateProgress, reinterpret_cast<uintptr_t>(new MIGRATE_PROGRESS{3, 0, 0, u"x"})));
  ASSERT_TRUE(Post(kMsgSharedMigrateProgress, reinterpret_cast<uintptr_t>(new MIGRATE_PROGRESS{-1, 0, 0, u""})));
  ASSERT_TRUE(Post(kMsgSyncResult, 0));  // a null record: nothing
  Pump();
  EXPECT_TRUE(host_.seen.empty());

  // A receiver not attached yet: its records are freed (ASan tells a leak).
  CMsgReceiver early;
  // This receiver has a window but no controller. Its window is on the same thread, so Pump serves
  // it as well.
  ASSERT_TRUE(early.Create());
  ASSERT_TRUE(PostMessage(early.GetHwnd(), kMsgSyncState, reinterpret_cast<uintptr_t>(Record<stSYNC_STATE>()), 0));
  ASSERT_TRUE(PostMessage(early.GetHwnd(), kMsgConflict, reinterpret_cast<uintptr_t>(new stSYNC_CONFLICT), 0));
  ASSERT_TRUE(PostMessage(early.GetHwnd(), kMsgDeleteAction, reinterpret_cast<uintptr_t>(NewReceiverText(u"t")), 0));
  Pump();
  EXPECT_TRUE(host_.seen.empty());
  // Records still queued when the window goes are freed too.
  ASSERT_TRUE(PostMessage(early.GetHwnd(), kMsgSyncResult, reinterpret_cast<uintptr_t>(Record<stSYNC_FILE_RES>()), 0));
  early.DestroyWindow();
  ASSERT_TRUE(Post(kMsgSyncState, reinterpret_cast<uintptr_t>(Record<stSYNC_STATE>())));
  // No Pump runs after the post, so the record is still queued when the window goes. TearDown
  // calls DestroyWindow once more, so a repeated call has to be harmless.
  receiver_.DestroyWindow();
  EXPECT_TRUE(host_.seen.empty());
}

TEST_F(MsgReceiverTest, DeleteActionsReachTheCollectorInBatches) {
  logtest::RecordingCollector rec;
  plat::ManualClock clock;
  // Attach again so that timer 101 runs on the manual clock.
  receiver_.Attach(&ctrl_);
  // Keeps just the delete-action events, as the collector may also receive others.
  auto deleteEvents = [&] {
    std::vector<std::string> out;
    for (auto& e : rec.Events())
      if (e.attributes.count("FieldCode") && e.attributes.at("FieldCode") == "Delete_Action") out.push_back(e.message);
    return out;
  };
  // Each text restarts the 20,000 ms wait. They arrive at 0, 5,000 and 10,000 ms, so the batch is
  // due at 30,000; a wait counted from the first text would already end at 20,000 and fail the
  // check made at 29,999.
  for (const char16_t* t : {u"one;", u"two;", u"three;"}) {
    ASSERT_TRUE(Post(kMsgDeleteAction, reinterpret_cast<uintptr_t>(NewReceiverText(t))));
    Pump();
    clock.AdvanceMs(5000);
    Pump();
  }
  EXPECT_TRUE(deleteEvents().empty());
  clock.AdvanceMs(14999);  // 19,999 ms after the third
  Pump();
  EXPECT_TRUE(deleteEvents().empty());
  clock.AdvanceMs(1);
  Pump();
  // The texts are joined as they stand; the semicolons belong to the texts and are not added by
  // the buffer.
  ASSERT_EQ(deleteEvents(), std::vector<std::string>{"one;two;three;"});
  clock.AdvanceMs(20000);  // a tick with an empty buffer sends nothing
  Pump();
  EXPECT_EQ(deleteEvents().size(), 1u);

  // 100,000 characters still wait; one more is sent at the next tick, at once.
  ASSERT_TRUE(Post(kMsgDeleteAction, reinterpret_cast<uintptr_t>(NewReceiverText(std::u16string(100000, u'a')))));
  Pump();
  EXPECT_EQ(deleteEvents().size(), 1u);
  // The clock stands still from here to the check, so the second event can come only from the
  // size, now 100,001 characters.
  ASSERT_TRUE(Post(kMsgDeleteAction, reinterpret_cast<uintptr_t>(NewReceiverText(u"b"))));
  Pump();
  Pump();
  EXPECT_EQ(deleteEvents().size(), 2u);
  // The forced period does not stay: nothing fires until 20,000 ms later.
  Message m;
  // Looks for timer messages only and, with false, leaves one it finds in the queue.
  EXPECT_FALSE(PeekMessage(&m, receiver_.GetHwnd(), kWmTimer, kWmTimer, false));
  clock.AdvanceMs(20000);
  EXPECT_TRUE(PeekMessage(&m, receiver_.GetHwnd(), kWmTimer, kWmTimer, false));

  // Text buffered when the receiver goes is still sent.
  ASSERT_TRUE(Post(kMsgDeleteAction, reinterpret_cast<uintptr_t>(NewReceiverText(u"last"))));
  Pump();
  {
    CMsgReceiver* r = &receiver_;
    r->DestroyWindow();
  }
  EXPECT_EQ(receiver_.BufferedDeleteActions(), u"last");
}

TEST_F(MsgReceiverTest, ProgressPostedOnlyOnAChange) {
  ctrl_.CheckSyncProgress();  // idle, as at the start: nothing
  // Five calls give two notices: the first initial sync is a change, its repeat is not, the next
  // check falls back to idle and the last check finds idle again.
  ctrl_.SendSyncProgress(kSyncProgressInitialSync);
  ctrl_.SendSyncProgress(kSyncProgressInitialSync);
  ctrl_.CheckSyncProgress();  // no manager: idle
  ctrl_.CheckSyncProgress();
  Pump();
  ASSERT_EQ(host_.seen.size(), 2u);
  EXPECT_EQ(host_.seen[0].number, kSyncProgressInitialSync);
  EXPECT_EQ(host_.seen[1].number, kSyncProgressIdle);
  // Without a receiver window nothing is posted and nothing remembered.
  CHVOSyncCtrlTestAccess::SetReceiverHwnd(ctrl_, 0);
  // If this state were remembered without a window, the idle sent next would count as a change and
  // make a third notice.
  ctrl_.SendSyncProgress(kSyncProgressSyncing);
  CHVOSyncCtrlTestAccess::SetReceiverHwnd(ctrl_, receiver_.GetHwnd());
  ctrl_.SendSyncProgress(kSyncProgressIdle);
  Pump();
  EXPECT_EQ(host_.seen.size(), 2u);
}

// Uses no window and no Pump: SendCallbackMsg calls the host directly on this thread.
TEST(CallbackMsg, CopyGivenToTheHostAndNothingWithoutOne) {
  CHVOSyncCtrl ctrl;
  ctrl.SendCallbackMsg(20, 0);  // no callback: nothing to call
  RecordingHost host;
  CHVOSyncCtrlTestAccess::SetCallback(ctrl, &host);
  ctrl.SendCallbackMsg(kNotifySyncStopped, 0);
  ASSERT_EQ(host.seen.size(), 1u);
  EXPECT_EQ(host.seen[0].code, 20);
  // RecordingHost has no branch for int, so the payload ends in its fallback, which stores the
  // type's name.
  EXPECT_EQ(host.seen[0].type, typeid(int).name());
}

}  // namespace
