// The merge job dispatcher: which heap takes a path, the order of pops, the
// rule for transfers below the top deletion, and the switch.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "MergeJobDispatcher.h"
#include "plat/sysinfo_testing.h"
#include "plat/utf.h"

namespace {

std::vector<std::string> Drain(CMergeJobDispatcher& d) {
  std::vector<std::string> out;
  std::u16string p;
  while (d.PopJob(p)) out.push_back(plat::Utf16To8(p));
  return out;
}

// The debugger output lines written while the object lives.
struct TraceLines {
  TraceLines() {
    plat::SetDebugOutputHookForTesting([this](std::u16string_view line) {
      std::lock_guard<std::mutex> g(lock);
      lines.push_back(plat::Utf16To8(std::u16string(line)));
    });
  }
  ~TraceLines() { plat::SetDebugOutputHookForTesting({}); }
  bool Has(const std::string& text) {
    std::lock_guard<std::mutex> g(lock);
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != l.npos; });
  }
  std::mutex lock;
  std::vector<std::string> lines;
};

TEST(MergeJobDispatcher, SchedulesNotAccepted) {
  CMergeJobDispatcher d;
  for (int32_t s : {0, 11, 12, 13, 14, 15, 16, -1, 100}) d.AddJob(u"\\a", s);
  EXPECT_EQ(d.GetJobCount(), 0);
  EXPECT_TRUE(Drain(d).empty());
}

TEST(MergeJobDispatcher, TransfersBelowTheTopDeletion) {
  struct Row {
    const char16_t* path;
    bool accepted;
  } rows[] = {
      {u"\\a\\b", false},    // inside \a
      {u"\\a", false},       // \a itself
      {u"\\ab", true},       // \a\ is no prefix of \ab\.
      {u"\\x\\a\\b", true},  // the match is not at the start
      {u"\\z\\f", true},     // \z is pending too, but only the top (\a) is compared
      {u"\\", true},         // shorter than the deletion
  };
  for (const Row& r : rows) {
    for (int32_t transfer : {1, 2, 3, 10}) {
      CMergeJobDispatcher d;
      d.AddJob(u"\\z", SCHEDULE_DEL_LOCAL);
      d.AddJob(u"\\a", SCHEDULE_DEL_SERVER);
      d.AddJob(r.path, transfer);
      EXPECT_EQ(d.GetJobCount(), r.accepted ? 3 : 2) << plat::Utf16To8(r.path) << " " << transfer;
    }
  }
  // Without a pending deletion every transfer is accepted.
  CMergeJobDispatcher d;
  d.AddJob(u"\\a\\b", SCHEDULE_UPLOAD);
  EXPECT_EQ(d.GetJobCount(), 1);
}

TEST(MergeJobDispatcher, PopOrder) {
  CMergeJobDispatcher d;
  d.AddJob(u"\\b", SCHEDULE_UPLOAD);
  d.AddJob(u"\\a", SCHEDULE_UPLOAD);
  d.AddJob(u"\\c", SCHEDULE_RENAME_LOCAL);
  d.AddJob(u"\\c\\d", SCHEDULE_RENAME_SERVER);
  d.AddJob(u"\\z", SCHEDULE_DEL_LOCAL);
  EXPECT_EQ(d.GetJobCount(), 5);
  EXPECT_EQ(Drain(d), (std::vector<std::string>{"\\a", "\\b", "\\c\\d", "\\c", "\\z"}));
  EXPECT_EQ(d.GetJobCount(), 0);

  // Ordinal units: "Z" (0x5A) before "a" (0x61) before "é" (0xE9); equal paths kept twice.
  d.AddJob(u"\\é", SCHEDULE_DOWNLOAD);
  d.AddJob(u"\\a", SCHEDULE_CONFLICT);
  d.AddJob(u"\\Z", SCHEDULE_UPLOAD_DST);
  d.AddJob(u"\\a", SCHEDULE_DOWNLOAD);
  d.AddJob(u"\\q\\r", SCHEDULE_DEL_LOCAL);
  d.AddJob(u"\\q", SCHEDULE_DEL_SERVER);
  d.AddJob(u"\\m", SCHEDULE_MOVE_LOCAL);
  d.AddJob(u"\\m\\n\\o", SCHEDULE_MOVE_SERVER);
  EXPECT_EQ(Drain(d),
            (std::vector<std::string>{"\\Z", "\\a", "\\a", "\\é", "\\m\\n\\o", "\\m", "\\q", "\\q\\r"}));
}

