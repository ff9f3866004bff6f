// Placeholders made by a process that is killed (SIGKILL) while it makes
// them: at each step of the layer's creates, and at seeded moments of a run
// of many batches. Afterwards every name is either absent or a whole
// placeholder with its record (the server's size, times, attributes and
// identity, in sync, its data not on disk and no reader let in); nothing
// else is left in the folder; a create of an absent name again makes it
// whole, and a file another program makes there is no placeholder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "helpers/placeholder_shape.h"
#include "plat/cloudfiles.h"
#include "plat/errors.h"
#include "plat/file.h"
#include "plat/path.h"
#include "plat/utf.h"
#include "testing/machine_fixture.h"

extern char** environ;

namespace plat::cf {
namespace {

namespace fs = std::filesystem;
using plat::testing::PlaceholderShape;
using plat::testing::ShapeOf;

constexpr char16_t kRoot[] = u"C:\\Users\\me\\Drive";

std::u16string In(std::u16string_view rel) { return std::u16string(kRoot) + u"\\" + std::u16string(rel); }

struct Child {
  pid_t pid = -1;
  int out = -1;  // its standard output
};

Child Spawn(const std::vector<std::string>& args) {
  static const fs::path helper = plat::testing::TestHelper("plat_helper_placeholder_maker");
  std::vector<const char*> argv{helper.c_str()};
  for (auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  int fds[2];
  Child c;
  if (::pipe(fds) != 0) return c;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  if (posix_spawn(&c.pid, helper.c_str(), &fa, nullptr, const_cast<char**>(argv.data()), environ) != 0) c.pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  c.out = fds[0];
  return c;
}

std::string ReadLine(int fd) {
  std::string line;
  char ch;
  while (::read(fd, &ch, 1) == 1 && ch != '\n') line.push_back(ch);
  return line;
}

// How the child ended: its exit code, or 128 + the signal that ended it.
int Reap(Child& c) {
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  ::close(c.out);
  return WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

// What the folder holds of `names` after a kill: the whole ones counted,
// a failure for each that is neither absent nor whole, and for any other
// name in the folder.
struct Left {
  int whole = 0, absent = 0, plain_folders = 0;
};
void CheckInto(std::u16string_view folder, const std::set<std::string>& names, bool all, Left& left) {
  const fs::path dir = HostPathOf(folder);
  std::error_code ec;
  if (all) {
    for (const auto& entry : fs::directory_iterator(dir, ec))
      EXPECT_TRUE(names.count(entry.path().filename().string())) << "left in the folder: " << entry.path();
  }
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const std::u16string path = std::u16string(folder) + u"\\" + Utf8To16(name);
    const fs::path host = dir / name;
    struct stat st;
    if (::lstat(host.c_str(), &st) != 0) {
      ++left.absent;
      continue;
    }
    const PlaceholderShape shape = ShapeOf(name);
    File f = File::Open(path, 0, fshare::kAll, fdisp::kOpenExisting, fflag::kBackupSemantics);
    ASSERT_TRUE(f) << plat::LastError();
    std::vector<uint8_t> buf(64 + 4096);
    uint32_t got = 0;
    const HResult hr = GetPlaceholderInfo(f, kPlaceholderInfoStandard, buf.data(), static_cast<uint32_t>(buf.size()), &got);
    if (shape.folder) {
      ASSERT_TRUE(S_ISDIR(st.st_mode));
      // A folder holds no data: one cut before its record is a plain empty
      // folder, which the engine makes a placeholder when it finds it.
      if (hr == kHrNotACloudFile) {
        EXPECT_TRUE(fs::is_empty(host));
        ++left.plain_folders;
        continue;
      }
    }
    ASSERT_EQ(hr, kOk) << "a file under its name without its record";
    PlaceholderStandardInfo info;
    std::memcpy(&info, buf.data(), sizeof info);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()) + 60, info.file_identity_length), shape.identity);
    EXPECT_EQ(info.in_sync_state, kInSync);
    EXPECT_EQ(info.on_disk_data_size, 0);
    EXPECT_EQ(info.modified_data_size, 0);
    FileAttributeData d;
    ASSERT_TRUE(GetFileAttributesEx(path, &d));
    EXPECT_EQ(d.last_write_time.value(), shape.last_write);
    EXPECT_EQ(d.creation_time.value(), shape.creation);
    if (!shape.folder) {
      EXPECT_EQ(static_cast<int64_t>(d.size()), shape.size);
      EXPECT_EQ(st.st_blocks, 0);
      EXPECT_EQ((d.attributes & fattr::kReadOnly) != 0, (shape.attributes & fattr::kReadOnly) != 0);
      EXPECT_EQ((d.attributes & fattr::kOffline) != 0, shape.size > 0);
      // No program reads zeros where the server's bytes are missing.
      if (shape.size > 0) {
        EXPECT_EQ(st.st_mode & 0444, 0u);
      }
    }
    ++left.whole;
  }
}
// `all`: the names are all the folder may hold.
Left Check(std::u16string_view folder, const std::set<std::string>& names, bool all = true) {
  Left left;
  CheckInto(folder, names, all, left);
  return left;
}

