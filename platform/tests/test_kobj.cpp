// Kernel objects inside one process: names, lifetime, mutex ownership,
// events, waits, mappings, and the signal objects other modules build on.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "plat/kobj.h"
#include "plat/kobj_testing.h"
#include "plat/kobj_object.h"
#include "plat/machine.h"
#include "testing/machine_fixture.h"

namespace plat {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Checks named and unnamed kernel objects inside one process, through several handles and several
// threads. A create call returns a handle both for a new object and for an existing one of the
// same kind, so the tests read LastError right after it to tell them apart. Mutexes belong to
// threads, and so exclusion is tested from short-lived threads. The count made here, of regular
// files below the run folder's "obj", lets the lifetime and mapping tests show that an object's
// file goes away with its last user.
size_t ObjectFiles() {
  size_t n = 0;
  std::error_code ec;
  // The folder need not exist before a named object has been made; that counts as no objects.
  if (!fs::exists(RunDir() / "obj")) return 0;
  // With ec, a folder that cannot be opened gives an empty range instead of an exception.
  for (auto& e : fs::recursive_directory_iterator(RunDir() / "obj", ec))
    if (e.is_regular_file()) ++n;
  return n;
}

TEST(KobjNames, NameSpacesPrefixesAndLimits) {
  // This handle stays open through the test. Were it closed, the name would go with it and the
  // cases that expect an existing object would make a new one.
  UniqueKHandle a(CreateMutexObject(u"A"));
  ASSERT_TRUE(a);
  EXPECT_EQ(LastError(), err::kSuccess);

  struct Case {
    std::u16string name;
    ErrorCode error;  // of Create: 0 new, 183 same object as "A", or a failure
  } cases[] = {
      {u"A", err::kAlreadyExists},
      {u"Local\\A", err::kAlreadyExists},
      {u"Session\\1\\A", err::kAlreadyExists},
      {u"Global\\A", err::kSuccess},      // the machine-wide name space is another place
      {u"Session\\2\\A", err::kSuccess},  // another session's
      {u"a", err::kSuccess},              // names are case-sensitive
      {u"global\\A", err::kPathNotFound}, // so are the prefixes: this is a path
      {u"Global\\", err::kInvalidName},
      {u"x\\y", err::kPathNotFound},
      {u"Session\\x\\A", err::kPathNotFound},
      {std::u16string(260, u'n'), err::kSuccess},
      {std::u16string(261, u'n'), err::kFilenameExcedRange},
      {u"..", err::kSuccess},             // no path meaning at all
      {std::u16string(u"\u00C4/") + char16_t(0xD800), err::kSuccess},  // a lone surrogate too
  };
  // The handles are kept so that the objects outlive the loop: the checks from session 2 need the
  // "Global\A" and "Session\2\A" made in it.
  std::vector<UniqueKHandle> keep;
  for (const auto& c : cases) {
    // Cuts the characters down to bytes, which is good enough for a trace label but not for names
    // outside ASCII.
    SCOPED_TRACE(std::string(c.name.begin(), c.name.end()));
    KHandle h = CreateMutexObject(c.name);
    EXPECT_EQ(LastError(), c.error);
    // An existing object is no failure: the caller gets a working handle along with the error
    // code.
    bool should_open = c.error == err::kSuccess || c.error == err::kAlreadyExists;
    EXPECT_EQ(static_cast<bool>(h), should_open);
    keep.emplace_back(h);
  }
  // "Global\A" is reachable from every session, "A" only from session 1.
  SetCurrentSessionId(2);
  UniqueKHandle g(OpenMutexObject(u"Global\\A"));
  EXPECT_TRUE(g);
  UniqueKHandle other(CreateMutexObject(u"A"));
  EXPECT_EQ(LastError(), err::kAlreadyExists);  // the "Session\2\A" made above
  // Back to session 1, so that names without a prefix mean the same as before.
  SetCurrentSessionId(1);
  EXPECT_EQ(CurrentSessionId(), 1u);
}

TEST(KobjNames, KindsShareOneNameSpaceAndOpenNeedsAnObject) {
  UniqueKHandle m(CreateMutexObject("Shared"));
  ASSERT_TRUE(m);
  // The name is taken by a mutex, so creating an event fails outright with an invalid handle
  // error. "Already exists" is reported when the kinds agree.
  EXPECT_FALSE(CreateEventObject("Shared", EventReset::kAuto, false));
  EXPECT_EQ(LastError(), err::kInvalidHandle);
  EXPECT_FALSE(OpenSharedMemory("Shared"));
  EXPECT_EQ(LastError(), err::kInvalidHandle);
  EXPECT_FALSE(CreateSharedMemory("Shared", 16));
  EXPECT_EQ(LastError(), err::kInvalidHandle);

  // The main program's run event and its machine mutex share a name, one in
  // the session's name space and one in the global one.
  UniqueKHandle run_event(CreateEventObject("QUENBOX.EXE_RUN_EVENT", EventReset::kAuto, false));
  EXPECT_EQ(LastError(), err::kSuccess);
  UniqueKHandle machine_mutex(CreateMutexObject("Global\\QUENBOX.EXE_RUN_EVENT"));
  EXPECT_EQ(LastError(), err::kSuccess);
  EXPECT_TRUE(run_event && machine_mutex);

  EXPECT_FALSE(OpenMutexObject("Missing"));
  EXPECT_EQ(LastError(), err::kFileNotFound);
  EXPECT_FALSE(OpenEventObject(u"Missing"));
  EXPECT_EQ(LastError(), err::kFileNotFound);
  EXPECT_FALSE(OpenSharedMemory(u"Missing"));
  EXPECT_EQ(LastError(), err::kFileNotFound);
  // An open needs a name to look up. For the create calls an empty name is valid and makes an
  // unnamed object.
  EXPECT_FALSE(OpenMutexObject(u""));
  EXPECT_EQ(LastError(), err::kInvalidParameter);
}

TEST(KobjLifetime, NamedObjectGoesWithItsLastHandle) {
  // Plain handles rather than owning ones, because the test closes them one by one and closes one
  // of them twice.
  KHandle e1 = CreateEventObject("Life", EventReset::kManual, false);
  ASSERT_TRUE(e1);
  KHandle e2 = OpenEventObject("Life");
  ASSERT_TRUE(e2);
  KHandle dup = DuplicateKHandle(e1);
  ASSERT_TRUE(dup);
  // Three handles, but one object and so one file.
  EXPECT_EQ(ObjectFiles(), 1u);
  ASSERT_TRUE(SetEventObject(e2));  // one object behind all three handles
  EXPECT_EQ(WaitForObject(dup, 0), kWaitObject0);

  EXPECT_TRUE(CloseKHandle(e1));
  // The closed handle must stay invalid even though e2 and dup still hold the object; neither a
  // second close nor a wait may reach it through the old value.
  EXPECT_FALSE(CloseKHandle(e1));
  EXPECT_EQ(LastError(), err::kInvalidHandle);
  EXPECT_EQ(WaitForObject(e1, 0), kWaitFailed);
  EXPECT_EQ(LastError(), err::kInvalidHandle);
  EXPECT_TRUE(CloseKHandle(e2));
  // Two of the three handles are closed by now, and the duplicate alone keeps the name open.
  UniqueKHandle again(OpenEventObject("Life"));
  EXPECT_TRUE(again);
  // Closed before dup, so that dup really is the last handle when it goes.
  again.reset();
  EXPECT_TRUE(CloseKHandle(dup));

  EXPECT_FALSE(OpenEventObject("Life"));
  EXPECT_EQ(LastError(), err::kFileNotFound);
  EXPECT_EQ(ObjectFiles(), 0u);

  // A new object of the name starts from its own initial state.
  UniqueKHandle fresh(CreateEventObject("Life", EventReset::kManual, false));
  EXPECT_EQ(LastError(), err::kSuccess);
  // The earlier object was left set, so a timeout here shows that its state did not carry over.
  EXPECT_EQ(WaitForObject(fresh.get(), 0), kWaitTimeout);
}

TEST(KobjLifetime, SeparateMachineRootsDoNotMeet) {
  // This one is created set and its namesake under the other root unset, so the two waits below
  // can tell which object they reached.
  UniqueKHandle here(CreateEventObject("Root", EventReset::kManual, true));
  fs::path old_root = MachineRoot();
  fs::path other = testing::MakeTempDir("kobj-other");
  SetMachineRoot(other);
  UniqueKHandle there(CreateEventObject("Root", EventReset::kManual, false));
  EXPECT_EQ(LastError(), err::kSuccess);
  EXPECT_EQ(WaitForObject(there.get(), 0), kWaitTimeout);
  // The second object is closed while its own root is still the current one and before its folder
  // is removed.
  there.reset();
  SetMachineRoot(old_root);
  fs::remove_all(other);
  // The first handle still works after the root was switched away and back.
  EXPECT_EQ(WaitForObject(here.get(), 0), kWaitObject0);
}

TEST(KobjMutex, RecursiveForItsOwnerAndExclusiveForOthers) {
  // Created already owned, which is level 1.
  UniqueKHandle m(CreateMutexObject(u"Rec", true));
  ASSERT_TRUE(m);
  EXPECT_EQ(WaitForObject(m.get(), 0), kWaitObject0);  // level 2

  // Runs the wait on a new thread, since the test thread owns the mutex and would simply get one
  // level more. A wait that succeeds is released at once: a thread that ended as the owner would
  // leave the mutex abandoned and change the later results.
  auto other_wait = [&](uint32_t ms) {
    uint32_t r = 1234;
    std::thread([&] {
      r = WaitForObject(m.get(), ms);
      if (r == kWaitObject0) ReleaseMutexObject(m.get());
    }).join();
    return r;
  };
  // LastError is read on the thread whose call failed, before that thread ends. The result is 0 if
  // the release worked.
  auto other_release = [&] {
    bool ok = true;
    ErrorCode e = 0;
    std::thread([&] {
      ok = ReleaseMutexObject(m.get());
      e = LastError();
    }).join();
    return ok ? 0u : e;
  };
  EXPECT_EQ(other_wait(0), kWaitTimeout);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(other_wait(60), kWaitTimeout);
  // The wait must really last; the limit is 5 ms short of the 60 asked for, to allow for timer
  // rounding.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 55ms);
  EXPECT_EQ(other_release(), err::kNotOwner);

  // Levels go 2 to 1 here and 1 to 0 two lines below. Others can get in after the second release,
  // and a third has nothing left to give back.
  EXPECT_TRUE(ReleaseMutexObject(m.get()));
  EXPECT_EQ(other_wait(0), kWaitTimeout);  // still one level held
  EXPECT_TRUE(ReleaseMutexObject(m.get()));
  EXPECT_EQ(other_wait(0), kWaitObject0);
  EXPECT_FALSE(ReleaseMutexObject(m.get()));
  EXPECT_EQ(LastError(), err::kNotOwner);

  // The ownership request of a second create is ignored.
  UniqueKHandle again(CreateMutexObject(u"Rec", true));
  EXPECT_EQ(LastError(), err::kAlreadyExists);
  // Another thread gets the mutex at once, so the second create did not make this thread its
  // owner.
  EXPECT_EQ(other_wait(0), kWaitObject0);
}

TEST(KobjMutex, AThreadThatEndsOwningAbandonsIt) {
  for (bool named : {true, false}) {
    SCOPED_TRACE(named);
    // An empty name makes an unnamed mutex, so both forms are covered by the same steps.
    UniqueKHandle m(CreateMutexObject(named ? u"Abandon" : u""));
    ASSERT_TRUE(m);
    // The thread takes the free mutex and ends without releasing it.
    std::thread([&] { ASSERT_EQ(WaitForObject(m.get(), kInfinite), kWaitObject0); }).join();
    // An abandoned result still hands over ownership, so it has to be paired with a release like
    // an ordinary one.
    EXPECT_EQ(WaitForObject(m.get(), 1000), kWaitAbandoned);  // now ours
    EXPECT_TRUE(ReleaseMutexObject(m.get()));
    EXPECT_EQ(WaitForObject(m.get(), 0), kWaitObject0);  // an ordinary mutex again
    EXPECT_TRUE(ReleaseMutexObject(m.get()));

    // Also when the waiter waits for several objects.
    UniqueKHandle e(CreateEventObject(u"", EventReset::kAuto, false));
    std::thread([&] { ASSERT_EQ(WaitForObject(m.get(), kInfinite), kWaitObject0); }).join();
    KHandle both[] = {e.get(), m.get()};
    // The mutex is at index 1, and the result is the abandoned code plus that index. The event at
    // index 0 is never set.
    EXPECT_EQ(WaitForObjects(both, false, 2000), kWaitAbandoned + 1);
    EXPECT_TRUE(ReleaseMutexObject(m.get()));
    m.reset();
  }
  EXPECT_FALSE(OpenMutexObject(u"Abandon"));  // gone with its last handle
  EXPECT_EQ(LastError(), err::kFileNotFound);

  // Closing the last handle while owning it keeps it for the owner.
  KHandle kept = CreateMutexObject(u"Kept", true);
  // This was the only handle, yet the name must still open on the next line because this thread
  // owns the mutex.
  ASSERT_TRUE(CloseKHandle(kept));
  UniqueKHandle found(OpenMutexObject(u"Kept"));
  ASSERT_TRUE(found);
  // Level 1 came from the create call and survived the close; this wait makes it 2. Hence two
  // releases succeed and a third fails.
  EXPECT_EQ(WaitForObject(found.get(), 0), kWaitObject0);  // still ours: level 2
  EXPECT_TRUE(ReleaseMutexObject(found.get()));
  EXPECT_TRUE(ReleaseMutexObject(found.get()));
  EXPECT_FALSE(ReleaseMutexObject(found.get()));
  found.reset();
  // With no owner left and the last handle closed, the name is gone.
  EXPECT_FALSE(OpenMutexObject(u"Kept"));
  EXPECT_EQ(LastError(), err::kFileNotFound);
}

TEST(KobjMutex, ReleaseWakesAWaiterBlockedOnIt) {
  // Owned by the test thread from the start, so both waiters have to block.
  UniqueKHandle m(CreateMutexObject(u"Handover", true));
  UniqueKHandle e(CreateEventObject(u"", EventReset::kManual, false));
  std::atomic<uint32_t> single{1234}, multi{1234};
  std::thread a([&] {
    single = WaitForObject(m.get(), 5000);
    // Each waiter passes the mutex on, as the test thread releases it just once. It does not
    // matter which of the two gets it first.
    if (single == kWaitObject0) ReleaseMutexObject(m.get());
  });
  std::thread b([&] {
    KHandle hs[] = {e.get(), m.get()};
    multi = WaitForObjects(hs, false, 5000);
    if (multi == kWaitObject0 + 1) ReleaseMutexObject(m.get());
  });
  // Gives both threads time to block. One that came late would still get the mutex, but without
  // having been woken.
  std::this_thread::sleep_for(30ms);
  EXPECT_TRUE(ReleaseMutexObject(m.get()));
  a.join();
  b.join();
  EXPECT_EQ(single, kWaitObject0);
  EXPECT_EQ(multi, kWaitObject0 + 1);
}

TEST(KobjEvent, AutoAndManualReset) {
  UniqueKHandle a(CreateEventObject(u"", EventReset::kAuto, true));
  EXPECT_EQ(WaitForObject(a.get(), 0), kWaitObject0);
  EXPECT_EQ(WaitForObject(a.get(), 0), kWaitTimeout);  // the wait reset it
  EXPECT_TRUE(SetEventObject(a.get()));
  // One set or two leave the same state, so a single wait uses both up and the one after it times
  // out.
  EXPECT_TRUE(SetEventObject(a.get()));  // sets do not add up
  EXPECT_EQ(WaitForObject(a.get(), 0), kWaitObject0);
  EXPECT_EQ(WaitForObject(a.get(), 10), kWaitTimeout);

  UniqueKHandle m(CreateEventObject(u"Manual", EventReset::kManual, false));
  EXPECT_EQ(WaitForObject(m.get(), 0), kWaitTimeout);
  EXPECT_TRUE(SetEventObject(m.get()));
  EXPECT_EQ(WaitForObject(m.get(), 0), kWaitObject0);
  EXPECT_EQ(WaitForObject(m.get(), 0), kWaitObject0);
  EXPECT_TRUE(ResetEventObject(m.get()));
  EXPECT_EQ(WaitForObject(m.get(), 0), kWaitTimeout);

  // A second create keeps the first one's kind and state.
  UniqueKHandle m2(CreateEventObject(u"Manual", EventReset::kAuto, true));
  EXPECT_EQ(LastError(), err::kAlreadyExists);
  // The second create asked for an event that is already set, but the first event was reset above
  // and stays so.
  EXPECT_EQ(WaitForObject(m2.get(), 0), kWaitTimeout);
}

TEST(KobjEvent, SetWakesWaitersInOtherThreads) {
  UniqueKHandle manual(CreateEventObject(u"", EventReset::kManual, false));
  UniqueKHandle autoe(CreateEventObject(u"", EventReset::kAuto, false));
  std::atomic<int> manual_woken{0}, auto_woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      if (WaitForObject(manual.get(), 10000) == kWaitObject0) ++manual_woken;
    });
    threads.emplace_back([&] {
      if (WaitForObject(autoe.get(), 10000) == kWaitObject0) ++auto_woken;
    });
  }
  // Polls for up to 1000 * 10 ms, about 10 seconds, and then tests the condition once more for its
  // answer.
  auto wait_until = [](auto done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
    return done();
  };
  ASSERT_TRUE(wait_until([&] {
    // All six threads must be waiting before the first set. One that arrived after the reset below
    // would miss the manual event and run into its timeout.
    return kobj_testing::WaitersOf(manual.get()) == 3 && kobj_testing::WaitersOf(autoe.get()) == 3;
  }));
  // Set and reset at once: every thread already waiting is released all the same.
  SetEventObject(manual.get());
  ResetEventObject(manual.get());
  // An auto-reset event releases exactly one waiter per set.
  SetEventObject(autoe.get());
  ASSERT_TRUE(wait_until([&] { return auto_woken == 1 && kobj_testing::WaitersOf(autoe.get()) == 2; }));
  // Leaves time for a second waiter to show up if one set had wrongly released two.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(auto_woken, 1);
  SetEventObject(autoe.get());
  // The next set waits until this one has been used. Sets do not add up, so two in quick
  // succession could release one thread and leave the other waiting.
  ASSERT_TRUE(wait_until([&] { return auto_woken == 2; }));
  SetEventObject(autoe.get());
  for (auto& t : threads) t.join();
  EXPECT_EQ(manual_woken, 3);
  EXPECT_EQ(auto_woken, 3);
  // The three sets were used up by the three waiters, so nothing is left over.
  EXPECT_EQ(WaitForObject(autoe.get(), 0), kWaitTimeout);
}

