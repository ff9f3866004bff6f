// Hydration and dehydration by pin against CfSim: the hydration queue (one
// dispatcher, never more than 20 hydrations in the pool, stops that end
// every wait and lose no path), the retry queue's 3000 ms passes, the
// hydrate-or-dehydrate rules over pin, in-sync state and markers, the pin
// carried down a tree, restarts of timed-out hydrations with their
// fallback, and the stale-state update. Files holding local writes keep
// them on every road.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "Callbacks.h"
#include "HybridProviders.h"
#include "HydrationQueue.h"
#include "Placeholder.h"
#include "hybrid_test_support.h"
#include "plat/cf_testing.h"
#include "plat/cfsim.h"
#include "plat/fault_testing.h"
#include "plat/settings.h"
#include "plat/shellprops.h"

namespace {

using namespace hybridtest;
namespace storage = plat::storage;
using Clock = std::chrono::steady_clock;

constexpr int64_t kSize = 4096;

char ByteOf(int64_t offset) { return static_cast<char>('a' + offset % 23); }

// Answers every fetch from a thread of its own, as the downloader does (so
// held transfers hold only their own fetch), unless told to stay silent.
struct Server {
  std::mutex mu;
  std::vector<std::thread> threads;
  std::atomic<bool> silent{false};
  // Answers the first block only and fails the rest of the fetch.
  std::atomic<bool> firstBlockOnly{false};
  // Fails every fetch (the service unreachable).
  std::atomic<bool> failing{false};
  // With failing: books each failed fetch as the engine does, its file
  // marked failed before the failure reaches the provider.
  std::atomic<bool> marksFailures{false};
  std::atomic<int> fetches{0};

  void Install() {
    hybrid::SetCtrlCallback(
        [this](const cf::CallbackInfo* i, const cf::CallbackParameters* p) {
          ++fetches;
          if (silent) return;
          cf::ConnectionKey ck = i->connection_key;
          cf::TransferKey tk = i->transfer_key;
          int64_t off = p->fetch_data.required_file_offset, len = p->fetch_data.required_length;
          std::lock_guard<std::mutex> l(mu);
          const bool partial = firstBlockOnly && len > kSize;
          if (failing) {
            const std::u16string path = std::u16string(i->volume_dos_name) + i->normalized_path;
            const bool mark = marksFailures;
            threads.emplace_back([ck, tk, off, len, path, mark] {
              if (mark) CPlaceholder::SetItemSyncFailed(path.c_str());
              hybrid::TransDataToPlaceholder(ck, tk, cf::kStatusUnsuccessful, nullptr, len, off);
            });
            return;
          }
          threads.emplace_back([ck, tk, off, len, partial] {
            const int64_t n = partial ? kSize : len;
            std::string data(static_cast<size_t>(n), 0);
            for (int64_t k = 0; k < n; ++k) data[static_cast<size_t>(k)] = ByteOf(off + k);
            hybrid::TransDataToPlaceholder(ck, tk, 0, data.data(), n, off);
            if (partial) hybrid::TransDataToPlaceholder(ck, tk, cf::kStatusUnsuccessful, nullptr, len - n, off + n);
          });
        },
        {}, {}, {}, {}, {}, {});
  }
  void Join() {
    std::vector<std::thread> t;
    {
      std::lock_guard<std::mutex> l(mu);
      t.swap(threads);
    }
    for (auto& th : t) th.join();
  }
};

template <class Pred>
bool WaitUntil(Pred pred, int ms = 30000) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!pred()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

uint32_t Attr(const std::u16string& p) { return plat::GetFileAttributes(p); }
void SetPin(const std::u16string& p, uint32_t pinBit) {
  uint32_t a = Attr(p) & ~(plat::fattr::kPinned | plat::fattr::kUnpinned);
  ASSERT_TRUE(plat::SetFileAttributes(p, a | pinBit));
}

// What a program reading the file gets.
std::string Content(const std::u16string& p) {
  plat::cfsim::Program reader(plat::cfsim::Requester{u"C:\\Tools\\reader.exe", 4242});
  std::string s(static_cast<size_t>(kSize), 0);
  uint32_t got = 0;
  if (!reader.Read(p, 0, s.data(), static_cast<uint32_t>(s.size()), &got)) return "<unreadable>";
  s.resize(got);
  return s;
}

class Hydration : public RootTest {
 protected:
  void SetUp() override {
    RootTest::SetUp();
    M().DisconnectAll();
    server.Install();
    M().Add(kRoot);
    M().StartAll();
    ASSERT_NE(0, M().FindConnectionKey(kRoot));
  }
  void TearDown() override {
    plat::cf::HoldTransfersForTesting(false);
    server.silent = false;
    Q().SetTaskForTesting({});
    M().DisconnectAll();
    EXPECT_TRUE(Q().WaitIdleFor(30000) || Q().PendingCount() > 0);
    EXPECT_TRUE(hybrid::WaitBackgroundHydrationsFor(60000));
    server.Join();
    DehydrationRetryQueue::Instance().SetPassIntervalForTesting(DehydrationRetryQueue::kPassIntervalMs);
    hybrid::ClearEngineCallbacks();
    RootTest::TearDown();
  }
  static CHybridProvidersManager& M() { return CHybridProvidersManager::GetInstance(); }
  static HydrationQueue& Q() { return HydrationQueue::Instance(); }

  // A placeholder of 4 KiB with a 3736-byte identity, neither pinned nor unpinned.
  std::u16string Placeholder(const std::u16string& name, const std::u16string& parent = kRoot) {
    EXPECT_FALSE(cf::Failed(MakePlaceholder(parent, name.c_str(), Identity(hybrid::kExtraInfoSize), kSize)));
    std::u16string p = parent + u"\\" + name;
    uint32_t a = Attr(p) & ~(plat::fattr::kPinned | plat::fattr::kUnpinned);
    plat::SetFileAttributes(p, a);
    return p;
  }
  std::u16string Hydrated(const std::u16string& name) {
    std::u16string p = Placeholder(name);
    plat::File f = OpenAttr(p);
    EXPECT_EQ(cf::kOk, cf::HydratePlaceholder(f, 0, -1, 0));
    EXPECT_EQ(kSize, Standard(p).on_disk_data_size);
    return p;
  }
  // Written by a program after hydration: not in sync, the bytes its own.
  std::u16string Edited(const std::u16string& name, const std::string& edit) {
    std::u16string p = Hydrated(name);
    plat::File f = plat::File::Open(p, plat::faccess::kWriteData, plat::fshare::kAll, plat::fdisp::kOpenExisting);
    uint32_t n = 0;
    EXPECT_TRUE(f.WriteAt(0, edit.data(), static_cast<uint32_t>(edit.size()), &n));
    f.Close();
    EXPECT_EQ(cf::kNotInSync, Standard(p).in_sync_state);
    return p;
  }