TEST(MergeJobDispatcher, SwitchedOffAndEmpty) {
  TraceLines trace;
  CMergeJobDispatcher d;
  std::u16string out = u"untouched";
  EXPECT_FALSE(d.PopJob(out));
  EXPECT_TRUE(trace.Has("There is no more job."));
  d.AddJob(u"\\a", SCHEDULE_UPLOAD);
  EXPECT_TRUE(trace.Has("Start <\\a>"));
  d.SetEnabled(false);
  EXPECT_FALSE(d.PopJob(out));
  EXPECT_TRUE(trace.Has("The dispatcher was not enable."));
  EXPECT_EQ(out, u"untouched");
  d.AddJob(u"\\b", SCHEDULE_UPLOAD);  // discarded while off
  EXPECT_EQ(d.GetJobCount(), 1);
  d.SetEnabled(true);
  EXPECT_EQ(Drain(d), (std::vector<std::string>{"\\a"}));
}

// Against a plain model: random paths and schedules, the pops in the
// order the three rules give.
TEST(MergeJobDispatcher, RandomAgainstAModel) {
  std::mt19937 rng(42);
  for (int round = 0; round < 50; ++round) {
    CMergeJobDispatcher d;
    std::vector<std::u16string> transfers, moves, deletes;
    for (int i = 0; i < 200; ++i) {
      std::u16string path;
      int depth = 1 + static_cast<int>(rng() % 3);
      for (int k = 0; k < depth; ++k) path += u"\\" + std::u16string(1, static_cast<char16_t>(u'a' + rng() % 4));
      int32_t schedule = static_cast<int32_t>(rng() % 12);
      if (schedule >= 4 && schedule <= 5) {
        deletes.push_back(path);
      } else if (schedule >= 6 && schedule <= 9) {
        moves.push_back(path);
      } else if (schedule >= 1 && schedule <= 10) {
        std::u16string top = deletes.empty() ? u"" : *std::min_element(deletes.begin(), deletes.end());
        std::u16string a = path + u"\\", b = top + u"\\";
        if (deletes.empty() || b.size() > a.size() || a.find(b) != 0) transfers.push_back(path);
      }
      d.AddJob(path, schedule);
    }
    std::sort(transfers.begin(), transfers.end());
    std::sort(moves.begin(), moves.end(), std::greater<>());
    std::sort(deletes.begin(), deletes.end());
    std::vector<std::string> want;
    for (auto* v : {&transfers, &moves, &deletes})
      for (auto& p : *v) want.push_back(plat::Utf16To8(p));
    ASSERT_EQ(d.GetJobCount(), static_cast<int32_t>(want.size()));
    ASSERT_EQ(Drain(d), want) << "round " << round;
  }
}