TEST(KobjEvent, AccessOfOpenedHandles) {
  UniqueKHandle e(CreateEventObject("Rights", EventReset::kManual, false));
  // Access belongs to the handle, not to the object: this handle may wait but not set, and the
  // next may set but not wait.
  UniqueKHandle sync_only(OpenEventObject("Rights", kSynchronize));
  UniqueKHandle modify_only(OpenEventObject("Rights", kEventModifyState));
  EXPECT_FALSE(SetEventObject(sync_only.get()));
  EXPECT_EQ(LastError(), err::kAccessDenied);
  EXPECT_EQ(WaitForObject(modify_only.get(), 0), kWaitFailed);
  EXPECT_EQ(LastError(), err::kAccessDenied);
  EXPECT_TRUE(SetEventObject(modify_only.get()));
  // The set made through one handle is seen through the other, since both lead to the same event.
  EXPECT_EQ(WaitForObject(sync_only.get(), 0), kWaitObject0);
}

TEST(KobjWait, AnyTakesTheLowestSignalledOnly) {
  UniqueKHandle job(CreateEventObject(u"", EventReset::kAuto, false));
  UniqueKHandle done(CreateEventObject(u"", EventReset::kAuto, false));
  UniqueKHandle stop(CreateEventObject(u"", EventReset::kManual, false));
  // The place in this array decides which result is reported when several are set: job is 0, done
  // is 1 and stop is 2.
  KHandle hs[] = {job.get(), done.get(), stop.get()};
  EXPECT_EQ(WaitForObjects(hs, false, 0), kWaitTimeout);
  SetEventObject(stop.get());
  SetEventObject(done.get());
  // stop was set first, but done has the lower index and wins. Only done is reset by this wait, so
  // stop is reported next.
  EXPECT_EQ(WaitForObjects(hs, false, 0), kWaitObject0 + 1);
  EXPECT_EQ(WaitForObjects(hs, false, 0), kWaitObject0 + 2);  // done was consumed, stop stays
  EXPECT_EQ(WaitForObjects(hs, false, 0), kWaitObject0 + 2);
  SetEventObject(job.get());
  EXPECT_EQ(WaitForObjects(hs, false, 0), kWaitObject0);

  // A set in another thread ends a blocked wait with its index.
  ResetEventObject(stop.get());
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    SetEventObject(done.get());
  });
  EXPECT_EQ(WaitForObjects(hs, false, 5000), kWaitObject0 + 1);
  t.join();
  auto t0 = std::chrono::steady_clock::now();
  // Times out because the wait before it consumed done and stop was reset; a signal left over
  // would end it at once.
  EXPECT_EQ(WaitForObjects(hs, false, 80), kWaitTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 75ms);
}

