// The job queue: ordering with a priority judger of fixed folders, giving
// jobs back, the queued-add and pending-change tests, several producers.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <set>
#include <thread>

#include "JobQueue.h"
#include "LocalFileHelpers.h"
#include "plat/utf.h"
#include "plat/wcase.h"

namespace {

// Items strictly inside one of the folders are priority items.
class FixedJudger : public IPriorityJudger {
 public:
  explicit FixedJudger(std::vector<std::u16string> folders) : folders_(std::move(folders)) {}
  // The folder itself does not count, only what lies below it: with \P in the list, \P\x is a
  // priority item and \P is not. No folders means no priority items.
  bool IsPriorityItem(const std::u16string& path) override {
    for (const auto& f : folders_)
      if (IsPathUnder(path, f) == kPathUnderBase) return true;
    return false;
  }

 private:
  std::vector<std::u16string> folders_;
};

// Fields not named here keep the defaults of JOB. The default arguments describe a plain local add
// of a file, so a test spells out just what differs.
JOB Job(std::u16string path, int32_t kind = kChangeAdded, int32_t server = 0, uint8_t folder = 0) {
  JOB j;
  j.path = std::move(path);
  j.kind = kind;
  j.server = server;
  j.folder = folder;
  return j;
}

// Pops until the queue reports empty, so the queue is used up afterwards. The optional list runs
// parallel to the returned paths.
std::vector<std::u16string> Drain(CJobQueue& q, std::vector<int>* priorities = nullptr) {
  std::vector<std::u16string> out;
  JOB j;
  while (q.Pop(j)) {
    out.push_back(j.path);
    if (priorities) priorities->push_back(j.priority);
  }
  return out;
}

TEST(JobQueue, PushOrderWithThePriorityJudger) {
  struct Push {
    const char16_t* path;
    int front;  // 0 Push; 1 PushFront as an ordinary job; 2 PushFront as a priority job
  };
  struct Case {
    const char* name;
    std::vector<Push> pushes;
    std::vector<std::u16string> want;
    std::vector<int> priorities;
  } cases[] = {
      {"fifo outside the folders", {{u"\\a", 0}, {u"\\b", 0}, {u"\\c", 0}}, {u"\\a", u"\\b", u"\\c"}, {0, 0, 0}},
      {"priority items after the priority head",
       {{u"\\a", 0}, {u"\\P\\x", 0}, {u"\\b", 0}, {u"\\P\\y", 0}},
       {u"\\P\\x", u"\\P\\y", u"\\a", u"\\b"},
       {1, 1, 0, 0}},
      {"behind a queued job of its folder",
       {{u"\\P", 0}, {u"\\a", 0}, {u"\\P\\x", 0}},
       {u"\\P", u"\\a", u"\\P\\x"},
       {0, 0, 0}},
      {"behind a queued item inside it, case ignored",
       {{u"\\P\\Sub\\f.txt", 0}, {u"\\p\\sUB", 0}, {u"\\a", 0}},
       {u"\\P\\Sub\\f.txt", u"\\p\\sUB", u"\\a"},
       {1, 0, 0}},
      {"a longer name is no relation",
       {{u"\\P\\ab", 0}, {u"\\P\\a", 0}, {u"\\x", 0}},
       {u"\\P\\ab", u"\\P\\a", u"\\x"},
       {1, 1, 0}},
      {"a slash separates too",
       {{u"\\P\\a", 0}, {u"\\b", 0}, {u"\\P\\a/c", 0}},
       {u"\\P\\a", u"\\b", u"\\P\\a/c"},
       {1, 0, 0}},
      {"given back",
       {{u"\\P\\x", 0}, {u"\\a", 0}, {u"\\b", 0}, {u"\\c", 1}, {u"\\P\\z", 2}},
       {u"\\P\\z", u"\\P\\x", u"\\c", u"\\a", u"\\b"},
       {1, 1, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    // A fresh queue for each case, since relations are judged against jobs still queued and
    // leftovers would change the order.
    CJobQueue q;
    q.SetPriorityJudger(std::make_shared<FixedJudger>(std::vector<std::u16string>{u"\\P"}));
    for (const auto& p : c.pushes) {
      JOB j = Job(p.path);
      if (p.front) {
        // PushFront takes the priority from the record, as a job given back carries the one it was
        // popped with. In the last case \P\x, \a, \b are queued; \c goes in before the first
        // ordinary job (\P\x, \c, \a, \b), then \P\z goes to the very front.
        j.priority = p.front == 2;
        EXPECT_EQ(q.PushFront(j), 1);
      } else {
        // Starting from 1 makes the expected zeros prove that Push overwrites the field.
        j.priority = 1;  // the queue decides
        EXPECT_EQ(q.Push(j), 1);
      }
    }
    EXPECT_EQ(q.GetSize(), c.pushes.size()) << c.name;
    std::vector<int> priorities;
    EXPECT_EQ(Drain(q, &priorities), c.want) << c.name;
    EXPECT_EQ(priorities, c.priorities) << c.name;
    EXPECT_EQ(q.GetSize(), 0u);
  }
}

// The order a scan of every queued job gives: a priority job goes before the first
// ordinary job unless a queued job is related to it (compared with each).
class ReferenceQueue {
 public:
  // Holds a reference only: the judger must outlive this queue.
  explicit ReferenceQueue(IPriorityJudger& judger) : judger_(judger) {}
  // Keeps the rule the other methods rely on: all priority jobs stand before all ordinary ones.
  // Taken by value because the priority is rewritten.
  void Push(JOB j) {
    j.priority = 0;
    if (judger_.IsPriorityItem(j.path)) {
      bool related = false;
      // Ordinary jobs count as relations too. An item related to one of them must not overtake it,
      // so it loses its priority and joins the end.
      for (const auto& q : jobs_) related = related || Related(q.path, j.path);
      if (!related) {
        j.priority = 1;
        // Behind the earlier priority jobs, so these stay first in, first out among themselves.
        jobs_.insert(FirstOrdinary(), j);
        return;
      }
    }
    jobs_.push_back(j);
  }
  // No relation test here: the priority in the record is taken as it is, and either branch keeps
  // priority jobs ahead of ordinary ones.
  void PushFront(const JOB& j) {
    if (j.priority)
      jobs_.push_front(j);
    else
      jobs_.insert(FirstOrdinary(), j);
  }
  bool Pop(JOB& out) {
    if (jobs_.empty()) return false;
    out = jobs_.front();
    jobs_.pop_front();
    return true;
  }

 private:
  // True when the paths are equal or one is a folder above the other, in either direction,
  // ignoring case. \P\a and \P\ab share four characters, but the next one is b, so they are
  // unrelated; with \P\a/c the next one is a slash, so they are related.
  static bool Related(std::u16string_view a, std::u16string_view b) {
    size_t n = std::min(a.size(), b.size());
    if (plat::CompareNoCaseN(a, b, n) != 0) return false;
    if (a.size() == b.size()) return true;
    // The sizes differ here, so index n lies inside the longer path. With an empty path n is 0 and
    // the other's first character decides.
    char16_t next = a.size() > n ? a[n] : b[n];
    return next == u'\\' || next == u'/';
  }
  // Gives end() when no ordinary job is queued, so an insertion there appends.
  std::deque<JOB>::iterator FirstOrdinary() {
    return std::find_if(jobs_.begin(), jobs_.end(), [](const JOB& q) { return !q.priority; });
  }
  IPriorityJudger& judger_;
  std::deque<JOB> jobs_;
};

// Applies the same pseudo-random pushes, pops and give-backs to the real queue and to the plain
// scan, and compares each popped job.
TEST(JobQueue, RelatedJobsAsTheScanFindsThem) {
  FixedJudger judger({u"\\P", u"\\q\\W"});
  CJobQueue q;
  // The judger lives on the stack and is shared with the reference queue, so the deleter does
  // nothing. It is declared before the queue and so outlives it.
  q.SetPriorityJudger(std::shared_ptr<IPriorityJudger>(&judger, [](IPriorityJudger*) {}));
  ReferenceQueue ref(judger);
  // Mixes letter case, both separators, names that merely begin alike, an empty path and a nested
  // priority folder.
  std::vector<std::u16string> names = {u"\\P",      u"\\p\\a",         u"\\P\\A\\x.txt",  u"\\P\\ab",
                                       u"\\P/a/y",   u"\\Q\\w\\z",       u"\\q\\W",        u"\\n\\b",
                                       u"\\P\\a\\x.txt2", u"",         u"\\P\\c\\d\\e"};
  for (int i = 0; i < 300; ++i)  // enough keys for the index to grow and shift
    names.push_back((i % 2 ? u"\\P\\d" : u"\\n\\d") + plat::Utf8To16(std::to_string(i % 17) + "\\f" + std::to_string(i)));
  // A fixed seed repeats the same sequence on every run, so a failing step number can be
  // reproduced. The unsigned arithmetic wraps by design.
  uint32_t seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  for (int step = 0; step < 20000; ++step) {
    // The low bits of such a generator repeat after short periods, so they are shifted out.
    uint32_t r = next() >> 8;
    JOB got, want;
    // r % 5 picks the operation and r / 5 the details, so the two choices do not depend on each
    // other. Three in five steps push, which lets the queue grow between the full drains.
    if (r % 5 < 3) {
      JOB j = Job(names[(r / 5) % names.size()]);
      q.Push(j);
      ref.Push(j);
    } else if (r % 5 == 3 && ref.Pop(want)) {
      ASSERT_TRUE(q.Pop(got)) << step;
      ASSERT_EQ(got.path, want.path) << step;
      ASSERT_EQ(got.priority, want.priority) << step;
      if ((r / 5) % 3 == 0) {  // given back
        // Path and priority were just found equal, so both queues get the same job back.
        q.PushFront(got);
        ref.PushFront(want);
      }
    } else if ((r / 5) % 40 == 0) {
      while (ref.Pop(want)) {
        ASSERT_TRUE(q.Pop(got));
        ASSERT_EQ(got.path, want.path) << step;
      }
      // The reference is empty now; a job left here would be one the real queue holds too many.
      ASSERT_FALSE(q.Pop(got));
    }
  }
}

TEST(JobQueue, CopiesWholeJobsAndLeavesTheRecordWhenEmpty) {
  CJobQueue q;
  JOB out;
  out.path = u"untouched";
  out.kind = 99;
  // A failed Pop must not touch the caller's record.
  EXPECT_FALSE(q.Pop(out));
  EXPECT_EQ(out.path, u"untouched");
  EXPECT_EQ(out.kind, 99);
  JOB j = Job(u"\\. Personal_Root\\old", kChangeMoved, 1, 1);
  j.new_path = u"\\. Personal_Root\\new";
  j.third_path = u"third";
  j.pass_through = 1;
  j.replaced = 1;
  j.value1 = 5;
  j.value2 = 6;
  j.value3 = 7;
  ASSERT_EQ(q.Push(j), 1);
  // Shows that the queue holds its own copy: the pop below still gives the old path.
  j.path = u"changed after the push";
  ASSERT_TRUE(q.Pop(out));
  EXPECT_EQ(out.path, u"\\. Personal_Root\\old");
  EXPECT_EQ(out.new_path, u"\\. Personal_Root\\new");
  EXPECT_EQ(out.third_path, u"third");
  EXPECT_EQ(out.server, 1);
  EXPECT_EQ(out.kind, kChangeMoved);
  EXPECT_EQ(out.folder, 1);
  EXPECT_EQ(out.pass_through, 1);
  EXPECT_EQ(out.replaced, 1);
  // Without a judger every pushed job here is an ordinary one.
  EXPECT_EQ(out.priority, 0);
  EXPECT_EQ(out.value1, 5);
  EXPECT_EQ(out.value2, 6);
  EXPECT_EQ(out.value3, 7);
  // A job of an unknown kind is queued as it is.
  ASSERT_EQ(q.Push(Job(u"\\odd", 42)), 1);
  ASSERT_TRUE(q.Pop(out));
  EXPECT_EQ(out.kind, 42);
  JOB fresh;
  EXPECT_EQ(fresh.value3, -1);
}

// Only local jobs (server 0) of kind added or modified answer true, for exactly their path with
// case ignored. A folder above a queued file, such as \A, does not match.
TEST(JobQueue, HasQueuedAdd) {
  CJobQueue q;
  q.Push(Job(u"\\A\\b.txt", kChangeAdded));
  q.Push(Job(u"\\C", kChangeModified));
  q.Push(Job(u"\\D", kChangeDeleted));
  q.Push(Job(u"\\E", kChangeAdded, 1));
  q.Push(Job(u"\\F", kChangeAddedFirst));
  struct Case {
    const char16_t* path;
    bool want;
  } cases[] = {{u"\\a\\B.TXT", true}, {u"\\C", true}, {u"\\D", false}, {u"\\E", false},
               {u"\\F", false},       {u"\\A", false}, {u"", false}};
  for (const auto& c : cases) EXPECT_EQ(q.HasQueuedAdd(c.path), c.want) << plat::Utf16To8(c.path);
}

// A pending change is a local add or modification at or below the path that no exclusion covers.
// Deletions, server jobs and desktop.ini, in whatever case, do not count.
TEST(JobQueue, HasPendingLocalChange) {
  CJobQueue q;
  q.Push(Job(u"\\. Personal_Root\\Docs\\a.txt", kChangeAdded));
  q.Push(Job(u"\\. Personal_Root\\Docs\\Sub\\b.txt", kChangeModified));
  q.Push(Job(u"\\. Personal_Root\\Gone\\c.txt", kChangeDeleted));
  q.Push(Job(u"\\. Personal_Root\\Srv\\d.txt", kChangeAdded, 1));
  q.Push(Job(u"\\. Shared_folder\\Team\\e.txt", kChangeAdded));
  q.Push(Job(u"\\. Personal_Root\\Ini\\Desktop.INI", kChangeAdded));
  q.Push(Job(u"\\. Personal_Root\\Pics", kChangeAdded, 0, 1));
  // Appended to a folder, the marker stands for the files directly in it. Excluding it in Docs
  // removes a.txt but leaves Sub\b.txt, so the answer stays true until Sub is excluded as well.
  const std::u16string docs = u"\\. Personal_Root\\Docs", marker = u"\\<FileNotInFold>";
  struct Case {
    std::u16string path;
    std::vector<std::u16string> excluded;
    bool want;
  } cases[] = {
      {docs + u"\\a.txt", {}, true},
      {u"\\. personal_root/docs/A.TXT", {}, true},
      {docs, {}, true},
      {docs, {docs + u"\\Sub"}, true},
      {docs, {docs + u"\\a.txt", docs + u"\\Sub"}, false},
      {docs, {docs + marker}, true},  // only the files directly in Docs are excluded
      {docs, {docs + marker, docs + u"\\Sub"}, false},
      {docs + marker, {}, true},
      {docs + u"\\Sub" + marker, {}, true},
      {u"\\. Personal_Root\\Pics" + marker, {}, false},  // folder jobs know no marker
      {u"\\. Personal_Root\\Pics", {u"\\. Personal_Root\\Pics" + marker}, true},
      {u"\\. Personal_Root\\Gone\\c.txt", {}, false},
      {u"\\. Personal_Root\\Srv", {}, false},
      {u"\\. Personal_Root\\Ini", {}, false},
      {docs + u"\\a.txt\\deeper", {}, false},
      {u"", {}, true},
      {u"", {u""}, false},  // the empty exclusion takes all but the shared roots, which the whole root skips
      {u"\\. Shared_folder", {u""}, true},
      {u"\\. Personal_Root", {u"\\. Personal_Root"}, false},
  };
  for (const auto& c : cases) {
    // Labels a failure with the path and its exclusions, since several cases share a path.
    std::string what = plat::Utf16To8(c.path);
    for (const auto& e : c.excluded) what += " -" + plat::Utf16To8(e);
    EXPECT_EQ(q.HasPendingLocalChange(c.path, c.excluded), c.want) << what;
  }
}

TEST(JobQueue, SeveralProducersOneConsumer) {
  CJobQueue q;
  q.SetPriorityJudger(std::make_shared<FixedJudger>(std::vector<std::u16string>{u"\\P"}));
  constexpr int kPerThread = 2000;
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop goes on changing it while the thread runs.
    producers.emplace_back([&q, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // Every third name is a priority item, so insertions in the middle and at the end compete.
        // Thread and counter make all 8000 names distinct.
        std::u16string base = (i % 3 == 0) ? u"\\P\\" : u"\\n\\";
        q.Push(Job(base + plat::Utf8To16(std::to_string(t) + "_" + std::to_string(i))));
      }
    });
  }
  std::set<std::u16string> seen;
  JOB j;
  // A lost job then fails the count below instead of hanging the test.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (seen.size() < 4u * kPerThread && std::chrono::steady_clock::now() < deadline) {
    if (q.Pop(j))
      EXPECT_TRUE(seen.insert(j.path).second);
    else
      std::this_thread::yield();
  }
  // Joined before the final checks, so no push can still be under way when the size is read;
  // destroying an unjoined thread would end the process.
  for (auto& p : producers) p.join();
  EXPECT_EQ(seen.size(), 4u * kPerThread);
  EXPECT_EQ(q.GetSize(), 0u);
}

}  // namespace
