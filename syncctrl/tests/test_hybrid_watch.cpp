// The watcher beside the real placeholder provider: a program's write of a
// file the provider wrote before (a download's update), made just before
// the engine marks the file in sync after its upload and read by the watch
// only after the mark, reaches the sink as a modification.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "DirWatcher.h"
#include "FindItemHelpers.h"
#include "HybridModule.h"
#include "plat/cloudfiles.h"
#include "plat/file.h"
#include "plat/path.h"
#include "plat/utf.h"

namespace {

namespace cf = plat::cf;

class Sink : public IDirChangeEvent {
 public:
  void OnChangeEvent(const stDIR_CHANGE_EVENT* e) override {
    std::lock_guard<std::mutex> g(m_);
    seen_.push_back({e->action, e->path});
    cv_.notify_all();
  }
  void OnWatchLost(const stDIR_WATCH_LOST* n) override { ADD_FAILURE() << "no change may go unseen: " << n->kind; }
  // Waits (at most 15 s) for an event of `action` for `path` after the
  // `from`-th.
  bool WaitFor(uint32_t action, const std::u16string& path, size_t from) {
    std::unique_lock<std::mutex> g(m_);
    return cv_.wait_for(g, std::chrono::seconds(15), [&] {
      return std::find(seen_.begin() + std::min(from, seen_.size()), seen_.end(), Seen{action, path}) != seen_.end();
    });
  }
  size_t Count() {
    std::lock_guard<std::mutex> g(m_);
    return seen_.size();
  }

 private:
  struct Seen {
    uint32_t action;
    std::u16string path;
    bool operator==(const Seen& o) const { return action == o.action && path == o.path; }
  };
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
};

// Another program's one-byte writes taking turns between two temporary
// files, faster than the watch reads them: a backlog of `writes` changes.
void BacklogOfWrites(const std::u16string& folder, int writes) {
  int fds[2];
  for (int i = 0; i < 2; ++i)
    fds[i] = ::open(plat::HostPathOf(folder + (i ? u"\\b.tmp" : u"\\a.tmp")).c_str(), O_WRONLY | O_CREAT, 0644);
  for (int i = 0; i < writes; ++i) {
    if (fds[i % 2] >= 0) {
      EXPECT_EQ(::pwrite(fds[i % 2], "x", 1, i / 2), 1);
    }
  }
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
}

TEST(HybridWatch, AWriteJustBeforeTheInSyncMarkIsReported) {
  const std::u16string root = u"C:\\Users\\me\\Watch Drive";
  ASSERT_TRUE(plat::CreateDirectory(u"C:\\Users"));
  ASSERT_TRUE(plat::CreateDirectory(u"C:\\Users\\me"));
  ASSERT_TRUE(plat::CreateDirectory(root));
  cf::SyncRegistration reg;
  reg.provider_name = u"Test";
  reg.provider_version = u"1.0.0";
  cf::SyncPolicies pol;
  pol.hydration_primary = cf::kHydrationPolicyFull;
  ASSERT_FALSE(cf::Failed(cf::RegisterSyncRoot(root, reg, pol, cf::kRegisterFlagUpdate)));
  HybridModule m(plat::Utf8To16(QUENBOX_HYBRID_LIBRARY));
  ASSERT_TRUE(m.IsLoaded());
  m.AddHybridProvider(root);
  m.StartHybridProvider();

  // A file of the drive, in sync, that a download has updated (the
  // provider's own write: the server's time).
  const std::u16string item = root + u"\\notes.txt";
  const std::string bytes(64, 'n');
  {
    plat::File f = plat::File::Open(item, plat::faccess::kGenericWrite, plat::fshare::kAll, plat::fdisp::kCreateNew);
    ASSERT_TRUE(f);
    uint32_t written = 0;
    ASSERT_TRUE(f.Write(bytes.data(), static_cast<uint32_t>(bytes.size()), &written));
  }
  FILE_EXTRA_INFO info;
  std::memset(&info, 0, sizeof info);
  m.ConvertToPlaceholder(item, &info, true, 1);
  const plat::FileTime serverTime = 133000000000000000;
  int32_t hr = 0;
  ASSERT_TRUE(m.UpdatePlaceholder(item, &info, &serverTime, &serverTime, static_cast<int64_t>(bytes.size()), &hr))
      << hr;

  Sink sink;
  CDirWatcher watcher;
  watcher.Init({root}, &sink);
  ASSERT_EQ(watcher.Start(), 1);
  // Three times: the user saves while another program keeps the watch
  // busy, and the engine's booking of its last upload marks the file in
  // sync at once.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const size_t from = sink.Count();
    BacklogOfWrites(root, 3000);
    const int fd = ::open(plat::HostPathOf(item).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    const std::string mine = "save " + std::to_string(round);
    ASSERT_EQ(::pwrite(fd, mine.data(), mine.size(), 0), static_cast<ssize_t>(mine.size()));  // the size stays
    ::close(fd);
    m.ConvertToPlaceholder(item, &info, true, 1);
    EXPECT_TRUE(sink.WaitFor(FILE_ACTION_MODIFIED, u"notes.txt", from)) << "the user's save was not reported";
    // The next round's file is the provider's again.
    ASSERT_TRUE(m.UpdatePlaceholder(item, &info, &serverTime, &serverTime, static_cast<int64_t>(bytes.size()), &hr));
  }
  watcher.Stop();
  m.DisconnectAllHybridProviders();
}

}  // namespace