TEST(KobjWait, AllTakesEverythingAtOnceOrNothing) {
  UniqueKHandle a(CreateEventObject(u"", EventReset::kAuto, true));
  UniqueKHandle b(CreateEventObject(u"", EventReset::kAuto, false));
  UniqueKHandle m(CreateMutexObject(u""));
  // The event that is not set comes last, so a wait that took the objects one by one would already
  // hold a and m when it reached b.
  KHandle hs[] = {a.get(), m.get(), b.get()};
  EXPECT_EQ(WaitForObjects(hs, true, 20), kWaitTimeout);
  // Nothing was kept: a is still set and the mutex is free for others.
  EXPECT_EQ(WaitForObject(a.get(), 0), kWaitObject0);
  uint32_t r = 0;
  // Tried on another thread, because this one could enter the mutex even if the failed wait had
  // wrongly left it as the owner.
  std::thread([&] {
    r = WaitForObject(m.get(), 0);
    ReleaseMutexObject(m.get());
  }).join();
  EXPECT_EQ(r, kWaitObject0);

  // Set again because the check above consumed it; only b is now missing.
  SetEventObject(a.get());
  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    SetEventObject(b.get());
  });
  // Waiting for all has no index to report, so success is the plain code.
  EXPECT_EQ(WaitForObjects(hs, true, 5000), kWaitObject0);
  t.join();
  EXPECT_EQ(WaitForObject(a.get(), 0), kWaitTimeout);
  EXPECT_EQ(WaitForObject(b.get(), 0), kWaitTimeout);
  EXPECT_TRUE(ReleaseMutexObject(m.get()));  // owned by the wait
}