  Server server;
};

// ---- the hydration queue -----------------------------------------------------------

TEST_F(Hydration, PinnedFilesAreHydratedTwentyAtATimeAndAStopOnAFullPoolLosesNoPath) {
  std::vector<std::u16string> files;
  for (int i = 0; i < 100; ++i) files.push_back(Placeholder(u"f" + plat::Utf8To16(std::to_string(i)) + u".bin"));
  plat::cf::HoldTransfersForTesting(true);
  for (auto& f : files) {
    SetPin(f, plat::fattr::kPinned);
    CPlaceholder::HydrateOrDehydratePlaceholderAsync(f.c_str());
  }
  // The pool fills to 20; the 21st path waits with the dispatcher.
  ASSERT_EQ(20, plat::cf::WaitHeldTransfersForTesting(20, 30000));
  ASSERT_TRUE(WaitUntil([] { return Q().PendingCount() <= 80; }));
  EXPECT_EQ(20u, Q().InPoolCount());
  EXPECT_TRUE(Q().DispatcherRunning());

  // A stop ends the dispatcher's wait for room at once; the path it had
  // taken is queued again at the head. The 20 hydrations go on.
  auto t0 = Clock::now();
  EXPECT_NE(0u, Q().Stop());
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(3000));
  EXPECT_FALSE(Q().DispatcherRunning());
  EXPECT_EQ(80u, Q().PendingCount());
  EXPECT_EQ(20u, Q().InPoolCount());

  // A push after the stop starts a new dispatcher, which takes the rest.
  plat::cf::HoldTransfersForTesting(false);
  Q().Push(files[0]);
  EXPECT_TRUE(Q().DispatcherRunning());
  ASSERT_TRUE(Q().WaitIdleFor(60000));
  EXPECT_EQ(20, plat::cf::PeakHeldTransfersForTesting());
  for (auto& f : files) EXPECT_EQ(kSize, Standard(f).on_disk_data_size) << plat::Utf16To8(f);
  EXPECT_EQ(ByteOf(5), Content(files[7])[5]);
}

TEST_F(Hydration, TheDispatcherDropsEmptyPathsAndStopsAtOnceWhenIdle) {
  std::mutex mu;
  std::vector<std::u16string> ran;
  Q().SetTaskForTesting([&](const std::u16string& p) {
    std::lock_guard<std::mutex> l(mu);
    ran.push_back(p);
  });
  EXPECT_EQ(0u, Q().Stop());  // no dispatcher: nothing to close
  Q().Push(u"");
  Q().Push(u"C:\\x\\a");
  Q().Push(u"");
  Q().Push(u"C:\\x\\b");
  ASSERT_TRUE(Q().WaitIdleFor(30000));
  {
    // Two workers may run the two tasks at once: which records first is
    // theirs to race, not the queue's order.
    std::lock_guard<std::mutex> l(mu);
    std::sort(ran.begin(), ran.end());
    EXPECT_EQ((std::vector<std::u16string>{u"C:\\x\\a", u"C:\\x\\b"}), ran);
  }
  // The idle dispatcher sleeps without waking up, and a stop ends it at once.
  uint64_t wakeups = Q().WakeupCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(wakeups, Q().WakeupCount());
  // DisconnectAll stops it and answers the dispatcher's close.
  auto t0 = Clock::now();
  EXPECT_NE(0u, M().DisconnectAll());
  EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(3000));
  EXPECT_FALSE(Q().DispatcherRunning());
  EXPECT_EQ(0u, M().DisconnectAll());
}

// ---- the retry queue and the edits it must keep ------------------------------------

TEST_F(Hydration, AFileThatCannotBeDehydratedIsRetriedEveryThreeSecondsAndKeepsItsEdit) {
  auto& retry = DehydrationRetryQueue::Instance();
  const std::u16string p = Edited(u"edited.txt", "MINE");
  SetPin(p, plat::fattr::kUnpinned);
  uint64_t passes = retry.PassCount();
  auto t0 = Clock::now();
  CPlaceholder::HydrateOrDehydratePlaceholderAsync(p.c_str());
  EXPECT_TRUE(retry.WorkerRunning());
  ASSERT_TRUE(WaitUntil([&] { return retry.PassCount() >= passes + 2; }));
  // Passes are 3000 ms apart, not a tight loop.
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(2900));
  EXPECT_LE(retry.PassCount(), passes + 3);
  // Another thread's push is taken while the worker sleeps.
  auto t1 = Clock::now();
  retry.Push(u"");
  EXPECT_LT(Clock::now() - t1, std::chrono::milliseconds(2000));
  EXPECT_EQ("MINE", Content(p).substr(0, 4));
  EXPECT_EQ(kSize, Standard(p).on_disk_data_size);

  // A stop ends the worker; its entries stay for the next worker.
  retry.Stop();
  EXPECT_FALSE(retry.WorkerRunning());
  EXPECT_GE(retry.PendingCount(), 1u);
  // Once synced, the next worker dehydrates it and the queue empties.
  CPlaceholder::SetItemInSync(p.c_str(), true, cf::kInSync);
  SetPin(p, plat::fattr::kUnpinned);
  retry.SetPassIntervalForTesting(50);
  retry.Push(p);
  ASSERT_TRUE(WaitUntil([&] { return !retry.WorkerRunning(); }));
  EXPECT_EQ(0u, retry.PendingCount());
  EXPECT_EQ(0, Standard(p).on_disk_data_size);
}