PlaceholderCreateInfo EntryOf(const std::u16string& name, const PlaceholderShape& s) {
  PlaceholderCreateInfo e;
  e.relative_file_name = name.c_str();
  e.fs_metadata.basic_info.file_attributes = s.attributes;
  e.fs_metadata.basic_info.creation_time = s.creation;
  e.fs_metadata.basic_info.last_access_time = s.last_write;
  e.fs_metadata.basic_info.last_write_time = s.last_write;
  e.fs_metadata.file_size = s.size;
  e.file_identity = s.identity.data();
  e.file_identity_length = static_cast<uint32_t>(s.identity.size());
  e.flags = kCreateFlagMarkInSync;
  return e;
}

// The next run after the kill: a create of an absent name makes it whole
// (every other one, from the first); on the others another program makes a
// file of its own, which no record left by the kill takes for a placeholder.
void AfterTheKill(std::u16string_view folder, const std::set<std::string>& names) {
  int k = 0;
  std::set<std::string> remade;
  for (const std::string& name : names) {
    const std::u16string path = std::u16string(folder) + u"\\" + Utf8To16(name);
    if (PathFileExists(path) || ShapeOf(name).folder) continue;
    if (k++ % 2 == 0) {
      const std::u16string wide = Utf8To16(name);
      const PlaceholderShape shape = ShapeOf(name);
      PlaceholderCreateInfo e = EntryOf(wide, shape);
      EXPECT_EQ(CreatePlaceholders(folder, &e, 1, 0, nullptr), kOk) << name;
      remade.insert(name);
      continue;
    }
    File f = File::Open(path, faccess::kGenericWrite, fshare::kAll, fdisp::kCreateNew);
    ASSERT_TRUE(f) << name;
    uint32_t n = 0;
    ASSERT_TRUE(f.WriteAt(0, "mine", 4, &n));
    f.Close();
    File a = File::Open(path, 0, fshare::kAll, fdisp::kOpenExisting);
    std::vector<uint8_t> buf(64 + 4096);
    uint32_t got = 0;
    EXPECT_EQ(GetPlaceholderInfo(a, kPlaceholderInfoStandard, buf.data(), static_cast<uint32_t>(buf.size()), &got),
              kHrNotACloudFile)
        << name << ": a record the kill left took another program's file";
  }
  if (!remade.empty()) {
    EXPECT_EQ(Check(folder, remade, false).whole, static_cast<int>(remade.size()));
  }
}

class CloudFilesKill : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    fs::create_directories(HostPathOf(kRoot), ec);
    SyncRegistration reg;
    reg.provider_name = u"TestProvider";
    reg.provider_version = u"1.0.0";
    SyncPolicies pol;
    pol.hydration_primary = kHydrationPolicyFull;
    ASSERT_EQ(RegisterSyncRoot(kRoot, reg, pol, 0), kOk);
  }
  // A new folder of the root for one case.
  std::u16string Folder() {
    const std::u16string f = In(u"case" + Utf8To16(std::to_string(cases_++)));
    std::error_code ec;
    fs::create_directories(HostPathOf(f), ec);
    return f;
  }
  int cases_ = 0;
};