TEST(KobjWait, BadArguments) {
  UniqueKHandle e(CreateEventObject(u"", EventReset::kManual, true));
  UniqueKHandle map(CreateSharedMemory(u"", 64));
  // 64 handles are the most a wait takes, so 65 fail. The same handle twice is refused when
  // waiting for all, but the check after the loop passes it 64 times when waiting for any. A
  // shared memory handle is valid but cannot be waited on.
  struct Case {
    std::vector<KHandle> handles;
    bool all;
    ErrorCode error;
  } cases[] = {
      {{}, false, err::kInvalidParameter},
      {std::vector<KHandle>(65, e.get()), false, err::kInvalidParameter},
      {{e.get(), e.get()}, true, err::kInvalidParameter},
      {{e.get(), map.get()}, false, err::kInvalidHandle},
      {{e.get(), KHandle{12345}}, false, err::kInvalidHandle},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WaitForObjects(c.handles, c.all, 0), kWaitFailed);
    EXPECT_EQ(LastError(), c.error);
  }
  EXPECT_EQ(WaitForObjects(std::vector<KHandle>(64, e.get()), false, 0), kWaitObject0);
  EXPECT_EQ(WaitForObject(map.get(), 0), kWaitFailed);
  EXPECT_EQ(LastError(), err::kInvalidHandle);
  EXPECT_FALSE(SetEventObject(map.get()));
  EXPECT_FALSE(ReleaseMutexObject(e.get()));
  EXPECT_EQ(LastError(), err::kInvalidHandle);
}