// Hydrate-or-dehydrate over the item's kind, pin, in-sync state and markers.
TEST_F(Hydration, HydrateOrDehydrateFollowsThePinAndLeavesFrozenAndLocalDataAlone) {
  std::mutex mu;
  std::set<std::u16string> queued;
  Q().SetTaskForTesting([&](const std::u16string& p) {
    std::lock_guard<std::mutex> l(mu);
    queued.insert(p);
  });
  DehydrationRetryQueue::Instance().Stop();
  size_t retryBefore = DehydrationRetryQueue::Instance().PendingCount();
  struct Case {
    const char16_t* name;
    bool folder, hydrated, edited, failed;
    uint32_t pin;
    // What follows.
    bool queuedForHydration;
    int64_t onDiskAfter;
    uint32_t pinAttrAfter;
    bool retried;
  };
  const uint32_t P = plat::fattr::kPinned, U = plat::fattr::kUnpinned;
  const Case cases[] = {
      {u"folder", true, false, false, false, P, false, 0, P, false},
      {u"pinned.bin", false, false, false, false, P, true, 0, P, false},
      {u"pinned-failed.bin", false, false, false, true, P, false, 0, U, false},
      {u"unpinned-failed.bin", false, true, false, true, U, false, kSize, P, false},
      {u"unpinned.bin", false, true, false, false, U, false, 0, 0, false},
      {u"unpinned-edited.bin", false, true, true, false, U, false, kSize, U, true},
      {u"neither.bin", false, true, false, false, 0, false, kSize, 0, false},
  };
  size_t retried = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(plat::Utf16To8(c.name));
    std::u16string p;
    if (c.folder) {
      p = In(c.name);
      ASSERT_TRUE(plat::CreateDirectory(p));
    } else if (c.edited) {
      p = Edited(c.name, "EDIT");
    } else {
      p = c.hydrated ? Hydrated(c.name) : Placeholder(c.name);
    }
    SetPin(p, c.pin);
    if (c.failed) CPlaceholder::SetItemSyncFailed(p.c_str());
    CPlaceholder::HydrateOrDehydratePlaceholderAsync(p.c_str());
    ASSERT_TRUE(Q().WaitIdleFor(30000));
    {
      std::lock_guard<std::mutex> l(mu);
      EXPECT_EQ(c.queuedForHydration, queued.count(p) == 1);
    }
    if (!c.folder) {
      EXPECT_EQ(c.onDiskAfter, Standard(p).on_disk_data_size);
    }
    EXPECT_EQ(c.pinAttrAfter, Attr(p) & (P | U));
    if (c.retried) ++retried;
    EXPECT_EQ(retryBefore + retried, DehydrationRetryQueue::Instance().PendingCount());
    if (c.edited) {
      EXPECT_EQ("EDIT", Content(p).substr(0, 4));
    }
  }
  DehydrationRetryQueue::Instance().Stop();
}

// A file that shows UNPINNED but whose pin is EXCLUDED (another program
// moved it out of an unpinned folder into an excluded one: its attributes
// are those it had) keeps its data.
TEST_F(Hydration, AnUnpinnedFileThatIsExcludedIsNotDehydrated) {
  const std::vector<uint8_t> id = Identity(hybrid::kExtraInfoSize);
  ASSERT_FALSE(cf::Failed(MakePlaceholder(kRoot, u"keep", id, 0, plat::fattr::kDirectory)));
  ASSERT_FALSE(cf::Failed(MakePlaceholder(kRoot, u"excl", id, 0, plat::fattr::kDirectory)));
  const std::u16string was = Placeholder(u"f.bin", In(u"keep"));
  {
    plat::File f = OpenAttr(was);
    ASSERT_EQ(cf::kOk, cf::HydratePlaceholder(f, 0, -1, 0));
  }
  SetPin(In(u"keep"), plat::fattr::kUnpinned);
  {
    // The file takes its folder's pin.
    plat::File f = OpenAttr(was);
    ASSERT_EQ(cf::kOk, cf::SetPinState(f, cf::pin::kInherit, 0));
  }
  ASSERT_NE(0u, Attr(was) & plat::fattr::kUnpinned);
  CPlaceholder::ExceptItemToProvider(In(u"excl").c_str(), false);
  std::filesystem::rename(plat::HostPathOf(was), plat::HostPathOf(In(u"excl\\f.bin")));
  const std::u16string p = In(u"excl\\f.bin");
  ASSERT_NE(0u, Attr(p) & plat::fattr::kUnpinned);
  ASSERT_TRUE(CPlaceholder::IsExcludeItem(p.c_str(), true));
  DehydrationRetryQueue::Instance().Stop();
  const size_t retryBefore = DehydrationRetryQueue::Instance().PendingCount();
  CPlaceholder::HydrateOrDehydratePlaceholderAsync(p.c_str());
  EXPECT_EQ(kSize, Standard(p).on_disk_data_size);
  EXPECT_EQ(retryBefore, DehydrationRetryQueue::Instance().PendingCount()) << "nor is it retried";
}

TEST_F(Hydration, PinTreePinsEveryDescendantAndQueuesTheFilesNotOnDisk) {
  std::mutex mu;
  std::set<std::u16string> queued;
  Q().SetTaskForTesting([&](const std::u16string& p) {
    std::lock_guard<std::mutex> l(mu);
    queued.insert(p);
  });
  const std::u16string dir = In(u"tree"), sub = dir + u"\\sub";
  ASSERT_TRUE(plat::CreateDirectory(dir));
  ASSERT_TRUE(plat::CreateDirectory(sub));
  std::u16string a = Placeholder(u"a.bin", dir), b = Placeholder(u"b.bin", sub);
  std::u16string here = Hydrated(u"here.bin");
  std::u16string hereInTree = dir + u"\\here.bin";
  ASSERT_TRUE(plat::MoveFile(here, hereInTree));
  // Pinned already and marked failed (its download failed): the walk keeps
  // its pin, and does not queue it.
  const std::u16string failed = Placeholder(u"failed.bin", sub);
  SetPin(failed, plat::fattr::kPinned);
  CPlaceholder::SetItemSyncFailed(failed.c_str());
  CPlaceholder::PinTree(dir, Attr(dir));
  ASSERT_TRUE(Q().WaitIdleFor(30000));
  for (auto& p : {dir, sub, a, b, hereInTree, failed})
    EXPECT_TRUE(Attr(p) & plat::fattr::kPinned) << plat::Utf16To8(p);
  EXPECT_FALSE(Attr(failed) & plat::fattr::kUnpinned);
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ((std::set<std::u16string>{a, b}), queued);
}

// The walk reads the tree's failure marks once, before its listings; a mark
// the engine stores while the walk goes on is seen all the same. The first
// file's task marks a file of a folder whose listing is held meanwhile.
TEST_F(Hydration, PinTreeSeesAFailureMarkStoredWhileItWalks) {
  const std::u16string dir = In(u"marks"), sub = dir + u"\\z-sub";
  ASSERT_TRUE(plat::CreateDirectory(dir));
  ASSERT_TRUE(plat::CreateDirectory(sub));
  const std::u16string first = Placeholder(u"a.bin", dir), late = Placeholder(u"late.bin", sub),
                       other = Placeholder(u"other.bin", sub);
  std::mutex mu;
  std::set<std::u16string> queued;
  Q().SetTaskForTesting([&](const std::u16string& p) {
    if (p == first) CPlaceholder::SetItemSyncFailed(late.c_str());
    std::lock_guard<std::mutex> l(mu);
    queued.insert(p);
  });
  plat::FileFault hold;
  hold.path_contains = u"z-sub";
  hold.operations = plat::fop::kFind;
  hold.error = 0;
  hold.delay_ms = 3000;
  hold.count = 1;
  const int id = plat::AddFileFault(hold);
  CPlaceholder::PinTree(dir, Attr(dir));
  plat::RemoveFileFault(id);
  ASSERT_TRUE(Q().WaitIdleFor(30000));
  ASSERT_TRUE(CPlaceholder::IsFailedItem(late.c_str()));
  // Found frozen in its turn: the pin the walk gave it is turned back.
  EXPECT_TRUE(Attr(late) & plat::fattr::kUnpinned);
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ((std::set<std::u16string>{first, other}), queued);
}

