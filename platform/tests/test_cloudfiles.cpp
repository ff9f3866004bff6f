// The placeholder layer: roots and connections, placeholders and their
// states, and hydration through CfSim with a provider of the test that
// answers from its own thread.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <algorithm>
#include <cstdlib>
#include <thread>
#include <vector>

#include "plat/cf_testing.h"
#include "plat/cfbackend.h"
#include "plat/cfsim.h"
#include "plat/cloudfiles.h"
#include "plat/errors.h"
#include "plat/file.h"
#include "plat/machine.h"
#include "plat/path.h"
#include "plat/settings.h"
#include "plat/utf.h"
#include "testing/machine_fixture.h"

extern char** environ;

namespace plat::cf {
namespace {

namespace fs = std::filesystem;

constexpr char16_t kRoot[] = u"C:\\Users\\me\\Drive";
constexpr char16_t kRoot2[] = u"C:\\Users\\me\\Other";

std::u16string In(std::u16string_view rel) { return std::u16string(kRoot) + u"\\" + std::u16string(rel); }
std::u16string In2(std::u16string_view rel) { return std::u16string(kRoot2) + u"\\" + std::u16string(rel); }
fs::path HostOf(std::u16string_view win) { return HostPathOf(win); }

void MakeDirs(std::u16string_view win) {
  std::error_code ec;
  fs::create_directories(HostOf(win), ec);
}

HResult Register(std::u16string_view path, uint32_t flags = 0, uint16_t hydration = kHydrationPolicyFull) {
  SyncRegistration reg;
  reg.provider_name = u"TestProvider";
  reg.provider_version = u"1.0.0";
  SyncPolicies pol;
  pol.hydration_primary = hydration;
  pol.population_primary = 3;
  pol.in_sync = 0x11;
  pol.hard_link = 1;
  return RegisterSyncRoot(path, reg, pol, flags);
}

std::string Identity(size_t n, char seed = 'a') {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + i % 23);
  return s;
}

// A restart of a file's hydration through its transfer key, marking it in
// sync, with the metadata and identity given (none when empty).
HResult RestartWith(ConnectionKey key, TransferKey tk, const FsMetadata* md, const std::string& id) {
  OperationInfo oi;
  oi.type = operation_type::kRestartHydration;
  oi.connection_key = key;
  oi.transfer_key = tk;
  OperationParameters op;
  op.restart_hydration.flags = kRestartHydrationFlagMarkInSync;
  op.restart_hydration.fs_metadata = md;
  if (!id.empty()) {
    op.restart_hydration.file_identity = id.data();
    op.restart_hydration.file_identity_length = static_cast<uint32_t>(id.size());
  }
  return Execute(oi, op);
}

HResult Create(std::u16string_view base, const char16_t* name, int64_t size, const std::string& identity,
               uint32_t attrs = fattr::kNormal, uint32_t flags = kCreateFlagMarkInSync,
               FileTime mtime = 132000000000000000ull) {
  PlaceholderCreateInfo e;
  e.relative_file_name = name;
  e.fs_metadata.basic_info.file_attributes = attrs;
  e.fs_metadata.basic_info.creation_time = mtime - 1000;
  e.fs_metadata.basic_info.last_access_time = mtime;
  e.fs_metadata.basic_info.last_write_time = mtime;
  e.fs_metadata.file_size = size;
  e.file_identity = identity.data();
  e.file_identity_length = static_cast<uint32_t>(identity.size());
  e.flags = flags;
  uint32_t done = 0;
  HResult hr = CreatePlaceholders(base, &e, 1, 0, &done);
  EXPECT_EQ(hr, e.result);
  return hr;
}

File OpenAttr(std::u16string_view path) {
  return File::Open(path, 0, fshare::kAll, fdisp::kOpenExisting, fflag::kBackupSemantics);
}

PlaceholderStandardInfo Standard(std::u16string_view path, std::string* identity = nullptr) {
  File f = OpenAttr(path);
  EXPECT_TRUE(f) << LastError();
  std::vector<uint8_t> buf(64 + 4096);
  uint32_t got = 0;
  EXPECT_EQ(GetPlaceholderInfo(f, kPlaceholderInfoStandard, buf.data(), static_cast<uint32_t>(buf.size()), &got),
            kOk);
  PlaceholderStandardInfo s;
  std::memcpy(&s, buf.data(), sizeof s);
  if (identity) identity->assign(reinterpret_cast<char*>(buf.data()) + 60, s.file_identity_length);
  return s;
}

// ---- A provider of the test ---------------------------------------------------

struct Seen {
  uint32_t type = 0;
  ConnectionKey connection = 0;
  TransferKey transfer = 0;
  std::u16string volume, path, image;
  std::string identity;
  int64_t file_size = 0, offset = 0, length = 0;
  uint8_t priority = 0;
  uint32_t pid = 0, flags = 0;
};

class TestProvider {
 public:
  TestProvider() {
    current = this;
    worker_ = std::thread([this] { Work(); });
  }
  ~TestProvider() {
    // No callback runs once the connection is gone: `this` may go.
    if (key) DisconnectSyncRoot(key);
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    worker_.join();
    current = nullptr;
  }
  HResult Connect(std::u16string_view root, uint32_t flags = 14) {
    static const CallbackRegistration table[] = {{callback_type::kFetchData, &Callback},
                                                 {callback_type::kCancelFetchData, &Callback},
                                                 {callback_type::kNotifyDehydrateCompletion, &Callback},
                                                 {callback_type::kNone, nullptr}};
    return ConnectSyncRoot(root, table, this, flags, &key);
  }
  // Answers every fetch on the provider's thread.
  void SetOnFetch(std::function<void(const Seen&)> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    on_fetch_ = std::move(fn);
  }

  // Waits until `n` callbacks of `type` came; the last in `out`.
  bool WaitFor(uint32_t type, size_t n, Seen* out = nullptr) {
    std::unique_lock<std::mutex> lock(mu_);
    bool ok = cv_.wait_for(lock, std::chrono::seconds(20), [&] { return Count(type) >= n; });
    if (ok && out)
      for (auto& s : seen_)
        if (s.type == type) *out = s;
    return ok;
  }
  size_t CountOf(uint32_t type) {
    std::lock_guard<std::mutex> lock(mu_);
    return Count(type);
  }

  static HResult Send(ConnectionKey ck, TransferKey tk, int32_t status, const std::string& data, int64_t offset,
                      int64_t length = -1) {
    OperationInfo oi;
    oi.type = operation_type::kTransferData;
    oi.connection_key = ck;
    oi.transfer_key = tk;
    OperationParameters op;
    op.param_size = 40;
    op.transfer_data.completion_status = status;
    op.transfer_data.buffer = data.data();
    op.transfer_data.offset = offset;
    op.transfer_data.length = length < 0 ? static_cast<int64_t>(data.size()) : length;
    return Execute(oi, op);
  }

  ConnectionKey key = 0;
  static inline TestProvider* current = nullptr;

 private:
  size_t Count(uint32_t type) {
    size_t n = 0;
    for (auto& s : seen_) n += s.type == type;
    return n;
  }
  static void Callback(const CallbackInfo* info, const CallbackParameters* p) {
    TestProvider* self = static_cast<TestProvider*>(info->callback_context);
    Seen s;
    s.connection = info->connection_key;
    s.transfer = info->transfer_key;
    s.volume = info->volume_dos_name ? info->volume_dos_name : u"";
    s.path = info->normalized_path ? info->normalized_path : u"";
    s.identity.assign(static_cast<const char*>(info->file_identity), info->file_identity_length);
    s.file_size = info->file_size;
    s.priority = info->priority_hint;
    if (info->process_info) {
      s.pid = info->process_info->process_id;
      s.image = info->process_info->image_path ? info->process_info->image_path : u"";
    }
    // The callbacks share one function: a new transfer key is a fetch, a
    // known one its cancel, none a dehydration.
    {
      std::lock_guard<std::mutex> lock(self->mu_);
      if (!info->transfer_key) {
        s.type = callback_type::kNotifyDehydrateCompletion;
      } else if (self->fetches_.count(info->transfer_key)) {
        s.type = callback_type::kCancelFetchData;
        s.flags = p->cancel.flags;
        s.offset = p->cancel.file_offset;
        s.length = p->cancel.length;
      } else {
        s.type = callback_type::kFetchData;
        s.offset = p->fetch_data.required_file_offset;
        s.length = p->fetch_data.required_length;
        self->fetches_.insert(info->transfer_key);
        self->queue_.push_back(s);
      }
      self->seen_.push_back(s);
    }
    self->cv_.notify_all();
  }
  void Work() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      Seen s = queue_.front();
      queue_.pop_front();
      auto fn = on_fetch_;
      lock.unlock();
      if (fn) fn(s);
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  std::deque<Seen> queue_;
  std::set<TransferKey> fetches_;
  std::function<void(const Seen&)> on_fetch_;
  bool stop_ = false;
  std::thread worker_;
};

class CloudFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    MakeDirs(kRoot);
    MakeDirs(kRoot2);
    ASSERT_EQ(Register(kRoot), kOk);
    SetMachineSetting("cloudfiles.fetch_timeout_ms", "300");
  }
  cfsim::Program notepad{{u"C:\\Windows\\notepad.exe", 4242, 7}};
};

std::string Content(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (i * 7 + i / 4096) % 26);
  return s;
}

// ---- Roots and connections ----------------------------------------------------

TEST_F(CloudFiles, RootsRegisterUpdateInfoAndUnregister) {
  EXPECT_TRUE(Failed(Register(u"C:\\Users\\me\\Missing")));
  EXPECT_EQ(Register(kRoot), kHrFileExists);
  EXPECT_EQ(Register(kRoot, kRegisterFlagUpdate), kOk);
  std::vector<uint8_t> buf(1064);
  uint32_t got = 0;
  EXPECT_EQ(GetSyncRootInfoByPath(kRoot2, kSyncRootInfoStandard, buf.data(), 1064, &got), kHrNotACloudFile);
  ASSERT_EQ(Register(kRoot2), kOk);  // two roots in one machine root
  ASSERT_EQ(GetSyncRootInfoByPath(In(u"deep\\x.txt"), kSyncRootInfoStandard, buf.data(), 1064, &got), kOk);
  auto* info = reinterpret_cast<SyncRootStandardInfo*>(buf.data());
  EXPECT_EQ(std::u16string(info->provider_name), u"TestProvider");
  EXPECT_EQ(info->policies.hydration_primary, kHydrationPolicyFull);
  EXPECT_EQ(info->provider_status, 0u);
  TestProvider p;
  ASSERT_EQ(p.Connect(kRoot), kOk);
  ASSERT_EQ(GetSyncRootInfoByPath(kRoot, kSyncRootInfoStandard, buf.data(), 1064, &got), kOk);
  EXPECT_EQ(info->provider_status, 1u);
  EXPECT_EQ(DisconnectSyncRoot(p.key), kOk);
  EXPECT_EQ(UnregisterSyncRoot(kRoot2), kOk);
  EXPECT_EQ(GetSyncRootInfoByPath(kRoot2, kSyncRootInfoStandard, buf.data(), 1064, &got), kHrNotACloudFile);
  EXPECT_EQ(UnregisterSyncRoot(kRoot2), kHrNotACloudFile);
  // The first root is untouched by the second's removal.
  EXPECT_EQ(GetSyncRootInfoByPath(kRoot, kSyncRootInfoStandard, buf.data(), 1064, &got), kOk);
}