// A batch killed at one of its steps, for each step of batches of one, of a
// few and of more than the layer makes at once (64), the long one at seeded
// steps and around the end of its first part.
TEST_F(CloudFilesKill, AKillAtAnyStepOfACreateLeavesEachNameAbsentOrWhole) {
  const char* seed_text = std::getenv("QUENBOX_STRESS_SEED");
  const unsigned seed = seed_text ? static_cast<unsigned>(std::atoll(seed_text)) : std::random_device{}();
  SCOPED_TRACE("QUENBOX_STRESS_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int count : {1, 12, 70}) {
    SCOPED_TRACE("a batch of " + std::to_string(count));
    std::set<std::string> names;
    for (int i = 0; i < count; ++i) names.insert(plat::testing::ShapeName(0, i));
    // The steps a whole batch takes.
    const std::u16string whole = Folder();
    Child c = Spawn({"step", Utf16To8(whole), std::to_string(count), "-1"});
    ASSERT_GT(c.pid, 0);
    const long steps = std::atol(ReadLine(c.out).c_str());
    ASSERT_EQ(Reap(c), 0);
    ASSERT_GT(steps, count);
    EXPECT_EQ(Check(whole, names).whole, count);
    std::set<long> at;
    if (steps <= 120) {
      for (long k = 0; k < steps; ++k) at.insert(k);
    } else {
      // The first part (64 entries) ends with its commit and its names.
      for (long k = 64 * 5 - 8; k < 64 * 5 + 24 && k < steps; ++k) at.insert(k);
      while (at.size() < 60) at.insert(std::uniform_int_distribution<long>(0, steps - 1)(rng));
    }
    int whole_after = 0, absent_after = 0;
    for (long k : at) {
      SCOPED_TRACE("killed at step " + std::to_string(k));
      const std::u16string folder = Folder();
      Child kill = Spawn({"step", Utf16To8(folder), std::to_string(count), std::to_string(k)});
      ASSERT_GT(kill.pid, 0);
      ASSERT_EQ(Reap(kill), 128 + SIGKILL);
      const Left left = Check(folder, names);
      whole_after += left.whole;
      absent_after += left.absent;
      AfterTheKill(folder, names);
      if (HasFatalFailure() || HasFailure()) return;
    }
    // Kills came both before and after names were made.
    EXPECT_GT(whole_after, 0);
    EXPECT_GT(absent_after, 0);
  }
}

// A process making batch after batch, killed at seeded moments: whatever
// it had made by then is whole, nothing half made is left.
TEST_F(CloudFilesKill, AKillAtASeededMomentOfManyBatchesLeavesOnlyWholePlaceholders) {
  const char* seed_text = std::getenv("QUENBOX_STRESS_SEED");
  const unsigned seed = seed_text ? static_cast<unsigned>(std::atoll(seed_text)) : std::random_device{}();
  SCOPED_TRACE("QUENBOX_STRESS_SEED=" + std::to_string(seed));
  std::mt19937 rng(seed);
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::u16string folder = Folder();
    Child c = Spawn({"loop", Utf16To8(folder), std::to_string(rng())});
    ASSERT_GT(c.pid, 0);
    ASSERT_EQ(ReadLine(c.out), "made");
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40000)(rng)));
    ::kill(c.pid, SIGKILL);
    ASSERT_EQ(Reap(c), 128 + SIGKILL);
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(HostPathOf(folder), ec)) names.insert(entry.path().filename().string());
    for (const std::string& name : names) {
      const bool ours = name.rfind("dir", 0) == 0 || (name.rfind("f", 0) == 0 && name.size() > 4 &&
                                                       name.compare(name.size() - 4, 4, ".dat") == 0);
      EXPECT_TRUE(ours) << "left in the folder: " << name;
    }
    const Left left = Check(folder, names);
    EXPECT_GT(left.whole, 0);
    if (HasFailure()) return;
  }
}

// What a new process finds of a file (placeholder_maker look).
struct Looked {
  uint32_t in_sync = 99;
  long long modified = -1, on_disk = -1;
  unsigned long long last_write = 0;
  int provider_bytes = -1;
};
Looked LookInANewProcess(const std::u16string& path) {
  Looked l;
  Child c = Spawn({"look", Utf16To8(path)});
  const std::string line = ReadLine(c.out);
  EXPECT_EQ(Reap(c), 0) << line;
  std::sscanf(line.c_str(), "%u %lld %lld %llu %d", &l.in_sync, &l.modified, &l.on_disk, &l.last_write,
              &l.provider_bytes);
  return l;
}