// A folder kept on this device inside a kept sync folder stays kept across
// the next start: the connect unpins the sync folder, the start's build
// marks the folder in sync again (a conversion, kind 0), and a file that
// then comes down into it is hydrated. Its own folders keep their pins as
// well, and a folder nobody kept follows the sync folder.
TEST_F(Hydration, AFolderKeptOnThisDeviceStaysKeptThroughTheNextStart) {
  const auto id = Identity(hybrid::kExtraInfoSize);
  const uint32_t kDir = plat::fattr::kDirectory;
  int32_t hr = 0;
  // The first start: the sync folder kept once the provider has connected.
  SetPin(kRoot, plat::fattr::kPinned);
  const std::u16string kept = In(u"kept"), inner = kept + u"\\inner", loose = In(u"loose");
  ASSERT_TRUE(CPlaceholder::CreatePlaceholder(kRoot.c_str(), u"kept", id.data(), kDir, 1, 2, 3, 0, &hr));
  ASSERT_TRUE(CPlaceholder::CreatePlaceholder(kept.c_str(), u"inner", id.data(), kDir, 1, 2, 3, 0, &hr));
  ASSERT_TRUE(CPlaceholder::CreatePlaceholder(kRoot.c_str(), u"loose", id.data(), kDir, 1, 2, 3, 0, &hr));
  for (const auto& folder : {kept, inner, loose}) CPlaceholder::SetItemSyncSuccess(folder.c_str(), false);
  // The user keeps the folder, which shows the sync folder's pin already.
  SetPin(kept, plat::fattr::kPinned);

  M().DisconnectAll();
  M().Add(kRoot);
  M().StartAll();
  ASSERT_TRUE(Attr(kRoot) & plat::fattr::kUnpinned);
  for (const auto& folder : {kept, inner, loose}) CPlaceholder::ConvertToPlaceholder(folder.c_str(), id.data(), false, 0);
  EXPECT_TRUE(Attr(kept) & plat::fattr::kPinned);
  EXPECT_TRUE(Attr(inner) & plat::fattr::kPinned);
  EXPECT_FALSE(Attr(loose) & plat::fattr::kPinned);

  const plat::FileTime written = 132000000000000000ull;
  for (const auto& folder : {kept, inner, loose})
    ASSERT_TRUE(CPlaceholder::CreatePlaceholder(folder.c_str(), u"new.bin", id.data(), plat::fattr::kNormal, 1, 2,
                                                written, kSize, &hr));
  ASSERT_TRUE(Q().WaitIdleFor(30000));
  EXPECT_EQ(kSize, Standard(kept + u"\\new.bin").on_disk_data_size);
  EXPECT_EQ(kSize, Standard(inner + u"\\new.bin").on_disk_data_size);
  EXPECT_EQ(0, Standard(loose + u"\\new.bin").on_disk_data_size);
}

// The files' parts of the walk run beside it (or in its place), yet the
// queue gets the files in the order a serial walk meets them. With 19 held tasks in the pool the
// dispatcher starts one task at a time, so the tasks see the queue's order.
TEST_F(Hydration, PinTreeQueuesTheFilesOfABigTreeInWalkOrder) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int holding = 0;
  std::vector<std::u16string> started;
  Q().SetTaskForTesting([&](const std::u16string& p) {
    std::unique_lock<std::mutex> l(mu);
    if (p.rfind(u"hold", 0) == 0) {
      ++holding;
      cv.notify_all();
      cv.wait(l, [&] { return release; });
      return;
    }
    started.push_back(p);
    cv.notify_all();
  });
  for (int i = 0; i < 19; ++i) Q().Push(u"hold" + plat::Utf8To16(std::to_string(i)));
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return holding == 19; }));
  }
  // Placeholder folders: their files inherit their pins.
  const std::u16string dir = In(u"big");
  const auto id = Identity(hybrid::kExtraInfoSize);
  int32_t hr = 0;
  ASSERT_TRUE(CPlaceholder::CreatePlaceholder(kRoot.c_str(), u"big", id.data(), plat::fattr::kDirectory, 1, 2, 3, 0,
                                              &hr));
  ASSERT_TRUE(CPlaceholder::CreatePlaceholder(dir.c_str(), u"m-sub", id.data(), plat::fattr::kDirectory, 1, 2, 3, 0,
                                              &hr));
  // Every third file inherits the folder's pin, so the listing gives it
  // pinned (its part is done in the walk's place); the others have a pin
  // state of their own (their parts go to the helpers).
  for (int i = 0; i < 40; ++i) {
    const std::u16string name = u"f" + plat::Utf8To16(std::to_string(i)) + u".bin";
    for (const std::u16string& folder : {dir, dir + u"\\m-sub"}) {
      if (i % 3 == 0)
        ASSERT_FALSE(cf::Failed(MakePlaceholder(folder, name.c_str(), id, kSize)));
      else
        Placeholder(name, folder);
    }
  }
  // The order of a serial walk over what the listings give.
  std::vector<std::u16string> expected;
  std::function<void(const std::u16string&)> walk = [&](const std::u16string& folder) {
    plat::FindData d;
    plat::FindHandle h = plat::FindHandle::First(folder + u"\\*.*", &d);
    for (bool more = h.valid(); more; more = h.Next(&d)) {
      if (plat::IsDotEntry(d.file_name)) continue;
      const std::u16string child = folder + u"\\" + d.file_name;
      if (d.attributes & plat::fattr::kDirectory)
        walk(child);
      else
        expected.push_back(child);
    }
  };
  walk(dir);
  ASSERT_EQ(expected.size(), 80u);

  SetPin(dir, plat::fattr::kPinned);
  EXPECT_TRUE(Attr(dir + u"\\f0.bin") & plat::fattr::kPinned);
  EXPECT_FALSE(Attr(dir + u"\\f1.bin") & plat::fattr::kPinned);
  CPlaceholder::PinTree(dir, Attr(dir));
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return started.size() == expected.size(); }))
        << started.size();
    EXPECT_EQ(expected, started);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(Q().WaitIdleFor(30000));
  for (auto& p : expected) EXPECT_TRUE(Attr(p) & plat::fattr::kPinned) << plat::Utf16To8(p);
}

// ---- restarts of hydrations that timed out -----------------------------------------