// A root that another process registers or drops is seen by this one at
// its next question, though this one answered the same question before.
TEST_F(CloudFiles, RootsOfAnotherProcessAreSeenAtOnce) {
  fs::path helper = testing::TestHelper("plat_helper_syncroot_peer");
  ASSERT_TRUE(fs::exists(helper)) << helper;
  auto peer = [&](const char* what) {
    std::string path = Utf16To8(kRoot2);
    const char* argv[] = {helper.c_str(), what, path.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, helper.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  std::vector<uint8_t> buf(1064);
  uint32_t got = 0;
  auto info = [&] { return GetSyncRootInfoByPath(In2(u"x.txt"), kSyncRootInfoStandard, buf.data(), 1064, &got); };
  // A file opened under the folder: the open asks whether it is in a root.
  auto write_there = [] {
    File f = File::Open(In2(u"w.txt"), faccess::kGenericWrite, fshare::kAll, fdisp::kOpenAlways);
    uint32_t n = 0;
    return f && f.WriteAt(0, "x", 1, &n);
  };
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(write_there());
    EXPECT_EQ(info(), kHrNotACloudFile);
    EXPECT_EQ(info(), kHrNotACloudFile);
    ASSERT_EQ(peer("register"), 0);
    EXPECT_EQ(info(), kOk);
    EXPECT_EQ(std::u16string(reinterpret_cast<SyncRootStandardInfo*>(buf.data())->provider_name), u"PeerProvider");
    EXPECT_TRUE(write_there());
    ASSERT_EQ(peer("unregister"), 0);
    EXPECT_EQ(info(), kHrNotACloudFile);
  }
}

TEST_F(CloudFiles, ConnectGivesOneKeyPerRoot) {
  TestProvider p;
  ConnectionKey k = 0;
  EXPECT_EQ(ConnectSyncRoot(kRoot2, nullptr, nullptr, 14, &k), kHrNotRegistered);
  ASSERT_EQ(p.Connect(kRoot), kOk);
  EXPECT_NE(p.key, 0);
  ConnectionKey first = p.key;
  EXPECT_EQ(p.Connect(kRoot), kHrAlreadyConnected);
  EXPECT_EQ(p.key, first);
  EXPECT_EQ(DisconnectSyncRoot(first + 1000), kHrInvalidArg);
  EXPECT_EQ(DisconnectSyncRoot(first), kOk);
  EXPECT_EQ(DisconnectSyncRoot(first), kHrInvalidArg);
}

// A provider frees its callback context once the disconnect returns: no
// callback of the connection runs by then, and none starts later.
TEST_F(CloudFiles, ADisconnectWaitsForTheCallbacksThatRun) {
  SetMachineSetting("cloudfiles.fetch_timeout_ms", "20000");
  struct Slow {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false, go = false;
    std::atomic<int> calls{0}, done{0};
  };
  static Slow* slow = nullptr;
  Slow s;
  slow = &s;
  static const CallbackRegistration table[] = {
      {callback_type::kNotifyFileOpenCompletion,
       [](const CallbackInfo*, const CallbackParameters*) {
         slow->calls++;
         std::unique_lock<std::mutex> lock(slow->mu);
         slow->entered = true;
         slow->cv.notify_all();
         slow->cv.wait(lock, [] { return slow->go; });
         lock.unlock();
         // Still running a moment after the disconnect was asked for.
         std::this_thread::sleep_for(std::chrono::milliseconds(100));
         slow->done++;
       }},
      {callback_type::kNone, nullptr}};
  ConnectionKey key = 0;
  ASSERT_EQ(ConnectSyncRoot(kRoot, table, nullptr, 0, &key), kOk);
  ASSERT_EQ(Create(kRoot, u"a.txt", 10, Identity(8)), kOk);
  ASSERT_TRUE(notepad.Open(In(u"a.txt")));
  {
    std::unique_lock<std::mutex> lock(s.mu);
    ASSERT_TRUE(s.cv.wait_for(lock, std::chrono::seconds(20), [&] { return s.entered; }));
  }
  // More notices queued behind the running one: dropped by the disconnect.
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(notepad.Open(In(u"a.txt")));
  {
    std::lock_guard<std::mutex> lock(s.mu);
    s.go = true;
  }
  s.cv.notify_all();
  ASSERT_EQ(DisconnectSyncRoot(key), kOk);
  EXPECT_EQ(s.done.load(), s.calls.load());
  int calls = s.calls.load();
  EXPECT_LE(calls, 4);  // the callback pool has four threads
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(s.calls.load(), calls);
  slow = nullptr;
}

// ---- Placeholders -----------------------------------------------------------------

TEST_F(CloudFiles, CreateCasesAndWhatTheyMake) {
  MakeDirs(In(u"sub"));
  struct Case {
    const char16_t* name;
    size_t identity;
    HResult want;
  } cases[] = {
      {u"a.txt", 3736, kOk},         {u"empty-id", 0, kOk},       {u"max-id", 4096, kOk},
      {u"big-id", 4097, kHrInvalidArg}, {u"A.TXT", 10, kHrFileExists}, {u"a\\b", 10, kHrInvalidName},
      {u"a:b", 10, kHrInvalidName},  {u"a*b", 10, kHrInvalidName}, {u"a?b", 10, kHrInvalidName},
      {u"a\"b", 10, kHrInvalidName}, {u"a<b", 10, kHrInvalidName}, {u"a>b", 10, kHrInvalidName},
      {u"a|b", 10, kHrInvalidName},  {u"\u00C9t\u00E9", 10, kOk},  {u"\u00E9T\u00C9", 10, kHrFileExists},
  };
  for (auto& c : cases) EXPECT_EQ(Create(kRoot, c.name, 10000, Identity(c.identity)), c.want) << (char)c.name[1];
  EXPECT_EQ(Create(kRoot, u"folder", 0, Identity(3736), fattr::kDirectory, 3), kOk);
  EXPECT_EQ(Create(u"C:\\Users\\me", u"outside.txt", 1, Identity(3)), kHrNotACloudFile);
  EXPECT_FALSE(PathFileExists(u"C:\\Users\\me\\outside.txt"));
  EXPECT_FALSE(PathFileExists(In(u"big-id")));

  // A dehydrated file: size, times, attributes, sparse, identity.
  FileAttributeData d;
  ASSERT_TRUE(GetFileAttributesEx(In(u"a.txt"), &d));
  EXPECT_EQ(d.size(), 10000u);
  EXPECT_EQ(d.last_write_time.value(), 132000000000000000ull);
  EXPECT_EQ(d.creation_time.value(), 132000000000000000ull - 1000);
  EXPECT_EQ(d.attributes & (fattr::kOffline | fattr::kArchive), fattr::kOffline | fattr::kArchive);
  std::string id;
  PlaceholderStandardInfo s = Standard(In(u"a.txt"), &id);
  EXPECT_EQ(s.on_disk_data_size, 0);
  EXPECT_EQ(s.in_sync_state, kInSync);
  EXPECT_EQ(id, Identity(3736));
  struct stat st;
  ASSERT_EQ(::stat(HostOf(In(u"a.txt")).c_str(), &st), 0);
  EXPECT_EQ(st.st_blocks, 0);
  EXPECT_EQ(st.st_mode & 0444, 0u);  // no reader of the missing data

  // Folder: size 0, a directory.
  EXPECT_EQ(GetFileAttributes(In(u"folder")) & fattr::kDirectory, fattr::kDirectory);
  // Several at once, each with its result.
  PlaceholderCreateInfo batch[3];
  const char16_t* names[] = {u"b1", u"a.txt", u"b3"};
  for (int i = 0; i < 3; ++i) {
    batch[i].relative_file_name = names[i];
    batch[i].fs_metadata.file_size = 5;
  }
  uint32_t done = 0;
  EXPECT_EQ(CreatePlaceholders(In(u"sub"), batch, 3, 0, &done), kOk);
  EXPECT_EQ(done, 3u);
  EXPECT_EQ(CreatePlaceholders(kRoot, batch, 3, 0, &done), kHrFileExists);
  EXPECT_EQ(done, 2u);
  EXPECT_EQ(batch[1].result, kHrFileExists);
  EXPECT_EQ(batch[2].result, kOk);
}

// A folder's names are kept from one create to the next: what other
// programs make, remove and rename there between two creates counts at the
// second, in any letter case, also after the folder was left for others.
TEST_F(CloudFiles, TheNameClashSeesEveryChangeOfTheFolderBetweenCreates) {
  MakeDirs(In(u"f"));
  const fs::path dir = HostOf(In(u"f"));
  auto touch = [&](const char* name) { std::ofstream(dir / name) << "x"; };
  auto step_rename = [&](const char* from, const char* to) { fs::rename(dir / from, dir / to); };
  struct Step {
    std::function<void()> others;  // another program, before the create
    const char16_t* name;
    HResult want;
  } steps[] = {
      {nullptr, u"Mine.txt", kOk},
      {[&] { touch("Theirs.txt"); }, u"THEIRS.TXT", kHrFileExists},
      {[&] { fs::remove(dir / "Theirs.txt"); }, u"theirs.txt", kOk},
      {[&] { step_rename("Mine.txt", "Moved.txt"); }, u"MINE.txt", kOk},
      {nullptr, u"moved.TXT", kHrFileExists},
      {[&] { fs::create_directory(dir / "Sub"); }, u"sub", kHrFileExists},
      {[&] { fs::rename(dir / "Moved.txt", HostOf(In(u"elsewhere.txt"))); }, u"Moved.txt", kOk},
      {[&] { touch("\xc3\x89t\xc3\xa9"); }, u"\u00E9T\u00C9", kHrFileExists},
  };
  int i = 0;
  for (auto& st : steps) {
    if (st.others) st.others();
    EXPECT_EQ(Create(In(u"f"), st.name, 10, Identity(8)), st.want) << "step " << i;
    ++i;
  }
  // Creates in many other folders (more than the names of are kept) push
  // this one's names out; what changed meanwhile still counts.
  for (int k = 0; k < 300; ++k) {
    std::u16string sub = u"o";
    for (char c : std::to_string(k)) sub += static_cast<char16_t>(c);
    MakeDirs(In(sub));
    EXPECT_EQ(Create(In(sub), u"x", 1, Identity(8)), kOk);
    if (k == 20) touch("Late.txt");
  }
  EXPECT_EQ(Create(In(u"f"), u"LATE.txt", 10, Identity(8)), kHrFileExists);
  // A folder gone and made anew at the same name starts empty.
  fs::remove_all(dir);
  MakeDirs(In(u"f"));
  EXPECT_EQ(Create(In(u"f"), u"mine.txt", 10, Identity(8)), kOk);
}

// One batch that names a file twice, in any letter case: the first entry
// makes it, with its size and identity and its record; every later one
// fails as an existing name and leaves that placeholder as it was. Also
// across the parts a long batch is made in.
TEST_F(CloudFiles, ABatchThatNamesAFileTwiceMakesItOnce) {
  MakeDirs(In(u"d"));
  // "dup.txt" and "naa" first, each named again in the first part of 64
  // and in the second.
  std::vector<std::u16string> names = {u"dup.txt", u"naa", u"DUP.TXT", u"dup.txt"};
  for (int i = 1; i < 70; ++i)
    names.push_back(u"n" + std::u16string(1, static_cast<char16_t>(u'a' + i / 26)) +
                    std::u16string(1, static_cast<char16_t>(u'a' + i % 26)));
  names.insert(names.begin() + 40, u"NAA");
  names.push_back(u"Dup.txt");
  names.push_back(u"naa");
  const size_t again = 5;
  std::vector<std::string> ids;
  std::vector<PlaceholderCreateInfo> batch(names.size());
  for (size_t i = 0; i < names.size(); ++i) ids.push_back(Identity(16, static_cast<char>('a' + i % 26)));
  for (size_t i = 0; i < names.size(); ++i) {
    batch[i].relative_file_name = names[i].c_str();
    batch[i].fs_metadata.file_size = static_cast<int64_t>(100 + i);
    batch[i].file_identity = ids[i].data();
    batch[i].file_identity_length = static_cast<uint32_t>(ids[i].size());
    batch[i].flags = kCreateFlagMarkInSync;
  }
  uint32_t done = 0;
  EXPECT_EQ(CreatePlaceholders(In(u"d"), batch.data(), static_cast<uint32_t>(batch.size()), 0, &done),
            kHrFileExists);
  EXPECT_EQ(done, batch.size() - again);
  std::set<std::u16string> first;
  for (size_t i = 0; i < names.size(); ++i) {
    std::u16string folded;
    for (char16_t c : names[i]) folded += (c >= u'A' && c <= u'Z') ? static_cast<char16_t>(c + 32) : c;
    EXPECT_EQ(batch[i].result, first.insert(folded).second ? kOk : kHrFileExists) << i;
  }
  size_t files = 0;
  for (auto& e : fs::directory_iterator(HostOf(In(u"d")))) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, first.size());
  // The one made is the first entry's, whole.
  for (const auto& [name, index] : {std::pair<std::u16string, size_t>{u"dup.txt", 0}, {u"naa", 1}}) {
    std::string id;
    const std::u16string path = In(u"d\\" + name);
    const PlaceholderStandardInfo s = Standard(path, &id);
    EXPECT_EQ(id, ids[index]);
    EXPECT_EQ(s.in_sync_state, kInSync);
    FileAttributeData d;
    ASSERT_TRUE(GetFileAttributesEx(path, &d));
    EXPECT_EQ(d.size(), 100u + index);
  }
}

TEST_F(CloudFiles, InfoClassesHeadsAndStates) {
  ASSERT_EQ(Create(kRoot, u"f.bin", 8192, Identity(3736)), kOk);
  File f = OpenAttr(In(u"f.bin"));
  ASSERT_TRUE(f);
  uint8_t basic[32], standard[64];
  uint32_t got = 0;
  EXPECT_EQ(GetPlaceholderInfo(f, kPlaceholderInfoBasic, basic, 32, &got), kHrMoreData);
  EXPECT_EQ(got, 32u);
  auto* b = reinterpret_cast<PlaceholderBasicInfo*>(basic);
  EXPECT_EQ(b->file_identity_length, 3736u);
  EXPECT_EQ(b->in_sync_state, kInSync);
  struct stat st;
  ::stat(HostOf(In(u"f.bin")).c_str(), &st);
  EXPECT_EQ(b->file_id, static_cast<int64_t>(st.st_ino));
  EXPECT_EQ(GetPlaceholderInfo(f, kPlaceholderInfoStandard, standard, 64, &got), kHrMoreData);
  EXPECT_EQ(got, 64u);
  EXPECT_EQ(reinterpret_cast<PlaceholderStandardInfo*>(standard)->file_identity_length, 3736u);

  // Not a placeholder: an ordinary file in the root, and anything outside.
  File plain = File::Open(In(u"plain.txt"), faccess::kGenericWrite, 0, fdisp::kCreateAlways);
  ASSERT_TRUE(plain);
  EXPECT_EQ(GetPlaceholderInfo(plain, kPlaceholderInfoBasic, basic, 32, &got), kHrNotACloudFile);
  File outside = File::Open(u"C:\\Users\\me\\o.txt", faccess::kGenericWrite, 0, fdisp::kCreateAlways);
  EXPECT_EQ(GetPlaceholderInfo(outside, kPlaceholderInfoBasic, basic, 32, &got), kHrNotACloudFile);
  int64_t usn;
  EXPECT_EQ(SetInSyncState(outside, kInSync, 0, &usn), kHrNotACloudFile);
  EXPECT_EQ(SetPinState(outside, pin::kPinned, 0), kHrNotACloudFile);

  AttributeTagInfo tag;
  ASSERT_TRUE(GetFileAttributeTagInfo(plain, &tag));
  EXPECT_EQ(GetPlaceholderStateFromFileInfo(&tag, kFileAttributeTagInfoClass), pstate::kNoStates);
  ASSERT_TRUE(GetFileAttributeTagInfo(f, &tag));
  uint32_t state = GetPlaceholderStateFromFileInfo(&tag, kFileAttributeTagInfoClass);
  EXPECT_EQ(state & (pstate::kPlaceholder | pstate::kPartiallyOnDisk | pstate::kInSync),
            pstate::kPlaceholder | pstate::kPartiallyOnDisk | pstate::kInSync);
  EXPECT_EQ(GetPlaceholderStateFromFileInfo(nullptr, kFileAttributeTagInfoClass), pstate::kInvalid);
  EXPECT_EQ(GetPlaceholderStateFromFileInfo(&tag, 0), pstate::kInvalid);
}

// A record scope reads each file's own record, and what the store holds
// now once this process has changed it (any thread, any handle).
TEST_F(CloudFiles, ARecordScopeReadsWhatTheStoreHoldsNow) {
  ASSERT_EQ(Create(kRoot, u"a.bin", 8192, Identity(10)), kOk);
  ASSERT_EQ(Create(kRoot, u"b.bin", 10, Identity(20)), kOk);
  RecordReuse reuse;
  std::string identity;
  EXPECT_EQ(Standard(In(u"a.bin"), &identity).pin_state, pin::kUnspecified);
  EXPECT_EQ(identity, Identity(10));
  EXPECT_EQ(Standard(In(u"b.bin"), &identity).file_identity_length, 20u);
  EXPECT_EQ(identity, Identity(20));
  EXPECT_EQ(Standard(In(u"a.bin")).file_identity_length, 10u);
  {
    File a = OpenAttr(In(u"a.bin"));
    ASSERT_EQ(SetPinState(a, pin::kPinned, 0), kOk);
  }
  EXPECT_EQ(Standard(In(u"a.bin")).pin_state, pin::kPinned);
  EXPECT_EQ(Standard(In(u"a.bin")).in_sync_state, kInSync);
  std::thread([&] {
    File a = OpenAttr(In(u"a.bin"));
    int64_t usn = 0;
    EXPECT_EQ(SetInSyncState(a, kNotInSync, 0, &usn), kOk);
  }).join();
  EXPECT_EQ(Standard(In(u"a.bin")).in_sync_state, kNotInSync);
}