// A waitable object of another module (a process, a thread ...).
class Finished : public SignalObject {
 public:
  // The payload lives on the object, so whoever holds a handle can read it through KObjectAs after
  // the wait.
  int code = 0;
};

TEST(KobjWait, SignalObjectsOfOtherModules) {
  // Held by shared pointer, so the test keeps the object in hand next to its registered handle.
  auto obj = std::make_shared<Finished>();
  UniqueKHandle h(RegisterKObject(obj, kSynchronize));
  UniqueKHandle stop(CreateEventObject(u"", EventReset::kManual, false));
  EXPECT_EQ(WaitForObject(h.get(), 0), kWaitTimeout);
  EXPECT_EQ(KHandleAccess(h.get()), kSynchronize);
  EXPECT_EQ(KObjectAs<Finished>(h.get()), obj);
  // Asking for the wrong type gives null instead of a wrongly cast pointer.
  EXPECT_EQ(KObjectAs<Finished>(stop.get()), nullptr);

  std::thread t([&] {
    std::this_thread::sleep_for(30ms);
    // Written before Signal, so that a thread released by the signal finds the value in place.
    obj->code = 7;
    obj->Signal();
  });
  KHandle hs[] = {stop.get(), h.get()};
  EXPECT_EQ(WaitForObjects(hs, false, 5000), kWaitObject0 + 1);
  t.join();
  EXPECT_EQ(WaitForObject(h.get(), 0), kWaitObject0);  // never consumed
  EXPECT_EQ(KObjectAs<Finished>(h.get())->code, 7);
}