TEST_F(Hydration, ATimedOutHydrationIsRestartedOnlyWithAnIdentity) {
  plat::SetMachineSetting("cloudfiles.fetch_timeout_ms", "300");
  server.silent = true;
  // Not in sync and nothing on disk: the restart marks it in sync.
  const std::u16string with = Placeholder(u"with-id.bin");
  ASSERT_FALSE(cf::Failed(MakePlaceholder(kRoot, u"no-id.bin", {}, kSize)));
  const std::u16string without = In(u"no-id.bin");
  for (auto& p : {with, without}) {
    CPlaceholder::SetItemInSync(p.c_str(), true, cf::kNotInSync);
    ASSERT_EQ(cf::kNotInSync, Standard(p).in_sync_state);
  }
  CPlaceholder::HydrateQueuedFile(with.c_str());
  CPlaceholder::HydrateQueuedFile(without.c_str());
  EXPECT_EQ(cf::kInSync, Standard(with).in_sync_state);
  EXPECT_EQ(cf::kNotInSync, Standard(without).in_sync_state);
}

TEST_F(Hydration, ARestartThatFailsFallsBackToADehydratingUpdateUnlessTheFileHoldsAnEdit) {
  const std::u16string clean = Hydrated(u"clean.bin");
  SetPin(clean, plat::fattr::kPinned);
  const std::u16string edited = Edited(u"edited.bin", "KEEP");
  // A key of no connection: the restart itself fails.
  M().DisconnectAll();
  auto id = Identity(hybrid::kExtraInfoSize, 9);
  plat::FileTime lw = 133000000000000000ull, cr = 132900000000000000ull;
  int32_t hr = 1;
  // The fallback dehydrates and marks in sync, with PINNED cleared around it
  // and put back afterwards; its success counts as the restart's.
  EXPECT_TRUE(CPlaceholder::RestartHydrateFile(clean.c_str(), id.data(), &lw, &cr, kSize, &hr));
  EXPECT_EQ(0, hr);
  std::vector<uint8_t> stored;
  auto s = Standard(clean, &stored);
  EXPECT_EQ(0, s.on_disk_data_size);
  EXPECT_EQ(cf::kInSync, s.in_sync_state);
  EXPECT_EQ(id, stored);
  EXPECT_TRUE(Attr(clean) & plat::fattr::kPinned);

  hr = 0;
  EXPECT_FALSE(CPlaceholder::RestartHydrateFile(edited.c_str(), id.data(), &lw, &cr, kSize, &hr));
  EXPECT_TRUE(cf::Failed(hr));
  EXPECT_EQ("KEEP", Content(edited).substr(0, 4));
  EXPECT_EQ(cf::kNotInSync, Standard(edited).in_sync_state);
}

TEST_F(Hydration, ARestartReplacesTheIdentityAndHydratesInTheBackground) {
  const std::u16string p = Placeholder(u"restart.bin");
  auto id = Identity(hybrid::kExtraInfoSize, 42);
  plat::FileTime lw = 133000000000000000ull, cr = 132900000000000000ull;
  int32_t hr = 1;
  ASSERT_TRUE(CPlaceholder::RestartHydrateFile(p.c_str(), id.data(), &lw, &cr, kSize, &hr));
  EXPECT_EQ(cf::kOk, hr);
  std::vector<uint8_t> stored;
  EXPECT_EQ(cf::kInSync, Standard(p, &stored).in_sync_state);
  EXPECT_EQ(id, stored);
  ASSERT_TRUE(WaitUntil([&] { return Standard(p).on_disk_data_size == kSize; }));
  EXPECT_EQ(ByteOf(100), Content(p)[100]);

  hr = 0;
  EXPECT_FALSE(CPlaceholder::RestartHydrateFile(In(u"missing.bin").c_str(), id.data(), &lw, &cr, kSize, &hr));
  EXPECT_EQ(0, hr);  // no open, no result
}

// A pinned file is to be on disk: a hydration that failed (the service out
// of reach for a while) is tried again by the retry queue, a bounded number
// of times; an update of a pinned file whose data is not there queues it.
TEST_F(Hydration, APinnedFileWhoseHydrationFailedIsTriedAgainAndAnUpdateQueuesIt) {
  auto& retry = DehydrationRetryQueue::Instance();
  retry.SetPassIntervalForTesting(50);
  server.failing = true;
  const std::u16string p = Placeholder(u"pinned.bin");
  SetPin(p, plat::fattr::kPinned);
  CPlaceholder::HydrateOrDehydratePlaceholderAsync(p.c_str());
  ASSERT_TRUE(WaitUntil([&] { return server.fetches.load() >= 2; })) << "the failed hydration is tried again";
  EXPECT_EQ(0, Standard(p).on_disk_data_size);
  server.failing = false;
  ASSERT_TRUE(WaitUntil([&] { return Standard(p).on_disk_data_size == kSize; }));
  EXPECT_EQ(ByteOf(10), Content(p)[10]);

  // An unpinned file's failed hydration is not tried again.
  ASSERT_TRUE(WaitUntil([&] { return !retry.WorkerRunning(); }));
  server.failing = true;
  const std::u16string loose = Placeholder(u"loose.bin");
  auto id = Identity(hybrid::kExtraInfoSize, 5);
  plat::FileTime lw = 133000000000000000ull, cr = 132900000000000000ull;
  int32_t hr = 1;
  ASSERT_TRUE(CPlaceholder::RestartHydrateFile(loose.c_str(), id.data(), &lw, &cr, kSize, &hr));
  ASSERT_TRUE(hybrid::WaitBackgroundHydrationsFor(30000));
  EXPECT_FALSE(retry.WorkerRunning());
  EXPECT_EQ(0u, retry.PendingCount());

  // The update road leaves the data behind: a pinned file is queued for
  // its new version.
  server.failing = false;
  const std::u16string updated = Placeholder(u"updated.bin");
  SetPin(updated, plat::fattr::kPinned);
  ASSERT_TRUE(CPlaceholder::UpdatePlaceholder(updated.c_str(), id.data(), &lw, &cr, 2 * kSize, &hr));
  ASSERT_TRUE(WaitUntil([&] { return Standard(updated).on_disk_data_size == 2 * kSize; }));

  // Marked failed for another failure (no hydration of the provider's
  // failed): the retry leaves it as it is, pinned (no user's pin to turn
  // back), and the engine's next update brings its data.
  const std::u16string frozen = Placeholder(u"frozen.bin");
  SetPin(frozen, plat::fattr::kPinned);
  CPlaceholder::SetItemSyncFailed(frozen.c_str());
  const int fetched = server.fetches.load();
  retry.Push(frozen);
  ASSERT_TRUE(WaitUntil([&] { return !retry.WorkerRunning(); }));
  ASSERT_TRUE(Q().WaitIdleFor(30000));
  EXPECT_TRUE(Attr(frozen) & plat::fattr::kPinned);
  EXPECT_EQ(fetched, server.fetches.load());
  ASSERT_TRUE(CPlaceholder::UpdatePlaceholder(frozen.c_str(), id.data(), &lw, &cr, kSize, &hr));
  ASSERT_TRUE(WaitUntil([&] { return Standard(frozen).on_disk_data_size == kSize; }));
}