// A file of several blocks, neither read-only nor empty: the provider's
// transfer of it writes data.
std::string LandingName(int n) {
  for (int i = 0;; ++i) {
    const std::string name = "land" + std::to_string(n) + "_" + std::to_string(i) + ".dat";
    const PlaceholderShape s = ShapeOf(name);
    if (!s.folder && s.size > 3 * 4096 && !(s.attributes & fattr::kReadOnly)) return name;
  }
}

// The provider's process killed (SIGKILL) after a transfer wrote the data
// of a placeholder and before the layer put the file's time back: the next
// process finds the file as the transfer would have left it (in sync, the
// server's time, nothing written by a program, the provider's bytes), not
// as another program's write. A program's write after the kill, though,
// stays a write: not in sync, with its own time.
TEST_F(CloudFilesKill, AKillInsideATransfersWriteLeavesTheFileAsTheTransferWould) {
  const std::u16string folder = Folder();
  const auto killInTheWrite = [&](const std::string& name, struct stat* st) {
    const fs::path host = HostPathOf(folder) / name;
    Child c = Spawn({"land", Utf16To8(folder), name, "60000"});
    ASSERT_GT(c.pid, 0);
    ASSERT_EQ(ReadLine(c.out), "made");
    // The data is down (blocks on disk) and the time is the write's.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((::stat(host.c_str(), st) != 0 || st->st_blocks == 0) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GT(st->st_blocks, 0) << "the transfer wrote nothing";
    ::kill(c.pid, SIGKILL);
    ASSERT_EQ(Reap(c), 128 + SIGKILL);
    ASSERT_EQ(::stat(host.c_str(), st), 0);
  };

  const std::string kept = LandingName(0);
  const PlaceholderShape shape = ShapeOf(kept);
  struct stat st;
  ASSERT_NO_FATAL_FAILURE(killInTheWrite(kept, &st));
  const Looked l = LookInANewProcess(folder + u"\\" + Utf8To16(kept));
  EXPECT_EQ(l.in_sync, kInSync);
  EXPECT_EQ(l.modified, 0);
  EXPECT_EQ(l.on_disk, shape.size);
  EXPECT_EQ(l.last_write, shape.last_write);
  EXPECT_EQ(l.provider_bytes, 1);
  // Whole on disk: other programs read it too.
  ASSERT_EQ(::stat((HostPathOf(folder) / kept).c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IRUSR, 0u);

  // A program's write after the kill (its time later than a transfer's
  // write could give) is that program's.
  const std::string edited = LandingName(1);
  ASSERT_NO_FATAL_FAILURE(killInTheWrite(edited, &st));
  const fs::path host = HostPathOf(folder) / edited;
  {
    const int fd = ::open(host.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, "mine", 4, 0), 4);
    struct timespec later[2];
    ::clock_gettime(CLOCK_REALTIME, &later[0]);
    later[0].tv_sec += 5;
    later[1] = later[0];
    ASSERT_EQ(::futimens(fd, later), 0);
    ::close(fd);
  }
  const Looked e = LookInANewProcess(folder + u"\\" + Utf8To16(edited));
  EXPECT_EQ(e.in_sync, kNotInSync);
  EXPECT_GT(e.modified, 0);
  EXPECT_NE(e.last_write, ShapeOf(edited).last_write);
  EXPECT_EQ(e.provider_bytes, 0);

  // No note is left behind.
  std::error_code ec;
  size_t notes = 0;
  for (const auto& d : fs::recursive_directory_iterator(fs::path(std::getenv("QUENBOX_MACHINE")) / "cloudfiles", ec))
    notes += d.path().parent_path().extension() == ".landing";
  EXPECT_EQ(notes, 0u);
}