TEST(KobjWait, QueuedCallsRunInTheThreadsAlertableWaits) {
  UniqueKHandle stop(CreateEventObject(u"", EventReset::kManual, false));
  // 0 means that the worker has not started yet. Calls are queued to a thread id, so the test has
  // to wait for this value first.
  std::atomic<uint32_t> worker_tid{0};
  std::vector<int> ran;  // touched only by the worker
  std::vector<uint32_t> ran_on;
  int completions = 0;
  uint32_t last = 0;
  // The alertable wait returns once queued calls have run, without the event being set, so the
  // worker counts that and waits again. Any other result ends the loop and is kept in last.
  std::thread worker([&] {
    worker_tid = static_cast<uint32_t>(::gettid());
    while ((last = WaitForObjectAlertable(stop.get(), kInfinite)) == kWaitIoCompletion) ++completions;
  });
  while (worker_tid == 0) std::this_thread::yield();
  // The loop variable is captured by value, as the call runs later on the worker. The rest is
  // captured by reference and read here after the join.
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(QueueThreadCall(worker_tid, [&, i] {
      ran.push_back(i);
      ran_on.push_back(static_cast<uint32_t>(::gettid()));
    }));
  std::this_thread::sleep_for(30ms);
  SetEventObject(stop.get());
  worker.join();
  EXPECT_EQ(last, kWaitObject0);
  // One return may cover several calls, so three calls can give one, two or three completions.
  // Their order and thread are fixed and are checked exactly below.
  EXPECT_GE(completions, 1);
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(ran_on, std::vector<uint32_t>(3, worker_tid.load()));

  // A pending call runs first, even when the object is signalled; plain
  // waits leave calls queued.
  uint32_t self = static_cast<uint32_t>(::gettid());
  bool called = false;
  ASSERT_TRUE(QueueThreadCall(self, [&] { called = true; }));
  EXPECT_EQ(WaitForObject(stop.get(), 0), kWaitObject0);
  EXPECT_FALSE(called);
  KHandle hs[] = {stop.get()};
  // The event is set, yet the queued call is what gets reported. The same wait made again has no
  // call left and reports the event.
  EXPECT_EQ(WaitForObjectsAlertable(hs, false, 0), kWaitIoCompletion);
  EXPECT_TRUE(called);
  EXPECT_EQ(WaitForObjectAlertable(stop.get(), 0), kWaitObject0);
  // 0 means that the full time passed with no call run.
  EXPECT_EQ(SleepAlertable(10), 0u);

  // Far above the largest thread id Linux gives out, so there is no such thread.
  EXPECT_FALSE(QueueThreadCall(0x7FFFFFF0u, [] {}));
  EXPECT_EQ(LastError(), err::kInvalidHandle);
}