// The engine books a hydration's failed download as a failure and marks
// the file failed, before the provider sees the failure or after: the mark
// is that failure's, so the file, still pinned, is tried again by the retry
// queue and hydrated in the same run once the service answers; the mark of
// another failure still freezes a file.
TEST_F(Hydration, APinnedFileMarkedFailedForItsFailedHydrationIsTriedAgain) {
  auto& retry = DehydrationRetryQueue::Instance();
  retry.SetPassIntervalForTesting(50);
  server.failing = true;
  server.marksFailures = true;
  const std::u16string p = Placeholder(u"booked.bin");
  SetPin(p, plat::fattr::kPinned);
  CPlaceholder::HydrateOrDehydratePlaceholderAsync(p.c_str());
  ASSERT_TRUE(WaitUntil([&] { return server.fetches.load() >= 3; })) << "the failed hydration is tried again";
  EXPECT_TRUE(CPlaceholder::IsFailedItem(p.c_str()));
  EXPECT_EQ(0, Standard(p).on_disk_data_size);
  EXPECT_TRUE(Attr(p) & plat::fattr::kPinned);
  server.failing = false;
  ASSERT_TRUE(WaitUntil([&] { return Standard(p).on_disk_data_size == kSize; }));
  EXPECT_EQ(ByteOf(10), Content(p)[10]);
  ASSERT_TRUE(WaitUntil([&] { return !retry.WorkerRunning(); })) << "nothing is left to retry";

  // Marked after the provider's look: the engine's booking comes later.
  server.failing = true;
  server.marksFailures = false;
  const std::u16string late = Placeholder(u"late.bin");
  SetPin(late, plat::fattr::kPinned);
  const int before = server.fetches.load();
  CPlaceholder::HydrateOrDehydratePlaceholderAsync(late.c_str());
  ASSERT_TRUE(WaitUntil([&] { return server.fetches.load() >= before + 1; }));
  CPlaceholder::SetItemSyncFailed(late.c_str());
  ASSERT_TRUE(WaitUntil([&] { return server.fetches.load() >= before + 3; })) << "the marked file is tried again";
  server.failing = false;
  ASSERT_TRUE(WaitUntil([&] { return Standard(late).on_disk_data_size == kSize; }));

  // Files sent back to the retry queue when another file's hydration
  // succeeds, after an outage past the quick tries, keep being tried
  // through their marks.
  server.failing = true;
  server.marksFailures = true;
  const std::u16string waits = Placeholder(u"waits.bin"), other = Placeholder(u"other.bin");
  for (const auto& f : {waits, other}) {
    SetPin(f, plat::fattr::kPinned);
    CPlaceholder::HydrateOrDehydratePlaceholderAsync(f.c_str());
  }
  const int quick = server.fetches.load();
  ASSERT_TRUE(WaitUntil([&] { return server.fetches.load() >= quick + 2 * 21 + 2; }, 15000)) << server.fetches.load();
  server.failing = false;
  for (const auto& f : {waits, other})
    ASSERT_TRUE(WaitUntil([&] { return Standard(f).on_disk_data_size == kSize; }, 30000)) << plat::Utf16To8(f);
  ASSERT_TRUE(Q().WaitIdleFor(30000));
  EXPECT_TRUE(WaitUntil([&] { return !retry.WorkerRunning(); }));
}

// An outage longer than the quick tries (20 passes, a minute at the real
// pace; 50 ms passes here): the pinned files that failed wait, one of them
// tried at each pass (not every file at every pass), a program's read
// still fails at once, and once the service answers every one of them is
// hydrated in the same run.
TEST_F(Hydration, PinnedFilesFailedThroughALongOutageAreHydratedOnceTheServiceAnswers) {
  auto& retry = DehydrationRetryQueue::Instance();
  retry.SetPassIntervalForTesting(50);
  server.failing = true;
  std::vector<std::u16string> files;
  for (const char16_t* name : {u"long1.bin", u"long2.bin", u"long3.bin"}) {
    files.push_back(Placeholder(name));
    SetPin(files.back(), plat::fattr::kPinned);
    CPlaceholder::HydrateOrDehydratePlaceholderAsync(files.back().c_str());
  }
  // Past the quick tries of all three (1 + 20 fetches each).
  ASSERT_TRUE(WaitUntil([&] { return server.fetches.load() >= 3 * 21 + 3; }, 15000)) << server.fetches.load();
  ASSERT_TRUE(retry.WorkerRunning()) << "the waiting files are still tried";
  const int fetchesBefore = server.fetches.load();
  const uint64_t passesBefore = retry.PassCount();
  ASSERT_TRUE(WaitUntil([&] { return retry.PassCount() >= passesBefore + 12; }));
  const int fetched = server.fetches.load() - fetchesBefore;
  const int passes = static_cast<int>(retry.PassCount() - passesBefore);
  EXPECT_LE(fetched, passes + 1) << "one waiting file a pass";
  // Tried still (a try that ends after the next pass has begun waits for
  // the one after it).
  EXPECT_GE(fetched, passes / 4) << "the waiting files are still tried";
  for (const auto& f : files) EXPECT_EQ(0, Standard(f).on_disk_data_size);

  // A program's read during the outage fails at once.
  const std::u16string read = Placeholder(u"read.bin");
  const auto began = Clock::now();
  EXPECT_EQ("<unreadable>", Content(read));
  EXPECT_LT(Clock::now() - began, std::chrono::seconds(5));

  server.failing = false;
  for (const auto& f : files)
    ASSERT_TRUE(WaitUntil([&] { return Standard(f).on_disk_data_size == kSize; }, 30000)) << plat::Utf16To8(f);
  EXPECT_EQ(ByteOf(100), Content(files[2])[100]);
  ASSERT_TRUE(Q().WaitIdleFor(30000));
  EXPECT_TRUE(WaitUntil([&] { return !retry.WorkerRunning(); })) << "nothing is left to retry";
}