// A dehydration's look in its turn reads the store anew, in a record scope
// too: a mark another process made after the scope's first read (the file
// not in sync) keeps the file's data.
TEST_F(CloudFiles, ADehydrationInARecordScopeSeesAnotherProcesssMark) {
  fs::path helper = testing::TestHelper("plat_helper_syncroot_peer");
  ASSERT_TRUE(fs::exists(helper)) << helper;
  const fs::path host = HostOf(In(u"d.bin"));
  std::ofstream(host, std::ios::binary) << std::string(8192, 'd');
  File f = OpenAttr(In(u"d.bin"));
  std::string id = Identity(10);
  int64_t usn;
  ASSERT_EQ(ConvertToPlaceholder(f, id.data(), 10, kConvertFlagMarkInSync, &usn), kOk);
  RecordReuse reuse;
  ASSERT_EQ(Standard(In(u"d.bin")).in_sync_state, kInSync);
  const std::string path = Utf16To8(In(u"d.bin"));
  const char* argv[] = {helper.c_str(), "notinsync", path.c_str(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, helper.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(DehydratePlaceholder(f, 0, -1, 0), kHrNotInSync);
  EXPECT_EQ(Standard(In(u"d.bin")).on_disk_data_size, 8192);
}

// Every change but the layer's own clears the in-sync state; the modified
// size counts only data written since the item was last in sync (a time
// change, a rename or the provider's own mark alone leave it 0).
TEST_F(CloudFiles, InSyncIsClearedByEveryChangeButTheLayers) {
  const auto markNotInSync = [](const std::u16string& p) {
    File f = OpenAttr(p);
    int64_t usn;
    ASSERT_EQ(SetInSyncState(f, kNotInSync, 0, &usn), kOk);
  };
  const auto otherWrite = [](const std::u16string& p) {
    std::ofstream out(HostOf(p), std::ios::binary | std::ios::in | std::ios::out);
    out << "zz";
  };
  struct Case {
    const char* what;
    std::function<std::u16string(const std::u16string&)> change;  // the item's path after it
    bool written;
  } cases[] = {
      {"plat write",
       [](const std::u16string& p) {
         File f = File::Open(p, faccess::kGenericWrite, fshare::kAll, fdisp::kOpenExisting);
         uint32_t n;
         EXPECT_TRUE(f.WriteAt(0, "x", 1, &n));
         return p;
       },
       true},
      {"plat truncation",
       [](const std::u16string& p) {
         File f = File::Open(p, faccess::kGenericWrite, fshare::kAll, fdisp::kOpenExisting);
         EXPECT_TRUE(f.Truncate(0));
         return p;
       },
       true},
      {"plat time change",
       [](const std::u16string& p) {
         FileTime t = 132000000000000000ull + 10000000;
         EXPECT_TRUE(SetFileTimes(p, nullptr, nullptr, &t));
         return p;
       },
       false},
      {"another program's write",
       [&](const std::u16string& p) {
         otherWrite(p);
         return p;
       },
       true},
      {"the provider's mark",
       [&](const std::u16string& p) {
         markNotInSync(p);
         return p;
       },
       false},
      {"the provider's mark, then another program's write",
       [&](const std::u16string& p) {
         markNotInSync(p);
         otherWrite(p);
         return p;
       },
       true},
      {"the provider's mark, a time change, then a plat rename",
       [&](const std::u16string& p) {
         markNotInSync(p);
         FileTime t = 132000000000000000ull + 20000000;
         EXPECT_TRUE(SetFileTimes(p, nullptr, nullptr, &t));
         EXPECT_TRUE(MoveFile(p, p + u"r"));
         return p + u"r";
       },
       false},
  };
  int i = 0;
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::u16string name = u"s" + std::u16string(1, static_cast<char16_t>(u'0' + i++));
    ASSERT_EQ(Create(kRoot, name.c_str(), 100, Identity(10)), kOk);
    // Give it its data, as a download would, and mark it in sync again.
    {
      ASSERT_EQ(::chmod(HostOf(In(name)).c_str(), 0644), 0);
      std::ofstream out(HostOf(In(name)), std::ios::binary | std::ios::in | std::ios::out);
      out << std::string(100, 'd');
    }
    {
      File f = OpenAttr(In(name));
      int64_t usn;
      ASSERT_EQ(SetInSyncState(f, kInSync, 0, &usn), kOk);
    }
    EXPECT_EQ(Standard(In(name)).in_sync_state, kInSync);
    const std::u16string p = c.change(In(name));
    PlaceholderStandardInfo after = Standard(p);
    EXPECT_EQ(after.in_sync_state, kNotInSync);
    if (c.written)
      EXPECT_GT(after.modified_data_size, 0);
    else
      EXPECT_EQ(after.modified_data_size, 0);
    EXPECT_EQ(Standard(p).modified_data_size, after.modified_data_size) << "a second look keeps it";
    File f = OpenAttr(p);
    int64_t usn;
    EXPECT_EQ(SetInSyncState(f, kInSync, 0, &usn), kOk);
    EXPECT_EQ(Standard(p).in_sync_state, kInSync);
    EXPECT_EQ(Standard(p).modified_data_size, 0);
    // In sync again, the written mark is gone: a time change alone leaves 0.
    FileTime t = 132000000000000000ull + 30000000;
    EXPECT_TRUE(SetFileTimes(p, nullptr, nullptr, &t));
    EXPECT_EQ(Standard(p).in_sync_state, kNotInSync);
    EXPECT_EQ(Standard(p).modified_data_size, 0);
  }
}

// The layer takes a dehydrated file's read bits; another program may still
// write it whole (its write bit stays). Its owner must then be able to read
// what it wrote; a write that leaves data missing keeps the file as it was,
// and a mode the owner chose is the owner's.
TEST_F(CloudFiles, AFileAnotherProgramWroteWholeIsReadableAgain) {
  struct Case {
    const char* what;
    bool dehydrated;
    std::function<void(const fs::path&)> change;
    bool readable;
    bool offline;
  } cases[] = {
      {"written whole", true, [](const fs::path& h) { std::ofstream(h, std::ios::binary | std::ios::trunc) << "mine"; },
       true, false},
      {"two bytes written in place", true,
       [](const fs::path& h) {
         int w = ::open(h.c_str(), O_WRONLY | O_CLOEXEC);
         ASSERT_GE(w, 0);
         ASSERT_EQ(::pwrite(w, "zz", 2, 0), 2);
         ::close(w);
       },
       false, true},
      {"its owner took the read bits", false,
       [](const fs::path& h) {
         ASSERT_EQ(::chmod(h.c_str(), 0200), 0);
         std::ofstream(h, std::ios::binary | std::ios::app) << "more";
       },
       false, false},
  };
  int i = 0;
  for (auto& c : cases) {
    std::u16string name = u"w" + std::u16string(1, static_cast<char16_t>(u'0' + i++));
    fs::path host = HostOf(In(name));
    if (c.dehydrated) {
      // Large enough that a few written bytes leave whole blocks missing.
      ASSERT_EQ(Create(kRoot, name.c_str(), 1 << 20, Identity(10)), kOk);
    } else {
      std::ofstream(host, std::ios::binary) << std::string(100, 'd');
      File f = OpenAttr(In(name));
      std::string id = Identity(10);
      int64_t usn;
      ASSERT_EQ(ConvertToPlaceholder(f, id.data(), 10, kConvertFlagMarkInSync, &usn), kOk);
    }
    struct stat st;
    ASSERT_EQ(::stat(host.c_str(), &st), 0);
    ASSERT_EQ(st.st_mode & S_IRUSR, c.dehydrated ? 0u : static_cast<unsigned>(S_IRUSR)) << c.what;
    c.change(host);
    EXPECT_EQ(Standard(In(name)).in_sync_state, kNotInSync) << c.what;
    ASSERT_EQ(::stat(host.c_str(), &st), 0);
    EXPECT_EQ((st.st_mode & S_IRUSR) != 0, c.readable) << c.what;
    EXPECT_EQ((GetFileAttributes(In(name)) & fattr::kOffline) != 0, c.offline) << c.what;
    if (c.readable) {
      std::ifstream in(host, std::ios::binary);
      std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(got, "mine") << c.what;
    }
  }
}

TEST_F(CloudFiles, ConvertAndUpdate) {
  File w = File::Open(In(u"doc.txt"), faccess::kGenericWrite, 0, fdisp::kCreateAlways);
  uint32_t n;
  ASSERT_TRUE(w.Write("hello", 5, &n));
  w.Close();
  MakeDirs(In(u"dir"));
  std::string id = Identity(3736);
  int64_t usn;
  {
    File f = OpenAttr(In(u"doc.txt"));
    EXPECT_EQ(ConvertToPlaceholder(f, id.data(), 4097, kConvertFlagMarkInSync, &usn), kHrInvalidArg);
    EXPECT_EQ(ConvertToPlaceholder(f, id.data(), 3736, kConvertFlagMarkInSync, &usn), kOk);
    File d;
    ASSERT_EQ(OpenFileWithOplock(In(u"dir"), kOpenFileFlagWriteAccess, &d), kOk);
    EXPECT_EQ(ConvertToPlaceholder(d, id.data(), 3736, kConvertFlagMarkInSync, &usn), kOk);
  }
  PlaceholderStandardInfo s = Standard(In(u"doc.txt"));
  EXPECT_EQ(s.on_disk_data_size, 5);
  EXPECT_EQ(s.in_sync_state, kInSync);
  EXPECT_EQ(Standard(In(u"dir")).file_identity_length, 3736u);

  // Passing the metadata through applies zero fields too.
  File f = OpenAttr(In(u"doc.txt"));
  FsMetadata md;
  md.basic_info.creation_time = 0;
  md.basic_info.last_write_time = 132000000000000000ull;
  md.basic_info.file_attributes = fattr::kHidden;
  md.file_size = 8192;
  std::string id2 = Identity(3232, 'k');
  ASSERT_EQ(UpdatePlaceholder(f, &md, id2.data(), 3232, nullptr, 0,
                              update_flag::kPassthroughFsMetadata | update_flag::kMarkInSync, &usn),
            kOk);
  FileAttributeData d;
  ASSERT_TRUE(GetFileAttributesEx(In(u"doc.txt"), &d));
  EXPECT_EQ(d.creation_time.value(), 0u);
  EXPECT_EQ(d.last_write_time.value(), 132000000000000000ull);
  EXPECT_EQ(d.size(), 8192u);
  EXPECT_TRUE(d.attributes & fattr::kHidden);
  std::string got;
  s = Standard(In(u"doc.txt"), &got);
  EXPECT_EQ(got, id2);
  EXPECT_EQ(s.on_disk_data_size, 4096);  // the grown part is not on disk
  // Without passthrough a zero field is left alone.
  md.basic_info.last_write_time = 0;
  md.file_size = 0;
  md.basic_info.file_attributes = 0;
  ASSERT_EQ(UpdatePlaceholder(f, &md, nullptr, 0, nullptr, 0, update_flag::kDehydrate, &usn), kOk);
  ASSERT_TRUE(GetFileAttributesEx(In(u"doc.txt"), &d));
  EXPECT_EQ(d.size(), 8192u);
  EXPECT_EQ(d.last_write_time.value(), 132000000000000000ull);
  EXPECT_TRUE(d.attributes & fattr::kHidden);
  EXPECT_TRUE(d.attributes & fattr::kOffline);
  EXPECT_EQ(Standard(In(u"doc.txt")).on_disk_data_size, 0);
  // A file that is not a placeholder cannot be updated.
  File plain = File::Open(In(u"plain"), faccess::kGenericWrite, 0, fdisp::kCreateAlways);
  EXPECT_EQ(UpdatePlaceholder(plain, nullptr, id.data(), 10, nullptr, 0, 0, &usn), kHrNotACloudFile);
}

TEST_F(CloudFiles, PinsRecurseInheritAndFollowAttributes) {
  ASSERT_EQ(Create(kRoot, u"top", 0, Identity(5), fattr::kDirectory, 3), kOk);
  ASSERT_EQ(Create(In(u"top"), u"mid", 0, Identity(5), fattr::kDirectory, 3), kOk);
  ASSERT_EQ(Create(In(u"top\\mid"), u"leaf.txt", 10, Identity(5)), kOk);
  ASSERT_EQ(Create(In(u"top"), u"side.txt", 10, Identity(5)), kOk);
  {
    File top = OpenAttr(In(u"top"));
    ASSERT_EQ(SetPinState(top, pin::kPinned, kSetPinFlagRecurse), kOk);
  }
  for (auto p : {u"top", u"top\\mid", u"top\\mid\\leaf.txt", u"top\\side.txt"}) {
    EXPECT_EQ(Standard(In(p)).pin_state, pin::kPinned);
    EXPECT_TRUE(GetFileAttributes(In(p)) & fattr::kPinned);
  }
  // New children inherit; INHERIT resolves from the parent.
  ASSERT_EQ(Create(In(u"top\\mid"), u"new.txt", 10, Identity(5)), kOk);
  EXPECT_EQ(Standard(In(u"top\\mid\\new.txt")).pin_state, pin::kPinned);
  EXPECT_TRUE(GetFileAttributes(In(u"top\\mid\\new.txt")) & fattr::kPinned);
  {
    File mid = OpenAttr(In(u"top\\mid"));
    ASSERT_EQ(SetPinState(mid, pin::kUnpinned, 0), kOk);
  }
  EXPECT_EQ(Standard(In(u"top\\mid\\new.txt")).pin_state, pin::kUnpinned);
  EXPECT_EQ(Standard(In(u"top\\mid\\leaf.txt")).pin_state, pin::kPinned);  // its own pin, from the recursion
  // The attributes follow the pins each item resolves to.
  EXPECT_EQ(GetFileAttributes(In(u"top\\mid\\new.txt")) & (fattr::kPinned | fattr::kUnpinned), fattr::kUnpinned);
  EXPECT_EQ(GetFileAttributes(In(u"top\\mid\\leaf.txt")) & (fattr::kPinned | fattr::kUnpinned), fattr::kPinned);
  // A folder that inherits passes its folder's pin down to what it holds.
  ASSERT_EQ(Create(In(u"top\\mid"), u"sub", 0, Identity(5), fattr::kDirectory), kOk);
  ASSERT_EQ(Create(In(u"top\\mid\\sub"), u"deep.txt", 10, Identity(5)), kOk);
  {
    File mid = OpenAttr(In(u"top\\mid"));
    ASSERT_EQ(SetPinState(mid, pin::kPinned, 0), kOk);
  }
  EXPECT_EQ(Standard(In(u"top\\mid\\sub\\deep.txt")).pin_state, pin::kPinned);
  EXPECT_EQ(GetFileAttributes(In(u"top\\mid\\sub")) & (fattr::kPinned | fattr::kUnpinned), fattr::kPinned);
  EXPECT_EQ(GetFileAttributes(In(u"top\\mid\\sub\\deep.txt")) & (fattr::kPinned | fattr::kUnpinned), fattr::kPinned);
  // The attributes set the pin, both ways.
  uint32_t a = GetFileAttributes(In(u"top\\side.txt"));
  ASSERT_TRUE(SetFileAttributes(In(u"top\\side.txt"), (a & ~fattr::kPinned) | fattr::kUnpinned));
  EXPECT_EQ(Standard(In(u"top\\side.txt")).pin_state, pin::kUnpinned);
  ASSERT_TRUE(SetFileAttributes(In(u"top\\side.txt"), a & ~(fattr::kPinned | fattr::kUnpinned)));
  EXPECT_EQ(Standard(In(u"top\\side.txt")).pin_state, pin::kUnspecified);
  File f = OpenAttr(In(u"top"));
  EXPECT_EQ(SetPinState(f, 5, 0), kHrInvalidArg);
}

// An inherited pin follows its folder's when another process changes that
// (the layer keeps the folders' pins it read only while the store file is
// unchanged), as it does when this one changes it.
TEST_F(CloudFiles, AnInheritedPinFollowsAFolderPinAnotherProcessSets) {
  fs::path helper = testing::TestHelper("plat_helper_syncroot_peer");
  ASSERT_TRUE(fs::exists(helper)) << helper;
  ASSERT_EQ(Create(kRoot, u"top", 0, Identity(5), fattr::kDirectory, 3), kOk);
  ASSERT_EQ(Create(In(u"top"), u"a.txt", 10, Identity(5)), kOk);
  auto peerPin = [&](uint32_t state) {
    std::string path = Utf16To8(In(u"top")), pin = std::to_string(state);
    const char* argv[] = {helper.c_str(), "pin", path.c_str(), pin.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, helper.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  for (uint32_t pin : {pin::kPinned, pin::kUnpinned, pin::kExcluded, pin::kUnspecified, pin::kPinned}) {
    SCOPED_TRACE(pin);
    ASSERT_EQ(peerPin(pin), 0);
    // Asked twice: the second answer may come from what the first read.
    EXPECT_EQ(Standard(In(u"top\\a.txt")).pin_state, pin);
    EXPECT_EQ(Standard(In(u"top\\a.txt")).pin_state, pin);
  }
  {
    File top = OpenAttr(In(u"top"));
    ASSERT_EQ(SetPinState(top, pin::kUnpinned, 0), kOk);
  }
  EXPECT_EQ(Standard(In(u"top\\a.txt")).pin_state, pin::kUnpinned);
}

// Folder pins changed by a thread while others resolve the inherited pins
// of the files below (the layer keeps the folder pins it reads): a read
// that starts after a change has returned sees that change or a later one.
TEST_F(CloudFiles, InheritedPinsFollowFolderPinsChangedMeanwhile) {
  const char* seed_text = std::getenv("QUENBOX_STRESS_SEED");
  const unsigned seed = seed_text ? static_cast<unsigned>(std::atoll(seed_text)) : std::random_device{}();
  SCOPED_TRACE("QUENBOX_STRESS_SEED=" + std::to_string(seed));
  constexpr int kFolders = 3;
  const char16_t* names[kFolders] = {u"f0", u"f1", u"f2"};
  const auto file = [&](int k) { return In(std::u16string(names[k]) + u"\\a.txt"); };
  for (auto& n : names) {
    ASSERT_EQ(Create(kRoot, n, 0, Identity(5), fattr::kDirectory, 3), kOk);
    ASSERT_EQ(Create(In(n), u"a.txt", 10, Identity(5)), kOk);
  }
  const uint32_t states[] = {pin::kPinned, pin::kUnpinned, pin::kExcluded, pin::kUnspecified};
  // Per folder: the pins set so far, in order, and how many have returned.
  std::mutex mu;
  std::vector<uint32_t> set[kFolders];
  std::atomic<size_t> done[kFolders] = {};
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0}, bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      std::mt19937 rng(seed + r);
      while (!stop) {
        const int k = static_cast<int>(rng() % kFolders);
        const size_t before = done[k].load();
        const uint32_t seen = Standard(file(k)).pin_state;
        std::lock_guard<std::mutex> lock(mu);
        // The pin set last before the read began, or one set since.
        bool ok = before == 0 ? seen == pin::kUnspecified : false;
        for (size_t i = before == 0 ? 0 : before - 1; i < set[k].size() && !ok; ++i) ok = set[k][i] == seen;
        if (!ok && bad.fetch_add(1) == 0)
          ADD_FAILURE() << "folder " << k << " read pin " << seen << " after " << before << " changes";
        reads.fetch_add(1);
      }
    });
  }
  std::mt19937 rng(seed + 100);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1500);
  int changes = 0;
  while (std::chrono::steady_clock::now() < until && changes < 600) {
    const int k = static_cast<int>(rng() % kFolders);
    const uint32_t pin = states[rng() % 4];
    {
      std::lock_guard<std::mutex> lock(mu);
      set[k].push_back(pin);
    }
    if ((pin == pin::kPinned || pin == pin::kUnpinned) && rng() % 2) {
      // Through the attributes, as the shell changes them.
      const uint32_t a = GetFileAttributes(In(names[k])) & ~(fattr::kPinned | fattr::kUnpinned);
      ASSERT_TRUE(SetFileAttributes(In(names[k]), a | (pin == pin::kPinned ? fattr::kPinned : fattr::kUnpinned)));
    } else {
      File f = OpenAttr(In(names[k]));
      ASSERT_EQ(SetPinState(f, pin, 0), kOk);
    }
    done[k].fetch_add(1);
    ++changes;
  }
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(reads.load(), 0);
  for (int k = 0; k < kFolders; ++k)
    if (!set[k].empty()) {
      EXPECT_EQ(Standard(file(k)).pin_state, set[k].back());
    }
}

// A pin attribute written on an item that shows that pin through its
// folder's (the shell's "keep on this device" over a kept tree, the
// provider pinning what it creates in a pinned folder) is the item's own
// from then on: a later change of the folder's pin leaves it and what
// inherits from it, while an item nobody wrote still follows its folder.
TEST_F(CloudFiles, APinWrittenOverTheInheritedOneIsTheItemsOwn) {
  ASSERT_EQ(Create(kRoot, u"top", 0, Identity(5), fattr::kDirectory, 3), kOk);
  for (auto name : {u"kept", u"loose"}) ASSERT_EQ(Create(In(u"top"), name, 0, Identity(5), fattr::kDirectory, 3), kOk);
  ASSERT_EQ(Create(In(u"top\\kept"), u"a.txt", 10, Identity(5)), kOk);
  ASSERT_EQ(Create(In(u"top\\loose"), u"b.txt", 10, Identity(5)), kOk);
  const auto pins = [](const char16_t* p) { return GetFileAttributes(In(p)) & (fattr::kPinned | fattr::kUnpinned); };
  const auto write = [](const char16_t* p, uint32_t pin) {
    const uint32_t a = GetFileAttributes(In(p));
    return SetFileAttributes(In(p), (a & ~(fattr::kPinned | fattr::kUnpinned)) | pin);
  };
  // The folder's pin, written again on "kept", then the other pin on the folder.
  for (const auto& c : {std::pair{fattr::kPinned, fattr::kUnpinned}, std::pair{fattr::kUnpinned, fattr::kPinned}}) {
    SCOPED_TRACE(c.first);
    for (auto p : {u"top\\kept", u"top\\loose"}) {
      File f = OpenAttr(In(p));
      ASSERT_EQ(SetPinState(f, pin::kInherit, 0), kOk);
    }
    ASSERT_TRUE(write(u"top", c.first));
    for (auto p : {u"top\\kept", u"top\\kept\\a.txt", u"top\\loose", u"top\\loose\\b.txt"}) ASSERT_EQ(pins(p), c.first);
    ASSERT_TRUE(write(u"top\\kept", c.first));
    ASSERT_TRUE(write(u"top", c.second));
    EXPECT_EQ(pins(u"top\\kept"), c.first);
    EXPECT_EQ(pins(u"top\\kept\\a.txt"), c.first);
    EXPECT_EQ(pins(u"top\\loose"), c.second);
    EXPECT_EQ(pins(u"top\\loose\\b.txt"), c.second);
  }
  // Attributes written without a pin leave an inheriting item inheriting.
  ASSERT_TRUE(write(u"top", 0));
  ASSERT_TRUE(SetFileAttributes(In(u"top\\loose\\b.txt"), GetFileAttributes(In(u"top\\loose\\b.txt")) | fattr::kHidden));
  ASSERT_TRUE(write(u"top", fattr::kUnpinned));
  EXPECT_EQ(pins(u"top\\loose\\b.txt"), fattr::kUnpinned);
}