TEST(KobjMapping, NamedSharedMemory) {
  UniqueKHandle m(CreateSharedMemory(u"Drive_log_Share_mem", 1148));
  ASSERT_TRUE(m);
  EXPECT_EQ(LastError(), err::kSuccess);
  // The size is the exact one asked for, not rounded up to whole pages.
  EXPECT_EQ(MappingSize(m.get()), 1148u);
  auto* w = static_cast<unsigned char*>(MapView(m.get(), kMapAllAccess));
  ASSERT_NE(w, nullptr);
  for (int i = 0; i < 1148; ++i) ASSERT_EQ(w[i], 0) << i;
  // Seven bytes: the six letters and the terminator, which the string comparison below relies on.
  std::memcpy(w + 1000, "record", 7);

  UniqueKHandle again(CreateSharedMemory(u"Drive_log_Share_mem", 64));
  EXPECT_EQ(LastError(), err::kAlreadyExists);
  EXPECT_EQ(MappingSize(again.get()), 1148u);  // the existing size
  UniqueKHandle reader(OpenSharedMemory(u"Drive_log_Share_mem", kMapRead));
  ASSERT_TRUE(reader);
  // The view covers bytes 0 to 1047, enough for the record at 1000. It is read through another
  // handle, which shows that the memory is shared.
  auto* r = static_cast<const char*>(MapView(reader.get(), kMapRead, 0, 1048));
  ASSERT_NE(r, nullptr);
  EXPECT_STREQ(r + 1000, "record");

  // The mapping has 1148 bytes, so 1149 is one too many. Offset 4096 is also beyond the end but is
  // reported as misaligned, so alignment is tested first. 0x10000 is aligned and fails for lying
  // outside.
  struct Case {
    KHandle h;
    uint32_t access;
    uint64_t offset;
    size_t bytes;
    ErrorCode error;
  } bad[] = {
      {reader.get(), kMapWrite, 0, 0, err::kAccessDenied},      // read-only handle
      {reader.get(), kMapAllAccess, 0, 0, err::kAccessDenied},
      {m.get(), kMapRead, 0, 1149, err::kAccessDenied},         // beyond the end
      {m.get(), kMapRead, 4096, 0, err::kMappedAlignment},
      {m.get(), kMapRead, 0x10000, 0, err::kAccessDenied},
      {KHandle{77}, kMapRead, 0, 0, err::kInvalidHandle},
  };
  for (const auto& c : bad) {
    EXPECT_EQ(MapView(c.h, c.access, c.offset, c.bytes), nullptr);
    EXPECT_EQ(LastError(), c.error);
  }

  // Views keep the mapping after the handles are gone.
  m.reset();
  again.reset();
  reader.reset();
  // No earlier handle is left, and the views w and r alone keep the name open.
  UniqueKHandle still(OpenSharedMemory(u"Drive_log_Share_mem"));
  EXPECT_TRUE(still);
  // Closed again, so that the read below depends on nothing but the view.
  still.reset();
  EXPECT_STREQ(r + 1000, "record");
  EXPECT_TRUE(UnmapView(w));
  EXPECT_TRUE(UnmapView(r));
  // The first unmap ended this view, so the address no longer names one.
  EXPECT_FALSE(UnmapView(r));
  EXPECT_EQ(LastError(), err::kInvalidParameter);
  // The last view is gone, and the name with it.
  EXPECT_FALSE(OpenSharedMemory(u"Drive_log_Share_mem"));
  EXPECT_EQ(LastError(), err::kFileNotFound);

  EXPECT_FALSE(CreateSharedMemory(u"Empty", 0));
  EXPECT_EQ(LastError(), err::kInvalidParameter);
  EXPECT_FALSE(CreateSharedMemory(u"", 0));
  EXPECT_EQ(LastError(), err::kInvalidParameter);
  EXPECT_FALSE(CreateSharedMemory(u"Huge", ~uint64_t{0}));
  EXPECT_EQ(LastError(), err::kNotEnoughMemory);
  // The refused creates must not leave a file behind either.
  EXPECT_EQ(ObjectFiles(), 0u);
}