// The marks of a file belong to that file: the uploaded one (all on disk)
// while its data is there, the failure mark while it is there. A pinned
// file put in the place of an uploaded, failed one is hydrated like any
// other, not frozen by the marks of the file before it.
TEST_F(Hydration, AFilesMarksStayWithItAndItsData) {
  const std::u16string up = Hydrated(u"up.bin");
  CPlaceholder::SetItemFull(up.c_str());
  EXPECT_TRUE(CPlaceholder::IsOfflineAvailability(up.c_str()));
  {
    plat::File f = OpenAttr(up);
    ASSERT_EQ(cf::kOk, cf::DehydratePlaceholder(f, 0, -1, 0));
  }
  EXPECT_FALSE(CPlaceholder::IsOfflineAvailability(up.c_str()));

  const std::u16string taken = Hydrated(u"taken.bin");
  CPlaceholder::SetItemFull(taken.c_str());
  CPlaceholder::SetItemSyncFailed(taken.c_str());
  ASSERT_TRUE(CPlaceholder::IsFailedItem(taken.c_str()));
  ASSERT_TRUE(plat::DeleteFile(taken));
  const std::u16string again = Placeholder(u"taken.bin");
  EXPECT_FALSE(CPlaceholder::IsOfflineAvailability(again.c_str()));
  EXPECT_FALSE(CPlaceholder::IsFailedItem(again.c_str()));
  SetPin(again, plat::fattr::kPinned);
  CPlaceholder::HydrateOrDehydratePlaceholderAsync(again.c_str());
  ASSERT_TRUE(WaitUntil([&] { return Standard(again).on_disk_data_size == kSize; }));
}

// ---- the stale-state update --------------------------------------------------------

TEST_F(Hydration, IsShouldUpdateItemMarksStaleItemsInSyncButNeverAnEditedOne) {
  // Edited and unpinned: stays not in sync, and the unpinning keeps the edit.
  const std::u16string edited = Edited(u"edited.bin", "MINE");
  SetPin(edited, plat::fattr::kUnpinned);
  EXPECT_TRUE(CPlaceholder::IsShouldUpdateItem(edited.c_str(), true));
  EXPECT_EQ(cf::kNotInSync, Standard(edited).in_sync_state);
  DehydrationRetryQueue::Instance().Stop();
  CPlaceholder::HydrateOrDehydratePlaceholderAsync(edited.c_str());
  DehydrationRetryQueue::Instance().Stop();
  EXPECT_EQ("MINE", Content(edited).substr(0, 4));

  // Not in sync with nothing written: marked in sync, its data on disk or
  // not (the layer's modified size is 0).
  const std::u16string stale = Placeholder(u"stale.bin");
  CPlaceholder::SetItemInSync(stale.c_str(), true, cf::kNotInSync);
  EXPECT_TRUE(CPlaceholder::IsShouldUpdateItem(stale.c_str(), true));
  EXPECT_EQ(cf::kInSync, Standard(stale).in_sync_state);
  const std::u16string staleOnDisk = Hydrated(u"staleondisk.bin");
  CPlaceholder::SetItemInSync(staleOnDisk.c_str(), true, cf::kNotInSync);
  EXPECT_EQ(0, Standard(staleOnDisk).modified_data_size);
  EXPECT_TRUE(CPlaceholder::IsShouldUpdateItem(staleOnDisk.c_str(), true));
  EXPECT_EQ(cf::kInSync, Standard(staleOnDisk).in_sync_state);
  // Marked not in sync, then written by another program: the edit stays
  // not in sync and survives the unpinning.
  const std::u16string otherEdit = Hydrated(u"otheredit.bin");
  CPlaceholder::SetItemInSync(otherEdit.c_str(), true, cf::kNotInSync);
  {
    std::ofstream out(plat::HostPathOf(otherEdit), std::ios::binary | std::ios::in | std::ios::out);
    out << "THEIRS";
  }
  SetPin(otherEdit, plat::fattr::kUnpinned);
  EXPECT_TRUE(CPlaceholder::IsShouldUpdateItem(otherEdit.c_str(), true));
  EXPECT_EQ(cf::kNotInSync, Standard(otherEdit).in_sync_state);
  CPlaceholder::HydrateOrDehydratePlaceholderAsync(otherEdit.c_str());
  DehydrationRetryQueue::Instance().Stop();
  EXPECT_EQ("THEIRS", Content(otherEdit).substr(0, 6));

  // Pinned and partly on disk: marked in sync, the pin reset.
  const std::u16string partial = Placeholder(u"partial.bin");
  SetPin(partial, plat::fattr::kPinned);
  EXPECT_TRUE(CPlaceholder::IsShouldUpdateItem(partial.c_str(), true));
  EXPECT_EQ(cf::pin::kUnspecified, Standard(partial).pin_state);

  // Anything else: true, nothing changed.
  for (const std::u16string& p : {In(u"missing.bin"), std::u16string(), kRoot})
    EXPECT_TRUE(CPlaceholder::IsShouldUpdateItem(p.c_str(), false));
}

// An unpinned file still on disk whose placeholder carries properties (its
// custom states) is rehydrated by the stale-state update: the restart and
// then the dehydration of its unpinning. One without properties is left
// alone, and one holding an edit keeps it.
TEST_F(Hydration, AnUnpinnedFileWithCustomStatesIsRehydratedUnlessItHoldsAnEdit) {
  const std::vector<storage::ItemProperty> states = {{1, u"Locked", std::u16string(kRoot) + u",-101"}};
  const std::u16string plain = Hydrated(u"plain.bin");
  SetPin(plain, plat::fattr::kUnpinned);
  EXPECT_EQ(0, Standard(plain).properties_size);
  EXPECT_TRUE(CPlaceholder::IsShouldUpdateItem(plain.c_str(), true));
  EXPECT_EQ(kSize, Standard(plain).on_disk_data_size) << "no properties: nothing to do";

  const std::u16string marked = Hydrated(u"marked.bin");
  SetPin(marked, plat::fattr::kUnpinned);
  storage::SetOperation set = storage::SetItemPropertiesAsync(marked, states);
  ASSERT_TRUE(set.Wait(10000));
  ASSERT_EQ(0, set.Result());
  EXPECT_EQ(4 + 2 * 7 + 2 * static_cast<int64_t>(states[0].icon_resource.size() + 1), Standard(marked).properties_size);
  EXPECT_TRUE(CPlaceholder::IsShouldUpdateItem(marked.c_str(), true));
  const cf::PlaceholderStandardInfo after = Standard(marked);
  EXPECT_EQ(0, after.on_disk_data_size);
  EXPECT_EQ(cf::kInSync, after.in_sync_state);
  EXPECT_EQ(cf::pin::kUnspecified, after.pin_state);
  EXPECT_EQ(ByteOf(7), Content(marked)[7]) << "the server's bytes come back on the next read";

  const std::u16string edited = Edited(u"edited-marked.bin", "MINE");
  SetPin(edited, plat::fattr::kUnpinned);
  set = storage::SetItemPropertiesAsync(edited, states);
  ASSERT_TRUE(set.Wait(10000));
  EXPECT_GT(Standard(edited).properties_size, 0);
  EXPECT_TRUE(CPlaceholder::IsShouldUpdateItem(edited.c_str(), true));
  DehydrationRetryQueue::Instance().Stop();
  EXPECT_EQ(cf::kNotInSync, Standard(edited).in_sync_state);
  EXPECT_EQ("MINE", Content(edited).substr(0, 4));
}

}  // namespace