// A folder's pin over a big tree reaches every item below it, each with its
// other attributes and its creation time as they were: files that inherit,
// files with a pin of their own, read-only files whose data is missing
// (neither read nor write bits: a normal user's run goes the long way for
// them), a folder and what it holds.
TEST_F(CloudFiles, AFoldersPinReachesEveryItemOfABigTree) {
  ASSERT_EQ(Create(kRoot, u"big", 0, Identity(5), fattr::kDirectory, 3), kOk);
  ASSERT_EQ(Create(In(u"big"), u"sub", 0, Identity(5), fattr::kDirectory, 3), kOk);
  struct Item {
    std::u16string path;
    uint32_t own;  // a pin of its own (0: inherits)
    uint32_t other;  // the attributes besides the pins
  };
  std::vector<Item> items{{In(u"big\\sub"), 0, GetFileAttributes(In(u"big\\sub")) & ~(fattr::kPinned | fattr::kUnpinned)}};
  for (int i = 0; i < 900; ++i) {
    const std::u16string folder = i % 3 == 0 ? u"big\\sub" : u"big";
    const std::u16string name = u"f" + Utf8To16(std::to_string(i)) + u".txt";
    const uint32_t attrs = i % 7 == 0 ? fattr::kReadOnly | fattr::kHidden : fattr::kArchive;
    ASSERT_EQ(Create(In(folder), name.c_str(), 10, Identity(5), attrs), kOk);
    const std::u16string path = In(folder + u"\\" + name);
    uint32_t own = 0;
    if (i % 11 == 0) {
      File f = OpenAttr(path);
      ASSERT_EQ(SetPinState(f, pin::kUnpinned, 0), kOk);
      own = fattr::kUnpinned;
    }
    items.push_back({path, own, GetFileAttributes(path) & ~(fattr::kPinned | fattr::kUnpinned)});
  }
  for (const uint32_t pin : {fattr::kPinned, fattr::kUnpinned, 0u, fattr::kPinned}) {
    SCOPED_TRACE(pin);
    const uint32_t a = GetFileAttributes(In(u"big"));
    ASSERT_TRUE(SetFileAttributes(In(u"big"), (a & ~(fattr::kPinned | fattr::kUnpinned)) | pin));
    int wrong = 0;
    for (const Item& it : items) {
      FileAttributeData d;
      ASSERT_TRUE(GetFileAttributesEx(it.path, &d)) << Utf16To8(it.path);
      const uint32_t want = it.other | (it.own ? it.own : pin);
      if (d.attributes != want || (!(it.other & fattr::kDirectory) && d.creation_time.value() != 132000000000000000ull - 1000))
        ++wrong;
      if (wrong == 1 && d.attributes != want) ADD_FAILURE() << Utf16To8(it.path) << " " << std::hex << d.attributes;
    }
    EXPECT_EQ(wrong, 0);
  }
}