TEST(KobjMapping, ViewsWithOffsetsAndCopies) {
  // Three whole granules and 100 bytes more, so the last part is not a full granule.
  const uint64_t size = 3 * kAllocationGranularity + 100;
  UniqueKHandle m(CreateSharedMemory(u"Big", size));
  auto* all = static_cast<unsigned char*>(MapView(m.get(), kMapAllAccess));
  ASSERT_NE(all, nullptr);
  all[2 * kAllocationGranularity + 5] = 42;
  // A view may start at a multiple of the granularity, here the third granule. With no length
  // given it runs to the end of the mapping.
  auto* tail = static_cast<unsigned char*>(MapView(m.get(), kMapWrite, 2 * kAllocationGranularity));
  ASSERT_NE(tail, nullptr);
  // tail begins two granules in, so its byte 5 is the byte of all that was written above.
  EXPECT_EQ(tail[5], 42);
  // Two granules for the start of the view, one more and then 99 make 3 granules + 99, which is
  // size - 1.
  tail[kAllocationGranularity + 99] = 7;  // the last byte
  EXPECT_EQ(all[size - 1], 7);

  auto* copy = static_cast<unsigned char*>(MapView(m.get(), kMapCopy));
  ASSERT_NE(copy, nullptr);
  copy[0] = 9;  // private to this view
  // The write to the copy must not reach the shared bytes.
  EXPECT_EQ(all[0], 0);
  for (void* v : {static_cast<void*>(all), static_cast<void*>(tail), static_cast<void*>(copy)})
    EXPECT_TRUE(UnmapView(v));
}

TEST(KobjMapping, HostFiles) {
  fs::path dir = testing::MakeTempDir("kobj-file");
  fs::path file = dir / "archive.zip";
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // Size 0 means the current size of the file, and an empty file has nothing to map.
  EXPECT_FALSE(CreateFileMappingOf(fd, 0, kPageReadOnly));
  EXPECT_EQ(LastError(), err::kFileInvalid);
  // The length is given as 8 and checked, so that the mapping size below is known.
  ASSERT_EQ(::write(fd, "PK\3\4 zip", 8), 8);

  UniqueKHandle ro(CreateFileMappingOf(fd, 0, kPageReadOnly));
  ASSERT_TRUE(ro);
  EXPECT_EQ(MappingSize(ro.get()), 8u);
  // The mapping was made read-only, so a writable view is refused even though the descriptor
  // itself allows writing.
  EXPECT_EQ(MapView(ro.get(), kMapWrite), nullptr);
  EXPECT_EQ(LastError(), err::kAccessDenied);
  const char* v = static_cast<const char*>(MapView(ro.get(), kMapRead));
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(std::string(v, 8), std::string("PK\3\4 zip", 8));

  UniqueKHandle rw(CreateFileMappingOf(fd, 16, kPageReadWrite));  // grows the file
  ASSERT_TRUE(rw);
  EXPECT_EQ(fs::file_size(file), 16u);
  char* w = static_cast<char*>(MapView(rw.get(), kMapAllAccess));
  ASSERT_NE(w, nullptr);
  // Bytes 8 to 15 exist because the mapping grew the file from 8 to 16; the first eight keep their
  // content.
  std::memcpy(w + 8, "appended", 8);
  EXPECT_TRUE(UnmapView(w));
  EXPECT_TRUE(UnmapView(v));
  ::close(fd);  // the mapping keeps its own descriptor
  // One byte more than is read, and all zero, so the text from place 8 ends properly as a string.
  char buf[17] = {};
  int rfd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(::read(rfd, buf, 16), 16);
  ::close(rfd);
  EXPECT_EQ(std::string(buf + 8), "appended");

  // A descriptor opened for reading can carry neither a writable mapping nor a larger size, since
  // growing the file is a write too.
  int ro_fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_FALSE(CreateFileMappingOf(ro_fd, 0, kPageReadWrite));
  EXPECT_EQ(LastError(), err::kAccessDenied);
  EXPECT_FALSE(CreateFileMappingOf(ro_fd, 64, kPageReadOnly));
  EXPECT_EQ(LastError(), err::kAccessDenied);
  ::close(ro_fd);
  EXPECT_FALSE(CreateFileMappingOf(-1, 0, kPageReadOnly));
  EXPECT_EQ(LastError(), err::kInvalidHandle);
  // The mappings are closed before their file's folder is removed.
  ro.reset();
  rw.reset();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace plat