namespace {

// The engine reads a placeholder's data through its own handle, after it
// asked the layer about that handle: the read starts where the handle is.
TEST_F(Hydration, AHandleReadsAHydratedPlaceholderWholeAfterTheLayerLookedAtIt) {
  const std::u16string p = Edited(u"read.bin", "HEAD");
  plat::File f = plat::File::Open(p, plat::faccess::kReadData, plat::fshare::kAll, plat::fdisp::kOpenExisting);
  ASSERT_TRUE(f);
  int64_t onDisk = 0, validated = 0;
  EXPECT_TRUE(CPlaceholder::GetFileDiskAndValidatedSize(&f, &onDisk, &validated));
  EXPECT_EQ(kSize, onDisk);
  std::string s(static_cast<size_t>(kSize), 0);
  uint32_t got = 0;
  ASSERT_TRUE(f.Read(s.data(), 2048, &got));
  ASSERT_EQ(2048u, got);
  ASSERT_TRUE(f.Read(s.data() + 2048, 2048, &got));
  ASSERT_EQ(2048u, got);
  EXPECT_EQ("HEAD", s.substr(0, 4));
  EXPECT_EQ(ByteOf(3000), s[3000]);
}

}  // namespace

namespace {

// Pushers on several threads, stops and restarts in between, tasks of
// random length: every path pushed runs exactly once, never more than 20
// at a time, whatever the interleaving (seeded, bounded in time).
TEST(HydrationQueueStress, PushesStopsAndRestartsLoseOrRepeatNoPath) {
  auto& q = HydrationQueue::Instance();
  for (uint32_t seed : {1u, 7u, 42u}) {
    SCOPED_TRACE(seed);
    std::mutex mu;
    std::map<std::u16string, int> ran;
    std::atomic<int> running{0}, peak{0};
    q.SetTaskForTesting([&](const std::u16string& p) {
      int now = ++running;
      for (int was = peak.load(); now > was && !peak.compare_exchange_weak(was, now);) {
      }
      std::this_thread::sleep_for(std::chrono::microseconds((p.size() * 37 + seed) % 700));
      --running;
      std::lock_guard<std::mutex> l(mu);
      ++ran[p];
    });
    constexpr int kThreads = 4, kEach = 300;
    std::vector<std::thread> pushers;
    for (int t = 0; t < kThreads; ++t)
      pushers.emplace_back([&, t] {
        std::minstd_rand rng(seed * 100 + t);
        for (int i = 0; i < kEach; ++i) {
          q.Push(u"C:\\s\\" + plat::Utf8To16(std::to_string(t) + "-" + std::to_string(i)));
          if (rng() % 50 == 0) std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
        }
      });
    std::minstd_rand rng(seed);
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 5000));
      q.Stop();
      q.Push(u"");  // a restart (the empty path is dropped)
    }
    for (auto& t : pushers) t.join();
    q.Push(u"");  // the last stop may have come after the last push
    ASSERT_TRUE(q.WaitIdleFor(120000));
    q.Stop();
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(static_cast<size_t>(kThreads * kEach), ran.size());
    for (auto& [p, n] : ran) EXPECT_EQ(1, n) << plat::Utf16To8(p);
    EXPECT_LE(peak.load(), 20);
  }
  q.SetTaskForTesting({});
}

}  // namespace

namespace {

// A pinned file partly on disk holding an edit (its first block came, the
// rest is still on the server) whose hydration times out: the restart would
// drop the edit with the data, so it is not made. (A ".zip" name: a file
// partly on disk counts as available offline and would not be hydrated.)
TEST_F(Hydration, ATimedOutHydrationOfAFileHoldingAnEditKeepsTheEdit) {
  ASSERT_FALSE(cf::Failed(MakePlaceholder(kRoot, u"partial-edit.zip", Identity(hybrid::kExtraInfoSize), 2 * kSize)));
  const std::u16string p = In(u"partial-edit.zip");
  {
    server.firstBlockOnly = true;
    plat::File f = OpenAttr(p);
    cf::HydratePlaceholder(f, 0, kSize, 0);
    server.firstBlockOnly = false;
    plat::File w = plat::File::Open(p, plat::faccess::kWriteData, plat::fshare::kAll, plat::fdisp::kOpenExisting);
    uint32_t n = 0;
    ASSERT_TRUE(w.WriteAt(0, "MINE", 4, &n));
  }
  ASSERT_EQ(kSize, Standard(p).on_disk_data_size);
  ASSERT_EQ(cf::kNotInSync, Standard(p).in_sync_state);
  plat::SetMachineSetting("cloudfiles.fetch_timeout_ms", "300");
  server.silent = true;
  SetPin(p, plat::fattr::kPinned);
  CPlaceholder::HydrateOrDehydratePlaceholderAsync(p.c_str());
  ASSERT_TRUE(Q().WaitIdleFor(30000));
  EXPECT_GE(server.fetches.load(), 2);  // the hydration's fetch was raised, and timed out
  server.silent = false;
  plat::SetMachineSetting("cloudfiles.fetch_timeout_ms", "30000");
  EXPECT_EQ(cf::kNotInSync, Standard(p).in_sync_state);
  EXPECT_EQ("MINE", Content(p).substr(0, 4));
}

// Queued paths that are empty, missing, a folder or 1,024 characters long:
// the queue drains, nothing ends the process, the long one is hydrated.
TEST_F(Hydration, BadQueuedPathsAreDroppedAndALongPathIsHydrated) {
  std::u16string dir = kRoot;
  while (dir.size() < 800) {
    dir += u"\\" + std::u16string(200, u'd');
    ASSERT_TRUE(plat::CreateDirectory(dir));
  }
  const std::u16string name = std::u16string(1030 - dir.size(), u'n');
  const std::u16string longPath = Placeholder(name, dir);
  ASSERT_GE(longPath.size(), 1024u);
  SetPin(longPath, plat::fattr::kPinned);
  for (const std::u16string& p : {std::u16string(), In(u"missing.bin"), kRoot, longPath}) Q().Push(p);
  ASSERT_TRUE(Q().WaitIdleFor(30000));
  EXPECT_EQ(kSize, Standard(longPath).on_disk_data_size);
}

}  // namespace