// Batches filed whole and then drained, against a sorted model: paths that
// all share a long prefix (one of them the prefix itself), that share it
// in part, or none at all, of lengths around the units compared together,
// holding units 0 and 0xFFFF; each batch in all three orders.
TEST(MergeJobDispatcher, BatchesWithSharedPrefixesAgainstAModel) {
  const char16_t units[] = {u'a', u'b', u'\\', 0, 0xFFFF};
  const std::u16string prefix = u"\\. Personal_Root\\Projects\\2026\\Client with a long name\\";
  for (uint32_t seed : {7u, 8u, 9u}) {
    for (int shape = 0; shape < 3; ++shape) {
      std::mt19937 rng(seed);
      std::vector<std::u16string> paths;
      if (shape == 0) paths.push_back(prefix);
      for (int i = 0; i < 2000; ++i) {
        std::u16string path;
        if (shape == 0 || (shape == 1 && rng() % 2)) path = prefix.substr(0, shape == 0 ? prefix.size() : rng() % prefix.size());
        for (int k = static_cast<int>(rng() % 60); k > 0; --k) path += units[rng() % 5];
        paths.push_back(path);
      }
      for (int32_t schedule : {SCHEDULE_UPLOAD, SCHEDULE_RENAME_LOCAL, SCHEDULE_DEL_LOCAL}) {
        CMergeJobDispatcher d;
        for (auto& p : paths) d.AddJob(p, schedule);
        std::vector<std::u16string> want = paths;
        if (schedule == SCHEDULE_RENAME_LOCAL)
          std::sort(want.begin(), want.end(), std::greater<>());
        else
          std::sort(want.begin(), want.end());
        std::vector<std::u16string> got;
        std::u16string p;
        while (d.PopJob(p)) got.push_back(p);
        ASSERT_TRUE(got == want) << "seed " << seed << " shape " << shape << " schedule " << schedule;
      }
    }
  }
}

// Filing and popping by turns against a model, so that paths filed while
// earlier ones are being taken meet them in one order, and the top
// deletion is the smallest of all pending ones. The paths share long
// prefixes, end inside and on the edges of the units compared together,
// and hold units 0 and 0xFFFF, which an ordinal order puts first and last.
TEST(MergeJobDispatcher, FilingAndPoppingByTurnsAgainstAModel) {
  const char16_t units[] = {u'a', u'b', u'\\', 0, 0xFFFF, u'\u00e9'};
  for (uint32_t seed : {1u, 2u, 3u, 4u}) {
    std::mt19937 rng(seed);
    CMergeJobDispatcher d;
    std::multiset<std::u16string> transfers, moves, deletes;
    for (int step = 0; step < 3000; ++step) {
      if (rng() % 3 != 0) {
        std::u16string path = rng() % 2 ? u"\\shared\\prefix" : u"";
        for (int k = static_cast<int>(rng() % 10); k > 0; --k) path += units[rng() % 6];
        int32_t schedule = 1 + static_cast<int32_t>(rng() % 10);
        if (schedule == 4 || schedule == 5) {
          deletes.insert(path);
        } else if (schedule >= 6 && schedule <= 9) {
          moves.insert(path);
        } else {
          std::u16string a = path + u"\\";
          std::u16string b = deletes.empty() ? u"" : *deletes.begin() + u"\\";
          if (deletes.empty() || a.compare(0, b.size(), b) != 0) transfers.insert(path);
        }
        d.AddJob(path, schedule);
      } else {
        std::u16string got;
        bool any = !transfers.empty() || !moves.empty() || !deletes.empty();
        ASSERT_EQ(d.PopJob(got), any) << "seed " << seed << " step " << step;
        if (!any) continue;
        std::multiset<std::u16string>::iterator want;
        if (!transfers.empty()) {
          want = transfers.begin();
          ASSERT_EQ(got, *want) << "seed " << seed << " step " << step;
          transfers.erase(want);
        } else if (!moves.empty()) {
          want = std::prev(moves.end());
          ASSERT_EQ(got, *want) << "seed " << seed << " step " << step;
          moves.erase(want);
        } else {
          want = deletes.begin();
          ASSERT_EQ(got, *want) << "seed " << seed << " step " << step;
          deletes.erase(want);
        }
      }
      ASSERT_EQ(d.GetJobCount(), static_cast<int32_t>(transfers.size() + moves.size() + deletes.size()));
    }
  }
}

}  // namespace