// A folder's pin written down to its files while those files are hydrated
// (a pin changed again while the queue still brings the files of the last
// one): each file's record is read and rewritten by both, and neither may
// undo the other's change. Every file ends with the folder's last pin and
// without OFFLINE, its data on disk. Seeded, bounded in time.
TEST_F(CloudFiles, AFoldersPinBesideHydrationsOfItsFilesKeepsBothChanges) {
  const char* seed_text = std::getenv("QUENBOX_STRESS_SEED");
  const unsigned seed = seed_text ? static_cast<unsigned>(std::atoll(seed_text)) : std::random_device{}();
  SCOPED_TRACE("QUENBOX_STRESS_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  SetMachineSetting("cloudfiles.fetch_timeout_ms", "30000");
  constexpr int kFiles = 800;  // enough for the layer's helper threads
  const std::string data = Content(4096);
  // The answers come from a few threads of their own, each after a pause
  // (a download), so that fetches begun before a pin pass land during it.
  struct Answer {
    Seen s;
    std::chrono::steady_clock::time_point due;
  };
  std::mutex amu;
  std::condition_variable acv;
  std::deque<Answer> answers;
  bool closing = false;
  std::vector<std::thread> answerers;
  for (int k = 0; k < 6; ++k)
    answerers.emplace_back([&] {
      std::unique_lock<std::mutex> lock(amu);
      for (;;) {
        acv.wait(lock, [&] { return closing || !answers.empty(); });
        if (answers.empty()) return;
        const Answer a = answers.front();
        answers.pop_front();
        lock.unlock();
        std::this_thread::sleep_until(a.due);
        TestProvider::Send(a.s.connection, a.s.transfer, 0, data, 0);
        lock.lock();
      }
    });
  struct Closer {
    std::function<void()> fn;
    ~Closer() { fn(); }
  } closer{[&] {
    {
      std::lock_guard<std::mutex> lock(amu);
      closing = true;
    }
    acv.notify_all();
    for (auto& t : answerers) t.join();
  }};
  std::mt19937 pauses(seed + 1);  // the provider's thread's own
  TestProvider p;
  ASSERT_EQ(p.Connect(kRoot, 6), kOk);
  p.SetOnFetch([&](const Seen& s) {
    const int pause = static_cast<int>(pauses() % 2000);
    {
      std::lock_guard<std::mutex> lock(amu);
      answers.push_back({s, std::chrono::steady_clock::now() + std::chrono::microseconds(pause)});
    }
    acv.notify_one();
  });
  const std::string id = Identity(64);
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
  int rounds = 0;
  long wrong = 0;
  while (rounds < 2 || (rounds < 12 && std::chrono::steady_clock::now() < until)) {
    const std::u16string dir = u"p" + Utf8To16(std::to_string(rounds++));
    ASSERT_EQ(Create(kRoot, dir.c_str(), 0, id, fattr::kDirectory, 3), kOk);
    std::vector<std::u16string> names;
    for (int i = 0; i < kFiles; ++i) names.push_back(u"f" + Utf8To16(std::to_string(i)));
    std::vector<PlaceholderCreateInfo> batch(kFiles);
    for (int i = 0; i < kFiles; ++i) {
      batch[i].relative_file_name = names[i].c_str();
      batch[i].fs_metadata.basic_info.file_attributes = fattr::kArchive;
      batch[i].fs_metadata.basic_info.last_write_time = 132000000000000000ull;
      batch[i].fs_metadata.file_size = 4096;
      batch[i].file_identity = id.data();
      batch[i].file_identity_length = static_cast<uint32_t>(id.size());
      batch[i].flags = kCreateFlagMarkInSync;
    }
    ASSERT_EQ(CreatePlaceholders(In(dir), batch.data(), kFiles, 0, nullptr), kOk);
    std::vector<int> order(kFiles);
    for (int i = 0; i < kFiles; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    std::atomic<int> next{0};
    std::atomic<bool> hydrating{true};
    std::atomic<long> failed{0};
    std::vector<std::thread> hydrators;
    for (int k = 0; k < 6; ++k)
      hydrators.emplace_back([&] {
        for (int i; (i = next++) < kFiles;) {
          File f = OpenAttr(In(dir + u"\\" + names[order[i]]));
          if (!f || HydratePlaceholder(f, 0, INT64_MAX, 0) != kOk) ++failed;
        }
      });
    // The folder's pin changes again and again while the files come; the
    // pin of the last pass is the one every file must end with.
    constexpr uint32_t kPins[] = {fattr::kPinned, fattr::kUnpinned, 0u};
    uint32_t last = 0;
    std::thread pinner([&, r = std::mt19937(rng())]() mutable {
      do {
        last = kPins[r() % 3];
        const uint32_t a = GetFileAttributes(In(dir));
        SetFileAttributes(In(dir), (a & ~(fattr::kPinned | fattr::kUnpinned)) | last);
        // A pass holds the files' lookups: the hydrations go on between.
        std::this_thread::sleep_for(std::chrono::microseconds(r() % 3000));
      } while (hydrating);
    });
    for (auto& t : hydrators) t.join();
    hydrating = false;
    pinner.join();
    ASSERT_EQ(failed, 0);
    for (int i = 0; i < kFiles; ++i) {
      const std::u16string path = In(dir + u"\\" + names[i]);
      const uint32_t a = GetFileAttributes(path);
      const bool ok = (a & (fattr::kPinned | fattr::kUnpinned | fattr::kOffline)) == last &&
                      Standard(path).on_disk_data_size == 4096;
      if (!ok && wrong++ == 0)
        ADD_FAILURE() << Utf16To8(path) << " attributes " << std::hex << a << ", the folder's pin " << last;
    }
  }
  EXPECT_EQ(wrong, 0) << "of " << rounds * kFiles << " files";
}

// A read-only placeholder whose data is missing has neither read nor write
// bits; the layer still reads and rewrites its record (a normal user's
// program meets this: the second run of the suite as a normal user).
TEST_F(CloudFiles, AReadOnlyDehydratedFileKeepsItsRecordThroughPinsAndUpdates) {
  ASSERT_EQ(Create(kRoot, u"ro.txt", 10, Identity(5), fattr::kReadOnly | fattr::kHidden), kOk);
  struct stat st;
  ASSERT_EQ(::stat(HostOf(In(u"ro.txt")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0u);
  {
    File f = OpenAttr(In(u"ro.txt"));
    ASSERT_TRUE(f);
    ASSERT_EQ(SetPinState(f, pin::kPinned, 0), kOk);
  }
  FileAttributeData d;
  ASSERT_TRUE(GetFileAttributesEx(In(u"ro.txt"), &d));
  EXPECT_EQ(d.attributes & (fattr::kPinned | fattr::kReadOnly | fattr::kHidden | fattr::kOffline),
            fattr::kPinned | fattr::kReadOnly | fattr::kHidden | fattr::kOffline);
  EXPECT_EQ(d.creation_time.value(), 132000000000000000ull - 1000);
  // A new creation time by an update; the file stays without read and write bits.
  {
    File f = OpenAttr(In(u"ro.txt"));
    ASSERT_TRUE(f);
    FsMetadata md;
    md.basic_info.creation_time = 131000000000000000ull;
    md.file_size = 10;
    int64_t usn = 0;
    ASSERT_EQ(UpdatePlaceholder(f, &md, nullptr, 0, nullptr, 0, 0, &usn), kOk);
  }
  ASSERT_TRUE(GetFileAttributesEx(In(u"ro.txt"), &d));
  EXPECT_EQ(d.creation_time.value(), 131000000000000000ull);
  EXPECT_EQ(d.attributes & (fattr::kPinned | fattr::kReadOnly | fattr::kHidden | fattr::kOffline),
            fattr::kPinned | fattr::kReadOnly | fattr::kHidden | fattr::kOffline);
  ASSERT_EQ(::stat(HostOf(In(u"ro.txt")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0u);
}

TEST_F(CloudFiles, ARenameByAnotherProgramKeepsTheRecord) {
  ASSERT_EQ(Create(kRoot, u"d", 0, Identity(5), fattr::kDirectory, 3), kOk);
  ASSERT_EQ(Create(In(u"d"), u"a.txt", 100, Identity(3736, 'q')), kOk);
  // Names that sort right before and after the folder's "d/" go nowhere.
  ASSERT_EQ(Create(kRoot, u"d0", 0, Identity(6), fattr::kDirectory, 3), kOk);
  ASSERT_EQ(Create(In(u"d0"), u"b.txt", 100, Identity(7, 'b')), kOk);
  ASSERT_EQ(Create(kRoot, u"d-x.txt", 100, Identity(8, 'x')), kOk);
  ASSERT_EQ(std::system(("mv '" + HostOf(In(u"d")).string() + "' '" + HostOf(In(u"e")).string() + "'").c_str()), 0);
  std::string id;
  PlaceholderStandardInfo s = Standard(In(u"e\\a.txt"), &id);
  EXPECT_EQ(id, Identity(3736, 'q'));
  EXPECT_EQ(s.in_sync_state, kInSync);
  EXPECT_EQ(Standard(In(u"e")).file_identity_length, 5u);
  // A pin of the renamed folder reaches what it holds.
  {
    File e = OpenAttr(In(u"e"));
    ASSERT_EQ(SetPinState(e, pin::kPinned, kSetPinFlagRecurse), kOk);
  }
  EXPECT_EQ(Standard(In(u"e\\a.txt")).pin_state, pin::kPinned);
  EXPECT_TRUE(GetFileAttributes(In(u"e\\a.txt")) & fattr::kPinned);
  for (const char16_t* other : {u"d0\\b.txt", u"d-x.txt"}) {
    std::string otherId;
    EXPECT_NE(Standard(In(other), &otherId).pin_state, pin::kPinned) << plat::Utf16To8(other);
    EXPECT_FALSE(otherId.empty()) << plat::Utf16To8(other);
  }
  {
    File d0 = OpenAttr(In(u"d0"));
    ASSERT_EQ(SetPinState(d0, pin::kPinned, kSetPinFlagRecurse), kOk);
  }
  EXPECT_EQ(Standard(In(u"d0\\b.txt")).pin_state, pin::kPinned);
  EXPECT_NE(Standard(In(u"d-x.txt")).pin_state, pin::kPinned);
}

// A placeholder another program moves keeps its record while another item
// takes its old name before anyone looks where it went: a new file made and
// converted there, a placeholder made there, or the name swapped with
// another placeholder's. Each reads its own identity at its new place.
TEST_F(CloudFiles, AMovedPlaceholdersRecordOutlivesANewItemAtItsOldName) {
  auto identity_of = [](std::u16string_view p) -> std::optional<std::string> {
    File f = OpenAttr(p);
    std::vector<uint8_t> buf(64 + 4096);
    uint32_t got = 0;
    if (!f || GetPlaceholderInfo(f, kPlaceholderInfoStandard, buf.data(), static_cast<uint32_t>(buf.size()), &got) !=
                  kOk)
      return std::nullopt;
    PlaceholderStandardInfo s;
    std::memcpy(&s, buf.data(), sizeof s);
    return std::string(reinterpret_cast<char*>(buf.data()) + 60, s.file_identity_length);
  };
  auto mv = [](std::u16string_view from, std::u16string_view to) {
    ASSERT_EQ(::rename(HostOf(from).c_str(), HostOf(to).c_str()), 0) << Utf16To8(from);
  };
  struct Case {
    const char* name;
    bool folder;  // the placeholder's folder is moved, else the file alone
    std::function<void(const std::u16string& oldFile)> takeOldName;
  } cases[] = {
      {"a new file at the old name, converted", true,
       [](const std::u16string& oldFile) {
         MakeDirs(In(u"c0\\d3"));
         std::ofstream(HostOf(oldFile), std::ios::binary) << "the user's new file";
         File f = OpenAttr(oldFile);
         std::string id = Identity(12, 'n');
         int64_t usn;
         ASSERT_EQ(ConvertToPlaceholder(f, id.data(), 12, kConvertFlagMarkInSync, &usn), kOk);
       }},
      {"a placeholder made at the old name", true,
       [](const std::u16string&) {
         MakeDirs(In(u"c1\\d3"));
         ASSERT_EQ(Create(In(u"c1\\d3"), u"f.log", 50, Identity(12, 'n')), kOk);
       }},
      {"the name swapped with another placeholder's", false,
       [&](const std::u16string& oldFile) {
         ASSERT_EQ(Create(In(u"c2\\d3"), u"g.log", 50, Identity(12, 'n')), kOk);
         mv(In(u"c2\\d3\\g.log"), oldFile);
         // The file now at the old name is looked at first.
         EXPECT_EQ(identity_of(oldFile), Identity(12, 'n'));
       }},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::u16string top = In(u"c" + std::u16string(1, static_cast<char16_t>(u'0' + i++)));
    MakeDirs(top + u"\\d3");
    ASSERT_EQ(Create(top + u"\\d3", u"f.log", 18260, Identity(20, 'q'), fattr::kNormal, 0), kOk);
    ASSERT_EQ(identity_of(top + u"\\d3\\f.log"), Identity(20, 'q'));
    std::u16string moved;
    if (c.folder) {
      mv(top + u"\\d3", top + u"\\d1");
      moved = top + u"\\d1\\f.log";
    } else {
      mv(top + u"\\d3\\f.log", top + u"\\d3\\h.log");
      moved = top + u"\\d3\\h.log";
    }
    c.takeOldName(top + u"\\d3\\f.log");
    EXPECT_EQ(identity_of(moved), Identity(20, 'q'));
    EXPECT_EQ(identity_of(top + u"\\d3\\f.log"), Identity(12, 'n'));
    // Still the provider's dehydrated file, not one that holds its data.
    if (!identity_of(moved)) continue;
    EXPECT_EQ(Standard(moved).on_disk_data_size, 0);
    EXPECT_EQ(Standard(moved).in_sync_state, kNotInSync);
  }
}

// Each placeholder put in a trash outside the root, with a new file made
// at its name and made a placeholder, leaves the old file's record set
// aside; those records stay few, and the last one still serves a
// placeholder moved away meanwhile.
TEST_F(CloudFiles, SetAsideRecordsStayFew) {
  const fs::path host = HostOf(In(u"s.txt"));
  const fs::path trash = MachineRoot() / "trash";
  fs::create_directories(trash);
  for (int i = 0; i < 1100; ++i) {
    if (i) ASSERT_EQ(::rename(host.c_str(), (trash / std::to_string(i)).c_str()), 0);
    std::ofstream(host, std::ios::binary) << "save " << i;
    File f = OpenAttr(In(u"s.txt"));
    std::string id = Identity(3736, static_cast<char>('a' + i % 20));
    int64_t usn;
    ASSERT_EQ(ConvertToPlaceholder(f, id.data(), 3736, kConvertFlagMarkInSync, &usn), kOk) << i;
  }
  ASSERT_EQ(::rename(host.c_str(), HostOf(In(u"away.txt")).c_str()), 0);
  std::ofstream(host, std::ios::binary) << "new";
  {
    File f = OpenAttr(In(u"s.txt"));
    std::string id = Identity(10, 'n');
    int64_t usn;
    ASSERT_EQ(ConvertToPlaceholder(f, id.data(), 10, kConvertFlagMarkInSync, &usn), kOk);
  }
  std::string id;
  Standard(In(u"away.txt"), &id);
  EXPECT_EQ(id, Identity(3736, static_cast<char>('a' + 1099 % 20)));
  int aside = -1;
  for (const auto& e : fs::directory_iterator(MachineRoot() / "cloudfiles" / "stores")) {
    if (e.path().extension() != ".db") continue;
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(e.path().c_str(), &db), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT count(*) FROM items WHERE substr(rel,1,1)=char(1)", -1, &st, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    aside = std::max(aside, sqlite3_column_int(st, 0));
    sqlite3_finalize(st);
    sqlite3_close(db);
  }
  EXPECT_GT(aside, 0);
  EXPECT_LE(aside, 1024);
}

// A placeholder deleted behind the layer's back leaves its inode to the next
// file the file system makes, at its name or another: that file is no
// placeholder. A deletion through plat drops the record at once.
TEST_F(CloudFiles, ANewFileOnADeletedPlaceholdersInodeIsNoPlaceholder) {
  auto is_placeholder = [](std::u16string_view p) {
    File f = OpenAttr(p);
    uint8_t b[32 + 64];
    uint32_t got;
    return f && GetPlaceholderInfo(f, kPlaceholderInfoBasic, b, sizeof b, &got) == kOk;
  };
  auto plain = [](std::u16string_view p) {
    int fd = ::open(HostOf(p).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    EXPECT_GE(fd, 0);
    struct stat st {};
    ::fstat(fd, &st);
    EXPECT_EQ(::write(fd, "mine", 4), 4);
    ::close(fd);
    return st.st_ino;
  };
  for (const char16_t* next : {u"p.bin", u"other.txt"}) {
    ASSERT_EQ(Create(kRoot, u"p.bin", 100, Identity(10)), kOk);
    ASSERT_TRUE(is_placeholder(In(u"p.bin")));
    struct stat st;
    ASSERT_EQ(::stat(HostOf(In(u"p.bin")).c_str(), &st), 0);
    ASSERT_EQ(::unlink(HostOf(In(u"p.bin")).c_str()), 0);
    ino_t reused = plain(In(next));
    EXPECT_FALSE(is_placeholder(In(next))) << (reused == st.st_ino ? "same inode" : "another inode");
    ASSERT_EQ(::unlink(HostOf(In(next)).c_str()), 0);
  }
  // Through plat.
  ASSERT_EQ(Create(kRoot, u"q.bin", 100, Identity(10)), kOk);
  ASSERT_TRUE(DeleteFile(In(u"q.bin")));
  plain(In(u"q.bin"));
  EXPECT_FALSE(is_placeholder(In(u"q.bin")));
  File f = OpenAttr(In(u"q.bin"));
  EXPECT_EQ(DehydratePlaceholder(f, 0, -1, 0), kHrNotACloudFile);
  uint32_t got;
  char b[4];
  File r = File::Open(In(u"q.bin"), faccess::kGenericRead, fshare::kAll, fdisp::kOpenExisting);
  ASSERT_TRUE(r.ReadAt(0, b, 4, &got));
  EXPECT_EQ(std::string(b, got), "mine");
}

// ---- Hydration -----------------------------------------------------------------

TEST_F(CloudFiles, ReadsFetchInOrderAndOutOfOrderWithTheRecord) {
  const size_t size = 3 * 4096 + 100;
  const std::string data = Content(size);
  for (bool reversed : {false, true}) {
    std::u16string name = reversed ? u"rev.bin" : u"fwd.bin";
    ASSERT_EQ(Create(kRoot, name.c_str(), size, Identity(3736)), kOk);
    FileTime before_t = 0;
    ASSERT_TRUE(GetFileTimes(In(name), nullptr, nullptr, &before_t));
    std::atomic<bool> gone{false};
    TestProvider p;
    ASSERT_EQ(p.Connect(kRoot), kOk);
    p.SetOnFetch([&](const Seen& s) {
      std::vector<int64_t> offs;  // what was asked for, as the downloader sends it
      for (int64_t o = s.offset; o < s.offset + s.length; o += 4096) offs.push_back(o);
      if (reversed) std::reverse(offs.begin(), offs.end());
      for (size_t i = 0; i < offs.size(); ++i) {
        int64_t o = offs[i];
        int64_t len = std::min<int64_t>(4096, static_cast<int64_t>(size) - o);
        HResult hr = TestProvider::Send(s.connection, s.transfer, 0, data.substr(o, len), o);
        // A fetch that overlaps an earlier one may be done before its last
        // chunk: that chunk is refused as for a finished transfer.
        if (hr == kHrInvalidArg && gone) return;  // a late fetch after the disconnect
        if (i == 0) EXPECT_EQ(hr, kOk);
        else EXPECT_TRUE(hr == kOk || hr == kHrCancelled) << std::hex << hr;
      }
    });
    std::string buf(size, '\0');
    uint32_t got = 0;
    ASSERT_TRUE(notepad.Read(In(name), 5000, buf.data(), 100, &got)) << LastError();
    EXPECT_EQ(std::string(buf.data(), got), data.substr(5000, 100));
    Seen s;
    ASSERT_TRUE(p.WaitFor(callback_type::kFetchData, 1, &s));
    EXPECT_EQ(s.volume, u"C:");
    EXPECT_EQ(s.path, u"\\Users\\me\\Drive\\" + name);
    EXPECT_EQ(s.identity, Identity(3736));
    EXPECT_EQ(s.file_size, static_cast<int64_t>(size));
    EXPECT_EQ(s.offset, 4096);  // the block of the read, then the rest of the file
    EXPECT_EQ(s.length, static_cast<int64_t>(size) - 4096);
    EXPECT_EQ(s.priority, 7);
    EXPECT_EQ(s.pid, 4242u);
    EXPECT_EQ(s.image, u"C:\\Windows\\notepad.exe");
    // Size and last-write time as before; the whole file reads back.
    ASSERT_TRUE(notepad.Read(In(name), 0, buf.data(), static_cast<uint32_t>(size), &got));
    EXPECT_EQ(buf.substr(0, got), data);
    FileTime after_t = 0;
    ASSERT_TRUE(GetFileTimes(In(name), nullptr, nullptr, &after_t));
    EXPECT_EQ(after_t, before_t);
    PlaceholderStandardInfo st = Standard(In(name));
    EXPECT_EQ(st.on_disk_data_size, static_cast<int64_t>(size));
    EXPECT_EQ(st.in_sync_state, kInSync);
    EXPECT_FALSE(GetFileAttributes(In(name)) & fattr::kOffline);
    gone = true;
    EXPECT_EQ(DisconnectSyncRoot(p.key), kOk);
  }
}

TEST_F(CloudFiles, FailuresTimeOutsInterruptsAndDisconnects) {
  const std::string data = Content(16384);
  ASSERT_EQ(Create(kRoot, u"f.bin", 16384, Identity(8)), kOk);
  TestProvider p;
  ASSERT_EQ(p.Connect(kRoot), kOk);
  char buf[16];
  uint32_t got = 0;

  // Part of the data, then a failure: the reader of the missing part fails.
  p.SetOnFetch([&](const Seen& s) {
    EXPECT_EQ(TestProvider::Send(s.connection, s.transfer, 0, data.substr(0, 4096), 0), kOk);
    EXPECT_EQ(TestProvider::Send(s.connection, s.transfer, kStatusUnsuccessful, "", 8192, 4096), kOk);
    // The fetch is over: a chunk now is refused.
    EXPECT_EQ(TestProvider::Send(s.connection, s.transfer, 0, data.substr(4096, 4096), 4096), kHrCancelled);
  });
  EXPECT_FALSE(notepad.Read(In(u"f.bin"), 9000, buf, 16, &got));
  EXPECT_EQ(LastError(), kErrorCloudFileUnsuccessful);
  EXPECT_TRUE(notepad.Read(In(u"f.bin"), 10, buf, 16, &got));  // the part that came
  EXPECT_EQ(std::string(buf, got), data.substr(10, 16));

  // No answer: the time-out cancels the fetch at the provider.
  p.SetOnFetch(nullptr);
  EXPECT_FALSE(notepad.Read(In(u"f.bin"), 9000, buf, 16, &got));
  EXPECT_EQ(LastError(), kErrorRequestTimeout);
  Seen cancel;
  ASSERT_TRUE(p.WaitFor(callback_type::kCancelFetchData, 1, &cancel));
  EXPECT_EQ(cancel.flags, kCancelFlagTimeout);
  EXPECT_EQ(TestProvider::Send(cancel.connection, cancel.transfer, 0, data.substr(4096, 4096), 4096), kHrCancelled);

  // A reader that gives up.
  SetMachineSetting("cloudfiles.fetch_timeout_ms", "20000");
  {
    std::thread t([&] {
      ASSERT_TRUE(p.WaitFor(callback_type::kFetchData, 3));
      notepad.Interrupt();
    });
    EXPECT_FALSE(notepad.Read(In(u"f.bin"), 9000, buf, 16, &got));
    EXPECT_EQ(LastError(), kErrorRequestCancelled);
    t.join();
    ASSERT_TRUE(p.WaitFor(callback_type::kCancelFetchData, 2, &cancel));
    EXPECT_EQ(cancel.flags, 0u);
  }
  // A disconnect while readers wait fails them all.
  {
    cfsim::Program other{{u"C:\\Windows\\other.exe", 1, 0}};
    std::thread t([&] {
      ASSERT_TRUE(p.WaitFor(callback_type::kFetchData, 4));
      EXPECT_EQ(DisconnectSyncRoot(p.key), kOk);
    });
    EXPECT_FALSE(other.Read(In(u"f.bin"), 9000, buf, 16, &got));
    EXPECT_EQ(LastError(), kErrorRequestCancelled);
    t.join();
  }
  // No provider at all.
  EXPECT_FALSE(notepad.Read(In(u"f.bin"), 9000, buf, 16, &got));
  EXPECT_EQ(LastError(), kErrorProviderNotRunning);
}

// A fetch that fails right after its first chunk came: the reader, woken by
// that chunk, may be looking again when the failure lands. It must fail with
// the fetch, not ask for the rest anew (no one would answer that ask, and the
// read would wait out the time-out). Seeded pauses move the failure around
// the reader's look.
TEST_F(CloudFiles, AReaderWokenByAChunkFailsWithItsFetchThatFailsAfterIt) {
  SetMachineSetting("cloudfiles.fetch_timeout_ms", "20000");
  const std::string data = Content(12288);
  constexpr int kFiles = 200;
  for (int i = 0; i < kFiles; ++i)
    ASSERT_EQ(Create(kRoot, Utf8To16("w" + std::to_string(i) + ".bin").c_str(), 12288, Identity(8)), kOk);
  TestProvider p;
  ASSERT_EQ(p.Connect(kRoot), kOk);
  std::mt19937 rng(20261217);
  std::atomic<int> pauseUs{0};
  std::atomic<int> asksForTheRest{0};
  p.SetOnFetch([&](const Seen& s) {
    if (s.offset != 0) {
      asksForTheRest.fetch_add(1);
      TestProvider::Send(s.connection, s.transfer, kStatusUnsuccessful, "", s.offset, s.length);
      return;
    }
    EXPECT_EQ(TestProvider::Send(s.connection, s.transfer, 0, data.substr(0, 4096), 0), kOk);
    const int us = pauseUs.load();
    if (us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
    TestProvider::Send(s.connection, s.transfer, kStatusUnsuccessful, "", 4096, 8192);
  });

  std::string buf(12288, '\0');
  for (int i = 0; i < kFiles; ++i) {
    SCOPED_TRACE(i);
    pauseUs.store(static_cast<int>(rng() % 60));
    uint32_t got = 0;
    EXPECT_FALSE(notepad.Read(In(Utf8To16("w" + std::to_string(i) + ".bin")), 0, buf.data(), 12288, &got));
    EXPECT_EQ(LastError(), kErrorCloudFileUnsuccessful);
  }
  EXPECT_EQ(asksForTheRest.load(), 0);
  EXPECT_EQ(p.CountOf(callback_type::kFetchData), static_cast<size_t>(kFiles));
}

TEST_F(CloudFiles, TransferChecksItsRange) {
  ASSERT_EQ(Create(kRoot, u"f.bin", 10000, Identity(8)), kOk);
  TestProvider p;
  ASSERT_EQ(p.Connect(kRoot), kOk);
  const std::string data = Content(10000);
  p.SetOnFetch([&](const Seen& s) {
    struct Case {
      int64_t offset, length;
      HResult want;
    } cases[] = {
        {100, 4096, kHrInvalidArg},    // unaligned start
        {0, 100, kHrInvalidArg},       // unaligned length, not at the end
        {8192, 4096, kHrInvalidArg},   // past the end
        {8192, 1808, kOk},             // ends at the end of file
        {0, 8192, kOk},
    };
    for (auto& c : cases)
      EXPECT_EQ(TestProvider::Send(s.connection, s.transfer, 0, data.substr(0, c.length), c.offset, c.length), c.want)
          << c.offset << "+" << c.length;
    EXPECT_EQ(TestProvider::Send(s.connection + 1, s.transfer, 0, data, 0), kHrInvalidArg);
  });
  char buf[10];
  uint32_t got;
  ASSERT_TRUE(notepad.Read(In(u"f.bin"), 0, buf, 10, &got));
  EXPECT_EQ(std::string(buf, 10), data.substr(0, 10));
}

TEST_F(CloudFiles, HydrateDehydrateAndPlatsOwnReads) {
  const std::string data = Content(20000);
  ASSERT_EQ(Create(kRoot, u"h.bin", 20000, Identity(8)), kOk);
  TestProvider p;
  ASSERT_EQ(p.Connect(kRoot, 14), kOk);  // blocks this process's implicit hydration
  // plat's own read of a hole fails.
  {
    File r = File::Open(In(u"h.bin"), faccess::kGenericRead, fshare::kAll, fdisp::kOpenExisting);
    ASSERT_TRUE(r) << LastError();
    char b[4];
    uint32_t got;
    EXPECT_FALSE(r.ReadAt(0, b, 4, &got));
    EXPECT_EQ(LastError(), err::kAccessDenied);
  }
  // Hydrate times out, then succeeds.
  File f = OpenAttr(In(u"h.bin"));
  EXPECT_EQ(HydratePlaceholder(f, 0, -1, 0), kHrTimedOut);
  p.SetOnFetch([&](const Seen& s) {
    EXPECT_EQ(s.pid, static_cast<uint32_t>(::getpid()));
    for (int64_t o = s.offset; o < s.offset + s.length; o += 8192)
      TestProvider::Send(s.connection, s.transfer, 0, data.substr(o, std::min<int64_t>(8192, 20000 - o)), o);
  });
  FileTime t0;
  ASSERT_TRUE(GetFileTimes(In(u"h.bin"), nullptr, nullptr, &t0));
  EXPECT_EQ(HydratePlaceholder(f, 0, INT64_MAX, 0), kOk);
  EXPECT_TRUE(IsPlaceholderLayerChange(HostOf(In(u"h.bin"))));
  {
    File r = File::Open(In(u"h.bin"), faccess::kGenericRead, fshare::kAll, fdisp::kOpenExisting);
    std::string b(20000, '\0');
    uint32_t got;
    ASSERT_TRUE(r.ReadAt(0, b.data(), 20000, &got));
    EXPECT_EQ(b, data);
  }
  // Dehydration: holes, size and time kept, OFFLINE, the callback.
  EXPECT_EQ(DehydratePlaceholder(f, 0, -1, 0), kOk);
  ASSERT_TRUE(p.WaitFor(callback_type::kNotifyDehydrateCompletion, 1));
  FileAttributeData d;
  ASSERT_TRUE(GetFileAttributesEx(In(u"h.bin"), &d));
  EXPECT_EQ(d.size(), 20000u);
  EXPECT_EQ(d.last_write_time.value(), t0);
  EXPECT_TRUE(d.attributes & fattr::kOffline);
  EXPECT_EQ(Standard(In(u"h.bin")).on_disk_data_size, 0);
  EXPECT_TRUE(IsPlaceholderLayerChange(HostOf(In(u"h.bin"))));
  // Not in sync: no dehydration.
  int64_t usn;
  ASSERT_EQ(SetInSyncState(f, kNotInSync, 0, &usn), kOk);
  EXPECT_EQ(DehydratePlaceholder(f, 0, -1, 0), kHrNotInSync);
  // Without the blocking flag plat's reads fetch like a program's.
  ASSERT_EQ(DisconnectSyncRoot(p.key), kOk);
  ASSERT_EQ(p.Connect(kRoot, 6), kOk);
  File r = File::Open(In(u"h.bin"), faccess::kGenericRead, fshare::kAll, fdisp::kOpenExisting);
  char b[8];
  uint32_t got;
  ASSERT_TRUE(r.ReadAt(12000, b, 8, &got)) << LastError();
  EXPECT_EQ(std::string(b, 8), data.substr(12000, 8));
  // A plat write is the user's change, seen by the watch.
  File w = File::Open(In(u"h.bin"), faccess::kGenericWrite, fshare::kAll, fdisp::kOpenExisting);
  ASSERT_TRUE(w.WriteAt(0, "new", 3, &got));
  EXPECT_FALSE(IsPlaceholderLayerChange(HostOf(In(u"h.bin"))));
}

TEST_F(CloudFiles, AnotherUserCannotReadADehydratedFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another user";
  ASSERT_EQ(Create(kRoot, u"secret.bin", 5000, Identity(8)), kOk);
  File w = File::Open(In(u"plain.txt"), faccess::kGenericWrite, 0, fdisp::kCreateAlways);
  uint32_t n;
  ASSERT_TRUE(w.Write("visible", 7, &n));
  w.Close();
  // Open the folders on the way for the other user.
  for (fs::path p = HostOf(kRoot); p != p.root_path(); p = p.parent_path()) ::chmod(p.c_str(), 0755);
  auto try_read = [](const fs::path& p) {
    pid_t pid = ::fork();
    if (pid == 0) {
      if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
      int fd = ::open(p.c_str(), O_RDONLY);
      ::_exit(fd >= 0 ? 0 : errno == EACCES ? 1 : 2);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(try_read(HostOf(In(u"plain.txt"))), 0);
  EXPECT_EQ(try_read(HostOf(In(u"secret.bin"))), 1);
}

// ---- Readers, writers and the layer at once ---------------------------------------

// A provider that answers each fetch with what it asks for, from the server
// copy it holds, in blocks of 8 KiB; a test may hold the answers back.
struct Server {
  std::mutex mu;
  std::condition_variable cv;
  std::string bytes;
  bool held = false;
  int waiting = 0;
  void Answer(const Seen& s) {
    std::unique_lock<std::mutex> lock(mu);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return !held; });
    --waiting;
    std::string copy = bytes;
    lock.unlock();
    for (int64_t o = s.offset; o < s.offset + s.length; o += 8192) {
      int64_t n = std::min<int64_t>(8192, static_cast<int64_t>(copy.size()) - o);
      TestProvider::Send(s.connection, s.transfer, 0, copy.substr(o, n), o);
    }
  }
  void Hold(bool on) {
    std::lock_guard<std::mutex> lock(mu);
    held = on;
    cv.notify_all();
  }
  bool WaitForAsk() {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return waiting > 0; });
  }
};

// Where two contents part, for a failure's message ("" when equal).
std::string Diff(const std::string& got, const std::string& want) {
  if (got == want) return "";
  size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  return "sizes " + std::to_string(got.size()) + "/" + std::to_string(want.size()) + ", first difference at " +
         std::to_string(i) + ": " + got.substr(i, 16) + " against " + want.substr(i, 16);
}

std::string ReadAll(std::u16string_view path, size_t size) {
  File r = File::Open(path, faccess::kGenericRead, fshare::kAll, fdisp::kOpenExisting);
  std::string b(size, '\0');
  uint32_t got = 0;
  if (!r || !r.ReadAt(0, b.data(), static_cast<uint32_t>(size), &got)) return "read failed " + std::to_string(LastError());
  b.resize(got);
  return b;
}

// Another program's save that replaces a placeholder whose data is missing
// (a new file written beside it, renamed over it) while the layer opens the
// placeholder or reads its attributes: the read bits lent to the
// placeholder for that moment are given back to that file only. Given back
// by path, they went to the saved file, which the user could then no
// longer read.
TEST_F(CloudFiles, ASaveRenamedOverAPlaceholderBeingOpenedKeepsItsMode) {
  if (::geteuid() == 0) GTEST_SKIP() << "only a normal user's open lends read bits";
  std::mt19937_64 rng(1207);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(4);
  int rounds = 0;
  for (; rounds < 300 && std::chrono::steady_clock::now() < deadline; ++rounds) {
    const bool opens = rounds % 2 == 0;
    SCOPED_TRACE(opens ? "opens" : "attribute reads");
    const std::u16string name = u"o" + Utf8To16(std::to_string(rounds)) + u".bin";
    const fs::path host = HostOf(In(name));
    ASSERT_EQ(Create(kRoot, name.c_str(), 3 * 4096, Identity(8)), kOk);
    struct stat st {};
    ASSERT_EQ(::stat(host.c_str(), &st), 0);
    ASSERT_EQ(st.st_mode & S_IRUSR, 0u) << "a placeholder without its data has no read bits";
    const fs::path saved = host.string() + ".~tmp";
    const std::string mine = "the user's save " + std::to_string(rounds);
    std::ofstream(saved, std::ios::binary | std::ios::trunc) << mine;
    ASSERT_EQ(::chmod(saved.c_str(), 0644), 0);
    std::atomic<bool> renamed{false};
    std::thread opener([&] {
      // Opens until a while after the rename (the saved file's opens need
      // no lending).
      for (int after = 0; after < 20;) {
        if (opens)
          File f = File::Open(In(name), 0, fshare::kAll, fdisp::kOpenExisting);
        else
          GetFileAttributes(In(name));
        if (renamed.load()) ++after;
      }
    });
    const int spin = static_cast<int>(rng() % 3000);
    for (int i = 0; i < spin; ++i) std::this_thread::yield();
    ASSERT_EQ(::rename(saved.c_str(), host.c_str()), 0);
    renamed = true;
    opener.join();
    ASSERT_EQ(::stat(host.c_str(), &st), 0);
    ASSERT_EQ(st.st_mode & 07777, 0644u) << "round " << rounds << " (a spin of " << spin << ")";
    EXPECT_EQ(ReadAll(In(name), 4096), mine);
  }
  EXPECT_GT(rounds, 20);
}

// A save in place while the file's version comes down (its fetch open, the
// provider's bytes sent after the save): the save stays whole, and the
// watch, looking after the transfer, tells it as that program's change.
TEST_F(CloudFiles, ASaveWhileTheVersionComesDownIsToldAsTheUsers) {
  const std::string data = Content(3 * 4096);
  const std::string mine = "a save in place, shorter than the version";
  for (const bool during : {false, true}) {
    SCOPED_TRACE(during ? "the save between two transfers" : "the save before the first transfer");
    const std::u16string name = during ? u"d.bin" : u"b.bin";
    ASSERT_EQ(Create(kRoot, name.c_str(), 3 * 4096, Identity(8)), kOk);
    TestProvider p;
    ASSERT_EQ(p.Connect(kRoot, 14), kOk);
    const fs::path host = HostOf(In(name));
    // The first fetch only (a read of the file afterwards raises none: the
    // save leaves nothing missing); the file is read once it is answered.
    std::atomic<bool> asked{false};
    std::promise<void> answered;
    std::future<void> done = answered.get_future();
    p.SetOnFetch([&](const Seen& s) {
      if (asked.exchange(true)) return;
      if (during) TestProvider::Send(s.connection, s.transfer, 0, data.substr(0, 4096), 0);
      std::ofstream(host, std::ios::binary | std::ios::trunc) << mine;
      TestProvider::Send(s.connection, s.transfer, 0, data.substr(during ? 4096 : 0), during ? 4096 : 0);
      answered.set_value();
    });
    File f = OpenAttr(In(name));
    HydratePlaceholder(f, 0, INT64_MAX, 0);
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_EQ(ReadAll(In(name), 4 * 4096), mine);
    EXPECT_FALSE(IsPlaceholderLayerChange(host));
    ASSERT_EQ(DisconnectSyncRoot(p.key), kOk);
  }
}

// Another program's write can fill a hole between the layer's look for the
// hole and its look for the data after it. The read then finds that data on
// disk; no fetch of an empty range is raised (no provider answers one: the
// reader waited for the time-out and the file stayed in use).
TEST_F(CloudFiles, AHoleFilledAsTheLayerLooksAtItIsNotFetched) {
  const size_t size = 2 * 4096;
  const std::string data = Content(size);
  ASSERT_EQ(Create(kRoot, u"h.bin", size, Identity(8)), kOk);
  TestProvider p;
  ASSERT_EQ(p.Connect(kRoot), kOk);
  p.SetOnFetch([&](const Seen& s) {  // block by block, as a downloader does
    for (int64_t o = s.offset; o < s.offset + s.length; o += 4096)
      EXPECT_EQ(TestProvider::Send(s.connection, s.transfer, 0, data.substr(o, 4096), o), kOk);
  });
  const std::string theirs(4096, 'x');
  const fs::path host = HostOf(In(u"h.bin"));
  std::atomic<bool> written{false};
  SetHoleLookHookForTesting([&](int, uint64_t hole) {
    if (hole != 4096 || written.exchange(true)) return;
    int fd = ::open(host.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, theirs.data(), theirs.size(), 4096), static_cast<ssize_t>(theirs.size()));
    ::close(fd);
  });
  struct Unhook {
    ~Unhook() { SetHoleLookHookForTesting(nullptr); }
  } unhook;
  std::string buf(size, '\0');
  uint32_t got = 0;
  ASSERT_TRUE(notepad.Read(In(u"h.bin"), 4096, buf.data(), 4096, &got)) << LastError();
  EXPECT_TRUE(written);
  EXPECT_EQ(std::string(buf.data(), got), theirs);
  EXPECT_EQ(p.CountOf(callback_type::kFetchData), 0u);
  // The hole left is fetched as ever.
  ASSERT_TRUE(notepad.Read(In(u"h.bin"), 0, buf.data(), static_cast<uint32_t>(size), &got)) << LastError();
  EXPECT_EQ(Diff(buf.substr(0, got), data.substr(0, 4096) + theirs), "");
  Seen s;
  ASSERT_TRUE(p.WaitFor(callback_type::kFetchData, 1, &s));
  EXPECT_EQ(s.offset, 0);
  EXPECT_EQ(s.length, 4096);
}

// What a program writes into a placeholder whose data is missing stays: plat
// brings the block first, and a later hydration fills only what is missing.
TEST_F(CloudFiles, AWriteIntoMissingDataIsNeverReplacedByServerBytes) {
  const size_t size = 4 * 4096;
  Server server;
  server.bytes = Content(size);
  TestProvider p;
  ASSERT_EQ(p.Connect(kRoot, 6), kOk);
  p.SetOnFetch([&](const Seen& s) { server.Answer(s); });
  // Through plat: the written block is fetched first.
  ASSERT_EQ(Create(kRoot, u"w.bin", size, Identity(8)), kOk);
  {
    File w = File::Open(In(u"w.bin"), faccess::kGenericWrite, fshare::kAll, fdisp::kOpenExisting);
    uint32_t n;
    ASSERT_TRUE(w.WriteAt(4096 + 10, "user", 4, &n)) << LastError();
  }
  std::string want = server.bytes;
  want.replace(4096 + 10, 4, "user");
  EXPECT_EQ(Diff(ReadAll(In(u"w.bin"), size), want), "");
  EXPECT_EQ(Standard(In(u"w.bin")).in_sync_state, kNotInSync);
  // Another program writes a whole block into a hole; hydration keeps it.
  ASSERT_EQ(Create(kRoot, u"o.bin", size, Identity(8)), kOk);
  {
    ASSERT_EQ(::chmod(HostOf(In(u"o.bin")).c_str(), 0644), 0);
    int fd = ::open(HostOf(In(u"o.bin")).c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    std::string mine(4096, 'm');
    ASSERT_EQ(::pwrite(fd, mine.data(), mine.size(), 8192), 4096);
    ::close(fd);
  }
  want = server.bytes;
  want.replace(8192, 4096, std::string(4096, 'm'));
  EXPECT_EQ(Diff(ReadAll(In(u"o.bin"), size), want), "");
  EXPECT_EQ(Standard(In(u"o.bin")).in_sync_state, kNotInSync);
  // Ranges the provider sends twice, or that are on disk already, are not
  // written again.
  ASSERT_EQ(Create(kRoot, u"t.bin", 8192, Identity(8)), kOk);
  std::mutex sentMu;
  std::condition_variable sentCv;
  bool sent = false;
  p.SetOnFetch([&](const Seen& s) {
    EXPECT_EQ(TestProvider::Send(s.connection, s.transfer, 0, std::string(4096, 'x'), 0), kOk);
    EXPECT_EQ(TestProvider::Send(s.connection, s.transfer, 0, std::string(4096, 'y'), 0), kOk);
    EXPECT_EQ(TestProvider::Send(s.connection, s.transfer, 0, std::string(4096, 'z'), 4096), kOk);
    EXPECT_EQ(TestProvider::Send(s.connection, s.transfer, 0, std::string(4096, 'q'), 4096), kHrCancelled);
    std::lock_guard<std::mutex> lock(sentMu);
    sent = true;
    sentCv.notify_all();
  });
  EXPECT_EQ(ReadAll(In(u"t.bin"), 8192), std::string(4096, 'x') + std::string(4096, 'z'));
  // The reader may return before the callback's last send: the root is not
  // disconnected under it (a send on a connection gone is another answer).
  std::unique_lock<std::mutex> lock(sentMu);
  EXPECT_TRUE(sentCv.wait_for(lock, std::chrono::seconds(30), [&] { return sent; }));
}

// A program that empties the file while its data is fetched (a save in
// place: truncate, then write) has the whole file: the fetch brings no
// server byte past the end the program left, not even into the file it
// left empty.
TEST_F(CloudFiles, AFileAProgramEmptiedDuringItsFetchKeepsOnlyWhatTheProgramWrote) {
  SetMachineSetting("cloudfiles.fetch_timeout_ms", "20000");
  const struct {
    const char* name;
    const char16_t* file;
    size_t size;     // the server's version (not a multiple of the transfer unit)
    size_t written;  // what the program writes after emptying the file
  } cases[] = {
      {"rewritten shorter", u"short.md", 3874, 3190},
      {"rewritten shorter than one unit", u"tiny.md", 3 * 4096 + 5, 100},
      {"emptied", u"empty.md", 3874, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server;
    server.bytes = Content(c.size);
    server.Hold(true);
    TestProvider p;
    ASSERT_EQ(p.Connect(kRoot), kOk);
    p.SetOnFetch([&](const Seen& s) { server.Answer(s); });
    ASSERT_EQ(Create(kRoot, c.file, static_cast<int64_t>(c.size), Identity(8)), kOk);
    std::thread reader([&] {
      std::string b(c.size, '\0');
      uint32_t got = 0;
      notepad.Read(In(c.file), 0, b.data(), static_cast<uint32_t>(b.size()), &got);
    });
    ASSERT_TRUE(server.WaitForAsk());
    const std::string mine(c.written, 'm');
    {
      ASSERT_EQ(::chmod(HostOf(In(c.file)).c_str(), 0644), 0);
      int fd = ::open(HostOf(In(c.file)).c_str(), O_WRONLY | O_TRUNC);
      ASSERT_GE(fd, 0);
      if (!mine.empty()) {
        ASSERT_EQ(::write(fd, mine.data(), mine.size()), static_cast<ssize_t>(mine.size()));
      }
      ::close(fd);
    }
    server.Hold(false);
    reader.join();
    std::ifstream in(HostOf(In(c.file)), std::ios::binary);
    const std::string onDisk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(Diff(onDisk, mine), "");
    EXPECT_EQ(Standard(In(c.file)).in_sync_state, kNotInSync);
  }
}

// A dehydration while a fetch of the file is open is refused: the readers of
// the fetch get their data, and the file keeps it.
TEST_F(CloudFiles, ADehydrationWhileAFetchIsOpenIsRefused) {
  SetMachineSetting("cloudfiles.fetch_timeout_ms", "20000");
  const size_t size = 3 * 4096;
  Server server;
  server.bytes = Content(size);
  server.Hold(true);
  TestProvider p;
  ASSERT_EQ(p.Connect(kRoot), kOk);
  p.SetOnFetch([&](const Seen& s) { server.Answer(s); });
  ASSERT_EQ(Create(kRoot, u"f.bin", size, Identity(8)), kOk);
  std::string got_bytes;
  std::thread reader([&] {
    std::string b(size, '\0');
    uint32_t got = 0;
    if (notepad.Read(In(u"f.bin"), 0, b.data(), static_cast<uint32_t>(size), &got)) got_bytes = b.substr(0, got);
  });
  ASSERT_TRUE(server.WaitForAsk());
  File f = OpenAttr(In(u"f.bin"));
  EXPECT_EQ(DehydratePlaceholder(f, 0, -1, 0), kHrInUse);
  server.Hold(false);
  reader.join();
  EXPECT_EQ(Diff(got_bytes, server.bytes), "");
  EXPECT_EQ(Standard(In(u"f.bin")).on_disk_data_size, static_cast<int64_t>(size));
  EXPECT_EQ(DehydratePlaceholder(f, 0, -1, 0), kOk);
  EXPECT_TRUE(p.WaitFor(callback_type::kNotifyDehydrateCompletion, 1));  // before the provider goes
}

// A new last-write time set while a fetch is open is the one the transfers
// keep: the file stays in sync.
TEST_F(CloudFiles, AnUpdateDuringAFetchKeepsItsTimeAndInSync) {
  SetMachineSetting("cloudfiles.fetch_timeout_ms", "20000");
  const size_t size = 2 * 4096;
  Server server;
  server.bytes = Content(size);
  server.Hold(true);
  TestProvider p;
  ASSERT_EQ(p.Connect(kRoot), kOk);
  p.SetOnFetch([&](const Seen& s) { server.Answer(s); });
  ASSERT_EQ(Create(kRoot, u"u.bin", size, Identity(8)), kOk);
  std::thread reader([&] {
    char b[4];
    uint32_t got;
    EXPECT_TRUE(notepad.Read(In(u"u.bin"), 0, b, 4, &got));
  });
  ASSERT_TRUE(server.WaitForAsk());
  const FileTime later = 132000000000000000ull + 50000000;
  {
    File f = OpenAttr(In(u"u.bin"));
    FsMetadata md;
    md.basic_info.last_write_time = later;
    md.file_size = size;
    int64_t usn;
    ASSERT_EQ(UpdatePlaceholder(f, &md, nullptr, 0, nullptr, 0, update_flag::kMarkInSync, &usn), kOk);
  }
  server.Hold(false);
  reader.join();
  FileTime t = 0;
  ASSERT_TRUE(GetFileTimes(In(u"u.bin"), nullptr, nullptr, &t));
  EXPECT_EQ(t, later);
  EXPECT_EQ(Standard(In(u"u.bin")).in_sync_state, kInSync);
}

// ---- Notices of programs' opens, deletes and renames -------------------------------

// A provider of the notices alone: each callback is recorded; a rename gets
// the verdict `rename_status` (none while it is unset).
struct NoticeProvider {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Seen> seen;
  std::vector<std::u16string> targets;
  std::optional<int32_t> rename_status;
  ConnectionKey key = 0;
  ~NoticeProvider() {
    if (key) DisconnectSyncRoot(key);
  }
  void SetRenameStatus(int32_t status) {
    std::lock_guard<std::mutex> lock(mu);
    rename_status = status;
  }
  HResult Connect() {
    static const CallbackRegistration table[] = {{callback_type::kNotifyFileOpenCompletion, &Open},
                                                 {callback_type::kNotifyDeleteCompletion, &Delete},
                                                 {callback_type::kNotifyRename, &Rename},
                                                 {callback_type::kNone, nullptr}};
    return ConnectSyncRoot(kRoot, table, this, 0, &key);
  }
  static Seen Record(uint32_t type, const CallbackInfo* info) {
    Seen s;
    s.type = type;
    s.connection = info->connection_key;
    s.transfer = info->transfer_key;
    s.volume = info->volume_dos_name;
    s.path = info->normalized_path;
    s.identity.assign(static_cast<const char*>(info->file_identity), info->file_identity_length);
    if (info->process_info) {
      s.pid = info->process_info->process_id;
      s.image = info->process_info->image_path;
    }
    return s;
  }
  void Add(const Seen& s, std::u16string target = u"") {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(s);
    targets.push_back(std::move(target));
    cv.notify_all();
  }
  static void Open(const CallbackInfo* i, const CallbackParameters*) {
    static_cast<NoticeProvider*>(i->callback_context)->Add(Record(callback_type::kNotifyFileOpenCompletion, i));
  }
  static void Delete(const CallbackInfo* i, const CallbackParameters*) {
    static_cast<NoticeProvider*>(i->callback_context)->Add(Record(callback_type::kNotifyDeleteCompletion, i));
  }
  static void Rename(const CallbackInfo* i, const CallbackParameters* p) {
    auto* self = static_cast<NoticeProvider*>(i->callback_context);
    Seen s = Record(callback_type::kNotifyRename, i);
    std::optional<int32_t> verdict;
    {
      std::lock_guard<std::mutex> lock(self->mu);
      verdict = self->rename_status;
    }
    self->Add(s, p->rename.target_path);
    if (!verdict) return;
    OperationInfo oi;
    oi.type = operation_type::kAckRename;
    oi.connection_key = i->connection_key;
    oi.transfer_key = i->transfer_key;
    OperationParameters op;
    op.param_size = 16;
    op.ack_rename.completion_status = *verdict;
    EXPECT_EQ(Execute(oi, op), kOk);
    EXPECT_EQ(Execute(oi, op), kHrInvalidArg);  // answered already
  }
  bool WaitFor(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [&] { return seen.size() >= n; });
  }
};

TEST_F(CloudFiles, ProgramsOpensDeletesAndRenamesOfPlaceholdersReachTheProvider) {
  SetMachineSetting("cloudfiles.fetch_timeout_ms", "300");
  NoticeProvider p;
  ASSERT_EQ(p.Connect(), kOk);
  ASSERT_EQ(Create(kRoot, u"a.txt", 10, Identity(8)), kOk);
  MakeDirs(In(u"sub"));
  {
    File plain = File::Open(In(u"plain.txt"), faccess::kGenericWrite, 0, fdisp::kCreateAlways);
    ASSERT_TRUE(plain);
  }

  ASSERT_TRUE(notepad.Open(In(u"a.txt")));
  ASSERT_TRUE(p.WaitFor(1));
  EXPECT_EQ(p.seen[0].type, callback_type::kNotifyFileOpenCompletion);
  EXPECT_EQ(p.seen[0].volume + p.seen[0].path, In(u"a.txt"));
  EXPECT_EQ(p.seen[0].image, u"C:\\Windows\\notepad.exe");
  EXPECT_EQ(p.seen[0].identity, Identity(8));
  EXPECT_FALSE(notepad.Open(In(u"none.txt")));
  EXPECT_EQ(LastError(), 2u);

  // Renames: no verdict in time, refused, allowed.
  EXPECT_FALSE(notepad.Rename(In(u"a.txt"), In(u"b.txt")));
  EXPECT_EQ(LastError(), kErrorRequestTimeout);
  p.SetRenameStatus(static_cast<int32_t>(0xC0000363));
  EXPECT_FALSE(notepad.Rename(In(u"a.txt"), In(u"b.txt")));
  EXPECT_EQ(LastError(), 5u);
  EXPECT_TRUE(fs::exists(HostOf(In(u"a.txt"))));
  p.SetRenameStatus(0);
  ASSERT_TRUE(notepad.Rename(In(u"a.txt"), In(u"sub\\b.txt"))) << LastError();
  ASSERT_TRUE(p.WaitFor(4));
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(p.seen[i].type, callback_type::kNotifyRename);
    EXPECT_EQ(p.seen[i].volume + p.seen[i].path, In(u"a.txt"));
    EXPECT_EQ(p.targets[i], In(i < 3 ? u"b.txt" : u"sub\\b.txt").substr(2));
  }
  EXPECT_FALSE(fs::exists(HostOf(In(u"a.txt"))));
  EXPECT_EQ(Standard(In(u"sub\\b.txt")).in_sync_state, kInSync);  // still the placeholder
  // A plain file is no placeholder: renamed and deleted without a notice.
  ASSERT_TRUE(notepad.Rename(In(u"plain.txt"), In(u"plain2.txt")));
  ASSERT_TRUE(notepad.Delete(In(u"plain2.txt")));

  ASSERT_TRUE(notepad.Delete(In(u"sub\\b.txt")));
  ASSERT_TRUE(notepad.Delete(In(u"sub")));  // a plain folder: no notice
  ASSERT_TRUE(p.WaitFor(5));
  EXPECT_EQ(p.seen[4].type, callback_type::kNotifyDeleteCompletion);
  EXPECT_EQ(p.seen[4].volume + p.seen[4].path, In(u"sub\\b.txt"));
  EXPECT_FALSE(fs::exists(HostOf(In(u"sub"))));
  EXPECT_FALSE(notepad.Delete(In(u"sub\\b.txt")));
  EXPECT_EQ(LastError(), 3u);
  EXPECT_EQ(p.seen.size(), 5u);

  // A verdict for no rename under way.
  OperationInfo oi;
  oi.type = operation_type::kAckRename;
  oi.connection_key = p.key;
  oi.transfer_key = 999999;
  OperationParameters op;
  EXPECT_EQ(Execute(oi, op), kHrInvalidArg);
}

// A restart of a file's hydration while a fetch is open: the fetch ends, its
// late bytes are refused, the new metadata and identity are in place, and the
// reader gets the new content through a fetch of its own.
TEST_F(CloudFiles, ARestartOfHydrationEndsTheOpenFetchAndItsReaderGetsTheNewContent) {
  SetMachineSetting("cloudfiles.fetch_timeout_ms", "20000");
  Server server;
  server.bytes = Content(3 * 4096);
  server.Hold(true);
  TestProvider p;
  ASSERT_EQ(p.Connect(kRoot), kOk);
  p.SetOnFetch([&](const Seen& s) { server.Answer(s); });
  ASSERT_EQ(Create(kRoot, u"r.bin", 3 * 4096, Identity(8)), kOk);
  std::string got_bytes;
  std::thread reader([&] {
    std::string b(8 * 4096, '\0');
    uint32_t got = 0;
    if (notepad.Read(In(u"r.bin"), 0, b.data(), static_cast<uint32_t>(b.size()), &got)) got_bytes = b.substr(0, got);
  });
  ASSERT_TRUE(server.WaitForAsk());
  Seen first;
  ASSERT_TRUE(p.WaitFor(callback_type::kFetchData, 1, &first));

  const std::string fresh = Content(5 * 4096 + 7).substr(7);  // another content, another size
  const FileTime later = 132000000000000000ull + 70000000;
  const std::string new_id = Identity(12, 'k');
  File f = OpenAttr(In(u"r.bin"));
  TransferKey tk = 0;
  ASSERT_EQ(GetTransferKey(f, &tk), kOk);
  FsMetadata md;
  md.basic_info.last_write_time = later;
  md.file_size = static_cast<int64_t>(fresh.size());
  OperationInfo oi;
  oi.type = operation_type::kRestartHydration;
  oi.connection_key = p.key;
  oi.transfer_key = tk;
  OperationParameters op;
  op.restart_hydration.flags = kRestartHydrationFlagMarkInSync;
  op.restart_hydration.fs_metadata = &md;
  op.restart_hydration.file_identity = new_id.data();
  op.restart_hydration.file_identity_length = static_cast<uint32_t>(new_id.size());
  OperationInfo wrong = oi;
  wrong.connection_key = p.key + 1000;
  EXPECT_EQ(Execute(wrong, op), kHrInvalidArg);
  ASSERT_EQ(Execute(oi, op), kOk);
  ReleaseTransferKey(f, &tk);
  EXPECT_EQ(tk, 0u);
  oi.transfer_key = 424242;
  EXPECT_EQ(Execute(oi, op), kHrInvalidArg);  // a released or unknown key
  // The first fetch is over: its bytes are no longer taken.
  EXPECT_EQ(TestProvider::Send(first.connection, first.transfer, 0, server.bytes.substr(0, 4096), 0), kHrCancelled);
  {
    std::lock_guard<std::mutex> lock(server.mu);
    server.bytes = fresh;
  }
  server.Hold(false);
  reader.join();
  EXPECT_EQ(Diff(got_bytes, fresh), "");
  std::string id;
  PlaceholderStandardInfo st = Standard(In(u"r.bin"), &id);
  EXPECT_EQ(id, new_id);
  EXPECT_EQ(st.in_sync_state, kInSync);
  FileTime t = 0;
  ASSERT_TRUE(GetFileTimes(In(u"r.bin"), nullptr, nullptr, &t));
  EXPECT_EQ(t, later);
  EXPECT_GE(p.CountOf(callback_type::kFetchData), 2u);

  // Not a placeholder: no key. Not in sync, and not marked so: refused.
  {
    File plain = File::Open(In(u"plain.bin"), faccess::kGenericWrite, 0, fdisp::kCreateAlways);
    ASSERT_TRUE(plain);
    EXPECT_EQ(GetTransferKey(plain, &tk), kHrNotACloudFile);
  }
  int64_t usn;
  ASSERT_EQ(SetInSyncState(f, kNotInSync, 0, &usn), kOk);
  ASSERT_EQ(GetTransferKey(f, &tk), kOk);
  oi.transfer_key = tk;
  op.restart_hydration.flags = 0;
  EXPECT_EQ(Execute(oi, op), kHrNotInSync);
  EXPECT_EQ(Standard(In(u"r.bin")).on_disk_data_size, static_cast<int64_t>(fresh.size()));  // data kept
  ReleaseTransferKey(f, &tk);
}

// A restart to an empty version: the file takes its size 0 (a size of 0 in
// the restart's metadata is the version's, not a size left out).
TEST_F(CloudFiles, ARestartToAnEmptyVersionEmptiesTheFile) {
  Server server;
  server.bytes = Content(3 * 4096);
  TestProvider p;
  ASSERT_EQ(p.Connect(kRoot), kOk);
  p.SetOnFetch([&](const Seen& s) { server.Answer(s); });
  ASSERT_EQ(Create(kRoot, u"e.bin", 3 * 4096, Identity(8)), kOk);
  {
    File h = OpenAttr(In(u"e.bin"));
    ASSERT_EQ(HydratePlaceholder(h, 0, -1, 0), kOk);
  }
  File f = OpenAttr(In(u"e.bin"));
  TransferKey tk = 0;
  ASSERT_EQ(GetTransferKey(f, &tk), kOk);
  FsMetadata md;
  md.basic_info.last_write_time = 132000000000000000ull + 80000000;
  md.file_size = 0;
  ASSERT_EQ(RestartWith(p.key, tk, &md, Identity(12, 'e')), kOk);
  ReleaseTransferKey(f, &tk);
  EXPECT_EQ(f.Size(), 0);
  EXPECT_EQ(Standard(In(u"e.bin")).in_sync_state, kInSync);
}

// Another program's save into a file the provider is about to replace with
// a new version (its transfer key already taken, or just before an update
// to another size): the restart and the new size are refused and the save
// stays, told to the directory watch as that program's; once the file is
// marked in sync as it is (the provider has kept it), the restart goes on.
TEST_F(CloudFiles, AnotherProgramsSaveIsNeitherRestartedNorCutByANewVersion) {
  Server server;
  server.bytes = Content(3 * 4096);
  TestProvider p;
  ASSERT_EQ(p.Connect(kRoot), kOk);
  p.SetOnFetch([&](const Seen& s) { server.Answer(s); });
  const std::string mine = "the user's save, longer than nothing but not a whole block";
  for (const bool restart : {true, false}) {
    SCOPED_TRACE(restart ? "restart" : "update to another size");
    const std::u16string name = restart ? u"s.bin" : u"u.bin";
    ASSERT_EQ(Create(kRoot, name.c_str(), 3 * 4096, Identity(8)), kOk);
    {
      File h = OpenAttr(In(name));
      ASSERT_EQ(HydratePlaceholder(h, 0, -1, 0), kOk);
    }
    File f = OpenAttr(In(name));
    TransferKey tk = 0;
    if (restart) {
      ASSERT_EQ(GetTransferKey(f, &tk), kOk);
    }
    std::ofstream(HostOf(In(name)), std::ios::binary | std::ios::trunc) << mine;
    EXPECT_FALSE(IsPlaceholderLayerChange(HostOf(In(name))));
    FsMetadata md;
    md.basic_info.last_write_time = 132000000000000000ull + 90000000;
    md.file_size = 5 * 4096;
    const std::string id = Identity(12, 'n');
    int64_t usn = 0;
    if (restart)
      EXPECT_EQ(RestartWith(p.key, tk, &md, id), kHrNotInSync);
    else
      EXPECT_EQ(UpdatePlaceholder(f, &md, nullptr, 0, nullptr, 0, update_flag::kMarkInSync, &usn), kHrNotInSync);
    EXPECT_EQ(ReadAll(In(name), 4096), mine);
    EXPECT_EQ(Standard(In(name)).in_sync_state, kNotInSync);
    EXPECT_FALSE(IsPlaceholderLayerChange(HostOf(In(name))));
    // Kept by the provider (marked in sync as it is): the new version comes.
    ASSERT_EQ(SetInSyncState(f, kInSync, 0, &usn), kOk);
    if (restart) {
      EXPECT_EQ(RestartWith(p.key, tk, &md, id), kOk);
      ReleaseTransferKey(f, &tk);
    } else {
      EXPECT_EQ(UpdatePlaceholder(f, &md, nullptr, 0, nullptr, 0, update_flag::kMarkInSync, &usn), kOk);
    }
    EXPECT_EQ(f.Size(), 5 * 4096);
  }
}

// Another program's save in place (truncate, then write) that lands between
// two steps of the layer's replacement of the file with another version (a
// restart of its hydration, an update that dehydrates it), or between a
// transfer's look for what is missing and its write: the save stays whole,
// the file is not in sync, and the watch does not take the save for the
// layer's (the update's last steps would give the file the new version's
// size and time, and its dehydration would then drop the save).
TEST_F(CloudFiles, ASaveBetweenTheStepsOfAReplacementStaysTheUsers) {
  Server server;
  server.bytes = Content(3 * 4096);
  TestProvider p;
  ASSERT_EQ(p.Connect(kRoot), kOk);
  p.SetOnFetch([&](const Seen& s) { server.Answer(s); });
  struct Unhook {
    ~Unhook() {
      SetCreateStepHookForTesting(nullptr);
      SetHoleLookHookForTesting(nullptr);
    }
  } unhook;
  const char* const steps[] = {"update noted", "update emptied", "update attributes",
                               "update sized", "update timed", "update recorded"};
  int n = 0;
  for (const bool restart : {true, false}) {
    for (const char* step : steps) {
      SCOPED_TRACE(std::string(restart ? "restart" : "update and dehydrate") + ", the save after " + step);
      const std::u16string name = u"r" + std::u16string(1, static_cast<char16_t>(u'a' + n++)) + u".bin";
      const fs::path host = HostOf(In(name));
      ASSERT_EQ(Create(kRoot, name.c_str(), 3 * 4096, Identity(8)), kOk);
      {
        File h = OpenAttr(In(name));
        ASSERT_EQ(HydratePlaceholder(h, 0, -1, 0), kOk);
      }
      const std::string mine = "the user's save " + std::string(step) + std::string(n * 7, 'm');
      std::atomic<bool> saved{false};
      SetCreateStepHookForTesting([&](const char* at) {
        if (std::string(at) != step || saved.exchange(true)) return;
        std::ofstream(host, std::ios::binary | std::ios::trunc) << mine;
      });
      FsMetadata md;
      md.basic_info.last_write_time = 132000000000000000ull + 90000000;
      md.basic_info.file_attributes = fattr::kNormal;
      md.file_size = 5 * 4096;
      const std::string id = Identity(12, 'n');
      File f = OpenAttr(In(name));
      HResult hr;
      if (restart) {
        TransferKey tk = 0;
        ASSERT_EQ(GetTransferKey(f, &tk), kOk);
        hr = RestartWith(p.key, tk, &md, id);
        ReleaseTransferKey(f, &tk);
      } else {
        int64_t usn = 0;
        hr = UpdatePlaceholder(f, &md, id.data(), static_cast<uint32_t>(id.size()), nullptr, 0,
                               update_flag::kDehydrate | update_flag::kMarkInSync, &usn);
      }
      SetCreateStepHookForTesting(nullptr);
      ASSERT_TRUE(saved);
      EXPECT_NE(hr, kOk) << "the new version took the place of the save";
      EXPECT_FALSE(IsPlaceholderLayerChange(host));
      EXPECT_EQ(Standard(In(name)).in_sync_state, kNotInSync);
      EXPECT_EQ(Diff(ReadAll(In(name), 8 * 4096), mine), "");
    }
  }
  // A transfer: the save lands after its look for what is missing, before
  // the server's bytes go in.
  ASSERT_EQ(Create(kRoot, u"t.bin", 3 * 4096, Identity(8)), kOk);
  const fs::path host = HostOf(In(u"t.bin"));
  ASSERT_EQ(::chmod(host.c_str(), 0644), 0);
  const std::string mine = "a save in place while the first block comes";
  std::atomic<bool> saved{false};
  SetHoleLookHookForTesting([&](int, uint64_t) {
    if (saved.exchange(true)) return;
    std::ofstream(host, std::ios::binary | std::ios::trunc) << mine;
  });
  {
    File h = OpenAttr(In(u"t.bin"));
    HydratePlaceholder(h, 0, -1, 0);
  }
  SetHoleLookHookForTesting(nullptr);
  ASSERT_TRUE(saved);
  EXPECT_FALSE(IsPlaceholderLayerChange(host));
  EXPECT_EQ(Standard(In(u"t.bin")).in_sync_state, kNotInSync);
  EXPECT_EQ(Diff(ReadAll(In(u"t.bin"), 8 * 4096), mine), "");
  ASSERT_EQ(DisconnectSyncRoot(p.key), kOk);
}

// The engine's update to another version (a new size and time) while a
// fetch of the old one is open: that fetch ends, its late bytes are not
// taken (the old version's bytes never land in the new one), and its reader
// asks again and gets the new version.
TEST_F(CloudFiles, AnUpdateToAnotherVersionEndsTheOpenFetch) {
  SetMachineSetting("cloudfiles.fetch_timeout_ms", "20000");
  Server server;
  server.bytes = Content(3 * 4096);
  server.Hold(true);
  TestProvider p;
  ASSERT_EQ(p.Connect(kRoot), kOk);
  p.SetOnFetch([&](const Seen& s) { server.Answer(s); });
  ASSERT_EQ(Create(kRoot, u"v.bin", 3 * 4096, Identity(8)), kOk);
  std::string got_bytes;
  std::thread reader([&] {
    std::string b(8 * 4096, '\0');
    uint32_t got = 0;
    if (notepad.Read(In(u"v.bin"), 0, b.data(), static_cast<uint32_t>(b.size()), &got)) got_bytes = b.substr(0, got);
  });
  ASSERT_TRUE(server.WaitForAsk());
  Seen first;
  ASSERT_TRUE(p.WaitFor(callback_type::kFetchData, 1, &first));
  const std::string fresh = Content(2 * 4096 + 5).substr(5);
  {
    File f = OpenAttr(In(u"v.bin"));
    FsMetadata md;
    md.basic_info.last_write_time = 132000000000000000ull + 90000000;
    md.file_size = static_cast<int64_t>(fresh.size());
    int64_t usn;
    ASSERT_EQ(UpdatePlaceholder(f, &md, nullptr, 0, nullptr, 0, update_flag::kMarkInSync, &usn), kOk);
  }
  EXPECT_EQ(TestProvider::Send(first.connection, first.transfer, 0, server.bytes.substr(0, 8192), 0), kHrCancelled);
  {
    std::lock_guard<std::mutex> lock(server.mu);
    server.bytes = fresh;
  }
  server.Hold(false);
  reader.join();
  EXPECT_EQ(Diff(got_bytes, fresh), "");
  EXPECT_EQ(Diff(ReadAll(In(u"v.bin"), 8 * 4096), fresh), "");
  EXPECT_EQ(Standard(In(u"v.bin")).in_sync_state, kInSync);
}

long long StressSeconds() {
  const char* v = std::getenv("QUENBOX_STRESS_SECONDS");
  return v && std::atoll(v) > 0 ? std::atoll(v) : 2;
}

// Sixteen readers (programs and plat's own reads), a loop that dehydrates
// and hydrates, and a writer, on one file, for a bounded time. Every read
// gives the server's bytes or the writer's, never zeros; no write is lost;
// an idle file ends in sync with its last-write time.
TEST_F(CloudFiles, ReadersAWriterAndDehydrationsOnOneFile) {
  SetMachineSetting("cloudfiles.fetch_timeout_ms", "30000");
  const char* seed_text = std::getenv("QUENBOX_STRESS_SEED");
  const unsigned seed = seed_text ? static_cast<unsigned>(std::atoll(seed_text)) : std::random_device{}();
  SCOPED_TRACE("QUENBOX_STRESS_SEED=" + std::to_string(seed));
  const size_t size = 16 * 4096 + 123;
  Server server;
  server.bytes = Content(size);  // upper-case letters; the writer's are lower-case
  const std::string original = server.bytes;
  TestProvider p;
  ASSERT_EQ(p.Connect(kRoot, 6), kOk);  // plat's reads fetch too
  p.SetOnFetch([&](const Seen& s) { server.Answer(s); });
  ASSERT_EQ(Create(kRoot, u"s.bin", size, Identity(8)), kOk);
  const std::u16string path = In(u"s.bin");

  std::mutex model_mu;         // the writer and the "upload" of the loop
  std::string model = original;  // what the file must hold
  bool dirty = false;
  std::atomic<bool> stop{false};
  std::atomic<long> reads{0}, bad{0}, failed{0}, writes{0}, dehydrations{0};
  auto check = [&](uint64_t at, const char* b, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
      char c = b[i];
      if (c != original[at + i] && !(c >= 'a' && c <= 'z')) {
        if (bad.fetch_add(1) == 0) ADD_FAILURE() << "byte " << (at + i) << " read as " << int(c);
        return;
      }
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      std::mt19937 rng(seed + i);
      cfsim::Program prog{{u"C:\\Windows\\reader.exe", static_cast<uint32_t>(1000 + i), 0}};
      File own;
      if (i % 4 == 0) own = File::Open(path, faccess::kGenericRead, fshare::kAll, fdisp::kOpenExisting);
      std::string b(20000, '\0');
      while (!stop) {
        uint64_t at = rng() % size;
        uint32_t len = 1 + rng() % 20000;
        uint32_t got = 0;
        bool ok = i % 4 == 0 ? own.ReadAt(at, b.data(), len, &got) : prog.Read(path, at, b.data(), len, &got);
        if (!ok) {
          if (failed.fetch_add(1) == 0) ADD_FAILURE() << "reader " << i << " failed with " << LastError();
          continue;
        }
        check(at, b.data(), got);
        reads.fetch_add(1);
      }
    });
  }
  threads.emplace_back([&] {
    std::mt19937 rng(seed + 100);
    File w = File::Open(path, faccess::kGenericWrite, fshare::kAll, fdisp::kOpenExisting);
    while (!stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20 + rng() % 30));  // a user's pace
      uint64_t at = rng() % (size - 64);
      std::string text(1 + rng() % 64, static_cast<char>('a' + rng() % 26));
      std::lock_guard<std::mutex> lock(model_mu);
      uint32_t n = 0;
      if (!w.WriteAt(at, text.data(), static_cast<uint32_t>(text.size()), &n)) {
        ADD_FAILURE() << "write failed with " << LastError();
        continue;
      }
      model.replace(at, text.size(), text);
      dirty = true;
      writes.fetch_add(1);
    }
  });
  FileTime uploaded_time = 0;
  threads.emplace_back([&] {
    File f = OpenAttr(path);
    while (!stop) {
      HResult hr = DehydratePlaceholder(f, 0, -1, 0);
      if (hr == kOk) {
        dehydrations.fetch_add(1);
      } else if (hr == kHrNotInSync) {
        // The engine's upload: the server takes the file as it is now.
        std::lock_guard<std::mutex> lock(model_mu);
        std::string now = ReadAll(path, size);
        EXPECT_EQ(Diff(now, model), "");
        {
          std::lock_guard<std::mutex> s(server.mu);
          server.bytes = now;
        }
        int64_t usn;
        EXPECT_EQ(SetInSyncState(f, kInSync, 0, &usn), kOk);
        GetFileTimes(path, nullptr, nullptr, &uploaded_time);
        dirty = false;
      } else {
        EXPECT_EQ(hr, kHrInUse);
      }
      EXPECT_EQ(HydratePlaceholder(f, 0, -1, 0), kOk);
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(StressSeconds()));  // the run's length, not a wait
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_GT(reads.load(), 0);
  EXPECT_GT(writes.load(), 0);
  EXPECT_GT(dehydrations.load(), 0);
  // Nothing lost; the size kept; in sync with its time when nothing was
  // written since the last upload.
  EXPECT_EQ(Diff(ReadAll(path, size), model), "");
  // All on disk: readable to a plain open (the read bits lent for the opens
  // of the dehydrated file were not put back over the hydration's).
  struct stat st;
  ASSERT_EQ(::stat(HostOf(path).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0444, 0444u);
  FileAttributeData d;
  ASSERT_TRUE(GetFileAttributesEx(path, &d));
  EXPECT_EQ(d.size(), size);
  if (!dirty && uploaded_time) {
    EXPECT_EQ(d.last_write_time.value(), uploaded_time);
    EXPECT_EQ(Standard(path).in_sync_state, kInSync);
  }
  // Idle again: a last cycle keeps size, time and in-sync.
  {
    File f = OpenAttr(path);
    int64_t usn;
    {
      std::lock_guard<std::mutex> s(server.mu);
      server.bytes = model;
    }
    ASSERT_EQ(SetInSyncState(f, kInSync, 0, &usn), kOk);
    FileTime t0 = 0;
    ASSERT_TRUE(GetFileTimes(path, nullptr, nullptr, &t0));
    // A fetch the last readers raised may still be on its way through the
    // provider (they found the data settled by another transfer and left):
    // the dehydration is refused as in use until it is answered.
    HResult dehydrated = DehydratePlaceholder(f, 0, -1, 0);
    for (int i = 0; dehydrated == kHrInUse && i < 3000; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      dehydrated = DehydratePlaceholder(f, 0, -1, 0);
    }
    ASSERT_EQ(dehydrated, kOk);
    EXPECT_EQ(Diff(ReadAll(path, size), model), "");
    FileTime t1 = 0;
    ASSERT_TRUE(GetFileTimes(path, nullptr, nullptr, &t1));
    EXPECT_EQ(t1, t0);
    EXPECT_EQ(Standard(path).in_sync_state, kInSync);
  }
  // Every dehydration's notice has reached the provider before it goes.
  EXPECT_TRUE(p.WaitFor(callback_type::kNotifyDehydrateCompletion, static_cast<size_t>(dehydrations.load()) + 1));
  std::cout << "reads " << reads << ", writes " << writes << ", dehydrations " << dehydrations << "\n";
}


// ---- The backend seam ------------------------------------------------------------

// A backend that records the layer's change notices, answers "open with
// data access" for one file, and gives `backing` (the root's own folder
// when empty) as the backing folder of every root.
struct RecordingBackend : Backend {
  std::mutex mu;
  std::map<ino_t, uint32_t> changed;  // what was told of each file since the last Take
  std::atomic<ino_t> open_ino{0};
  fs::path backing;
  bool IsOpenWithDataAccess(dev_t, ino_t ino) override { return ino == open_ino.load(); }
  std::condition_variable cv;
  void FileChanged(dev_t, ino_t ino, uint32_t what) override {
    std::lock_guard<std::mutex> lock(mu);
    changed[ino] |= what;
    cv.notify_all();
  }
  int OpenBackingFolder(const fs::path& root) override {
    return ::open((backing.empty() ? root : backing).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  // What was told of the file, once it is `want` or after a while: the
  // notice of a transfer's end comes from the provider's thread, after the
  // reader it completed may have returned.
  uint32_t Take(ino_t ino, std::optional<uint32_t> want = std::nullopt) {
    std::unique_lock<std::mutex> lock(mu);
    if (want) cv.wait_for(lock, std::chrono::seconds(10), [&] { return changed[ino] == *want; });
    uint32_t w = changed[ino];
    changed.clear();
    return w;
  }
};
struct BackendInstalled {
  explicit BackendInstalled(Backend* b) { SetBackend(b); }
  ~BackendInstalled() { SetBackend(nullptr); }
};

// The backend hears of every change the layer makes to a file's data or
// metadata, and a file it has open with data access keeps its data.
TEST_F(CloudFiles, TheBackendIsToldOfChangesAndAskedBeforeADehydration) {
  RecordingBackend backend;
  BackendInstalled installed(&backend);
  Server server;
  server.bytes = Content(2 * 4096 + 9);
  TestProvider p;
  ASSERT_EQ(p.Connect(kRoot), kOk);
  p.SetOnFetch([&](const Seen& s) { server.Answer(s); });
  ASSERT_EQ(Create(kRoot, u"n.bin", static_cast<int64_t>(server.bytes.size()), Identity(8)), kOk);
  struct stat st;
  ASSERT_EQ(::stat(HostOf(In(u"n.bin")).c_str(), &st), 0);
  const ino_t ino = st.st_ino;
  const int64_t size = static_cast<int64_t>(server.bytes.size());
  File f = OpenAttr(In(u"n.bin"));
  ASSERT_TRUE(f);
  int64_t usn;
  TransferKey tk = 0;
  ASSERT_EQ(GetTransferKey(f, &tk), kOk);
  struct Step {
    const char* what;
    std::function<HResult()> run;
    HResult hr;
    uint32_t told;       // notice bits expected for the file
    int64_t on_disk;     // bytes on disk after the step
  };
  const std::vector<Step> steps = {
      {"a read's transfers",
       [&] {
         std::string b(server.bytes.size(), '\0');
         uint32_t got = 0;
         if (!notepad.Read(In(u"n.bin"), 0, b.data(), static_cast<uint32_t>(b.size()), &got)) return kHrUnsuccessful;
         return b == server.bytes ? kOk : kHrUnsuccessful;
       },
       kOk, file_change::kData | file_change::kMetadata, size},
      {"an update of the times",
       [&] {
         FsMetadata md;
         md.basic_info.last_write_time = 132000000000000000ull;
         return UpdatePlaceholder(f, &md, nullptr, 0, nullptr, 0, update_flag::kMarkInSync, &usn);
       },
       kOk, file_change::kMetadata, size},
      {"a dehydration while the backend has the file open",
       [&] {
         backend.open_ino = ino;
         HResult hr = DehydratePlaceholder(f, 0, -1, 0);
         backend.open_ino = 0;
         return hr;
       },
       kHrInUse, 0, size},
      {"an update to another version with its dehydration while the backend has the file open",
       [&] {
         backend.open_ino = ino;
         FsMetadata md;
         md.basic_info.last_write_time = 132100000000000000ull;
         md.file_size = size + 4096;
         const HResult hr = UpdatePlaceholder(
             f, &md, nullptr, 0, nullptr, 0,
             update_flag::kPassthroughFsMetadata | update_flag::kDehydrate | update_flag::kMarkInSync, &usn);
         backend.open_ino = 0;
         // Refused whole: the old version stays, its bytes with it.
         EXPECT_EQ(f.Size(), size);
         return hr;
       },
       kHrInUse, 0, size},
      {"a dehydration", [&] { return DehydratePlaceholder(f, 0, -1, 0); }, kOk,
       file_change::kData | file_change::kMetadata, 0},
      {"a restart of the hydration",
       [&] { return RestartWith(p.key, tk, nullptr, ""); },
       kOk, file_change::kData | file_change::kMetadata, 0},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    backend.Take(ino);
    EXPECT_EQ(s.run(), s.hr);
    EXPECT_EQ(backend.Take(ino, s.told), s.told);
    EXPECT_EQ(Standard(In(u"n.bin")).on_disk_data_size, s.on_disk);
  }
  ReleaseTransferKey(f, &tk);
}

// With a backing folder apart from the root's host path (as under a mount),
// the layer makes, lists and finds the root's files there, and a backend's
// read through ReadRange is served from the provider into the backing file.
TEST_F(CloudFiles, TheLayersOwnAccessGoesThroughTheBackingFolder) {
  RecordingBackend backend;
  backend.backing = HostOf(kRoot2);
  BackendInstalled installed(&backend);
  Server server;
  server.bytes = Content(3 * 4096 + 5);
  TestProvider p;
  ASSERT_EQ(p.Connect(kRoot), kOk);
  p.SetOnFetch([&](const Seen& s) { server.Answer(s); });
  ASSERT_EQ(Create(kRoot, u"a.bin", static_cast<int64_t>(server.bytes.size()), Identity(8)), kOk);
  EXPECT_TRUE(fs::exists(HostOf(In2(u"a.bin"))));
  EXPECT_FALSE(fs::exists(HostOf(In(u"a.bin"))));
  EXPECT_EQ(Create(kRoot, u"A.BIN", 1, Identity(8)), kHrFileExists);  // the backing folder's names

  const fs::path host = HostOf(In(u"a.bin"));
  int fdesc = OpenBackingFile(host, O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fdesc, 0) << errno;
  std::string b(server.bytes.size() + 10, '\0');
  uint32_t got = 0;
  CancelToken token;
  Requester who{u"C:\\Windows\\viewer.exe", 99, 0};
  EXPECT_TRUE(ReadRange(fdesc, host, 0, b.data(), static_cast<uint32_t>(b.size()), &got, who, &token))
      << LastError();
  ::close(fdesc);
  b.resize(got);
  EXPECT_EQ(Diff(b, server.bytes), "");
  Seen fetch;
  ASSERT_TRUE(p.WaitFor(callback_type::kFetchData, 1, &fetch));
  EXPECT_EQ(fetch.image, u"C:\\Windows\\viewer.exe");
  EXPECT_EQ(fetch.volume + fetch.path, In(u"a.bin"));
  // The watch's question finds the file in the backing folder too.
  EXPECT_TRUE(IsPlaceholderLayerChange(host));
}
}  // namespace
}  // namespace plat::cf