// What a new process finds of a file (placeholder_maker version).
struct Version {
  std::string identity;  // its bytes
  uint32_t in_sync = 99, attributes = 0;
  long long modified = -1, on_disk = -1, size = -1;
  unsigned long long last_write = 0;
};
Version VersionInANewProcess(const std::u16string& path) {
  Version v;
  Child c = Spawn({"version", Utf16To8(path)});
  const std::string line = ReadLine(c.out);
  EXPECT_EQ(Reap(c), 0) << line;
  char hex[2 * 4096 + 1] = {};
  std::sscanf(line.c_str(), "%8192s %u %lld %lld %lld %llu %u", hex, &v.in_sync, &v.modified, &v.on_disk, &v.size,
              &v.last_write, &v.attributes);
  for (size_t k = 0; hex[k] && hex[k + 1]; k += 2)
    v.identity.push_back(static_cast<char>(std::stoi(std::string(hex + k, 2), nullptr, 16)));
  return v;
}

// A placeholder hydrated whole and then given another client's larger,
// later version with its dehydration (an update that dehydrates, or a
// restart of its hydration), the process killed at each step of that: the
// next process finds either the old version (its size, time and identity,
// its data whole on disk or none of it) or the new version's placeholder
// without data, in sync; never the old bytes (padded or cut) booked as the
// new version, nor a file taken for another program's write.
TEST_F(CloudFilesKill, AKillInsideAnUpdateThatDehydratesLeavesTheOldVersionOrTheNewPlaceholder) {
  for (const std::string road : {"update", "restart"}) {
    SCOPED_TRACE(road);
    const std::string name = LandingName(7);
    const PlaceholderShape old = ShapeOf(name), next = plat::testing::NewVersionOf(name);
    const auto check = [&](const std::u16string& folder, int* olds, int* news) {
      const std::u16string path = folder + u"\\" + Utf8To16(name);
      const Version v = VersionInANewProcess(path);
      EXPECT_EQ(v.in_sync, kInSync);
      EXPECT_EQ(v.modified, 0);
      struct stat st;
      ASSERT_EQ(::stat((HostPathOf(folder) / name).c_str(), &st), 0);
      if (v.identity == next.identity) {
        ++*news;
        EXPECT_EQ(v.size, next.size);
        EXPECT_EQ(v.last_write, next.last_write);
        EXPECT_EQ(v.on_disk, 0) << "the old bytes under the new version";
        EXPECT_EQ(st.st_blocks, 0);
        EXPECT_NE(v.attributes & fattr::kOffline, 0u);
        EXPECT_EQ(st.st_mode & 0444, 0u);
        return;
      }
      ASSERT_EQ(v.identity, old.identity) << "neither version's identity";
      ++*olds;
      EXPECT_EQ(v.size, old.size);
      EXPECT_EQ(v.last_write, old.last_write);
      if (v.on_disk == 0) {
        EXPECT_EQ(st.st_blocks, 0);
        EXPECT_NE(v.attributes & fattr::kOffline, 0u);
        EXPECT_EQ(st.st_mode & 0444, 0u);
        return;
      }
      ASSERT_EQ(v.on_disk, old.size) << "part of the old data";
      EXPECT_EQ(v.attributes & fattr::kOffline, 0u);
      std::ifstream in(HostPathOf(folder) / name, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      ASSERT_EQ(static_cast<int64_t>(bytes.size()), old.size);
      for (size_t k = 0; k < bytes.size(); ++k)
        ASSERT_EQ(bytes[k], static_cast<char>('a' + k % 23)) << "at " << k;
    };
    // The steps a whole update takes, and what it leaves.
    const std::u16string whole = Folder();
    Child c = Spawn({"update", Utf16To8(whole), name, road, "-1"});
    ASSERT_GT(c.pid, 0);
    const long steps = std::atol(ReadLine(c.out).c_str());
    ASSERT_EQ(Reap(c), 0);
    ASSERT_GE(steps, 4);
    int olds = 0, news = 0;
    check(whole, &olds, &news);
    ASSERT_EQ(news, 1);
    news = 0;
    for (long k = 0; k < steps; ++k) {
      SCOPED_TRACE("killed at step " + std::to_string(k));
      const std::u16string folder = Folder();
      Child kill = Spawn({"update", Utf16To8(folder), name, road, std::to_string(k)});
      ASSERT_GT(kill.pid, 0);
      ASSERT_EQ(Reap(kill), 128 + SIGKILL);
      check(folder, &olds, &news);
      if (HasFatalFailure()) return;
    }
    // Kills came both before and after the new version was recorded.
    EXPECT_GT(olds, 0);
    EXPECT_GT(news, 0);
  }
}

}  // namespace
}  // namespace plat::cf
