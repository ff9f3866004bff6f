// Files and folders: attributes, opens and share modes (in this process, in
// another one, and against foreign openers), I/O and range locks, times and
// ids, searches, copy/move/replace/delete, folders, volumes, the trash.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <map>
#include <iterator>
#include <string>
#include <vector>

#include "plat/errors.h"
#include "plat/fault_testing.h"
#include "plat/file.h"
#include "plat/machine.h"
#include "plat/path.h"
#include "plat/registry.h"
#include "plat/utf.h"
#include "plat/wcase.h"
#include "testing/machine_fixture.h"

namespace plat {
namespace {

namespace fs = std::filesystem;

fs::path CHost(const std::string& rel) { return MachineRoot() / "drives" / "c" / rel; }

void Put(const std::u16string& path, const std::string& data) {
  File f = File::Open(path, faccess::kGenericWrite, 0, fdisp::kCreateAlways);
  ASSERT_TRUE(f) << LastError();
  uint32_t n = 0;
  ASSERT_TRUE(f.Write(data.data(), static_cast<uint32_t>(data.size()), &n));
}

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A child process that runs `body` and then waits until the parent closes
// the pipe; the parent continues once the child reported readiness.
class Child {
 public:
  template <typename F>
  explicit Child(F body) {
    int ready[2], hold[2];
    if (::pipe(ready) != 0 || ::pipe(hold) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(hold[1]);
      char ok = body() ? '1' : '0';
      (void)!::write(ready[1], &ok, 1);
      char c;
      (void)!::read(hold[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(hold[0]);
    hold_ = hold[1];
    char c = 0;
    ok_ = ::read(ready[0], &c, 1) == 1 && c == '1';
    ::close(ready[0]);
  }
  ~Child() {
    ::close(hold_);
    int status;
    ::waitpid(pid_, &status, 0);
  }
  bool ok() const { return ok_; }

 private:
  pid_t pid_ = -1;
  int hold_ = -1;
  bool ok_ = false;
};

TEST(FileTest, AttributesAreStoredAndReported) {
  Put(u"C:\\a.txt", "x");
  EXPECT_EQ(GetFileAttributes(u"C:\\a.txt"), fattr::kArchive);
  EXPECT_EQ(GetFileAttributes(u"C:\\"), fattr::kDirectory);
  ASSERT_TRUE(SetFileAttributes(u"C:\\A.TXT", fattr::kHidden | fattr::kSystem));
  EXPECT_EQ(GetFileAttributes(u"c:\\a.txt"), fattr::kHidden | fattr::kSystem);
  ASSERT_TRUE(SetFileAttributes(u"C:\\a.txt", fattr::kNormal));
  EXPECT_EQ(GetFileAttributes(u"C:\\a.txt"), fattr::kNormal);
  // A file the host made without our attributes.
  std::ofstream(CHost("host.txt")) << "h";
  EXPECT_EQ(GetFileAttributes(u"C:\\host.txt"), fattr::kArchive);
  // Folders keep stored bits beside the directory bit.
  ASSERT_TRUE(CreateDirectory(u"C:\\Dir"));
  ASSERT_TRUE(SetFileAttributes(u"C:\\Dir", fattr::kReadOnly | fattr::kSystem));
  EXPECT_EQ(GetFileAttributes(u"C:\\Dir"), fattr::kDirectory | fattr::kReadOnly | fattr::kSystem);
  // Missing: 2, or 3 when a parent is missing too.
  EXPECT_EQ(GetFileAttributes(u"C:\\none.txt"), kInvalidFileAttributes);
  EXPECT_EQ(LastError(), err::kFileNotFound);
  EXPECT_EQ(GetFileAttributes(u"C:\\none\\x.txt"), kInvalidFileAttributes);
  EXPECT_EQ(LastError(), err::kPathNotFound);
  FileAttributeData d;
  ASSERT_TRUE(GetFileAttributesEx(u"C:\\a.txt", &d));
  EXPECT_EQ(d.size(), 1u);
  EXPECT_EQ(d.attributes, fattr::kNormal);
}

// Missing entries tell 2 (the folder stands) or 3 (it does not) alike
// through every look by path, whatever road the path's lookup took: found
// missing as written, its folder found ignoring case, a folder that is a
// link (to a folder, or to nothing), a file in a folder's place. A look that
// found a path missing says nothing of the next look at it.
TEST(FileTest, MissingEntriesTellTheirFolder) {
  ASSERT_TRUE(CreateDirectory(u"C:\\M"));
  ASSERT_TRUE(CreateDirectory(u"C:\\M\\Sub"));
  std::ofstream(CHost("M/file.txt")) << "f";
  fs::create_directory_symlink(CHost("M/Sub"), CHost("M/dirlink"));
  fs::create_directory_symlink(CHost("M/gone"), CHost("M/deadlink"));
  const struct {
    const char16_t* path;
    uint32_t error;
  } cases[] = {
      {u"C:\\M\\none.txt", err::kFileNotFound},       {u"C:\\M\\Sub\\none.txt", err::kFileNotFound},
      {u"C:\\m\\sub\\none.txt", err::kFileNotFound}, {u"C:\\M\\nodir\\x.txt", err::kPathNotFound},
      {u"C:\\M\\nodir\\deeper\\x.txt", err::kPathNotFound},
      {u"C:\\M\\dirlink\\none.txt", err::kFileNotFound},
      {u"C:\\M\\deadlink\\x.txt", err::kPathNotFound}, {u"C:\\M\\file.txt\\x", err::kPathNotFound},
  };
  for (const auto& c : cases) {
    const std::string what = Utf16To8(c.path);
    SetLastError(0);
    EXPECT_EQ(GetFileAttributes(c.path), kInvalidFileAttributes) << what;
    EXPECT_EQ(LastError(), c.error) << what;
    SetLastError(0);
    FileAttributeData d;
    EXPECT_FALSE(GetFileAttributesEx(c.path, &d)) << what;
    EXPECT_EQ(LastError(), c.error) << what;
    SetLastError(0);
    EXPECT_FALSE(PathFileExists(c.path)) << what;
    EXPECT_EQ(LastError(), c.error) << what;
    SetLastError(0);
    EXPECT_FALSE(File::Open(c.path, faccess::kGenericRead, fshare::kAll, fdisp::kOpenExisting)) << what;
    EXPECT_EQ(LastError(), c.error) << what;
  }
  // Made after a look found it missing (by the host, the layer unaware):
  // the next looks find it.
  EXPECT_EQ(GetFileAttributes(u"C:\\M\\Sub\\later.txt"), kInvalidFileAttributes);
  EXPECT_FALSE(HostPathOf(u"C:\\M\\Sub\\later.txt").empty());
  std::ofstream(CHost("M/Sub/later.txt")) << "l";
  EXPECT_NE(GetFileAttributes(u"C:\\M\\Sub\\later.txt"), kInvalidFileAttributes);
  EXPECT_TRUE(File::Open(u"C:\\M\\Sub\\later.txt", faccess::kGenericRead, fshare::kAll, fdisp::kOpenExisting));
  // A new file where a look found none, in a folder that stands and in one
  // that does not.
  EXPECT_FALSE(PathFileExists(u"C:\\M\\new.txt"));
  EXPECT_TRUE(File::Open(u"C:\\M\\new.txt", faccess::kGenericWrite, 0, fdisp::kCreateNew));
  EXPECT_FALSE(File::Open(u"C:\\M\\nodir\\new.txt", faccess::kGenericWrite, 0, fdisp::kCreateAlways));
  EXPECT_EQ(LastError(), err::kPathNotFound);
}

TEST(FileTest, ReadOnlyIsEnforcedAndMirroredIntoTheWriteBits) {
  Put(u"C:\\ro.txt", "data");
  ASSERT_TRUE(SetFileAttributes(u"C:\\ro.txt", fattr::kReadOnly));
  struct stat st;
  ASSERT_EQ(::stat(CHost("ro.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u);
  EXPECT_FALSE(File::Open(u"C:\\ro.txt", faccess::kGenericWrite, fshare::kAll, fdisp::kOpenExisting));
  EXPECT_EQ(LastError(), err::kAccessDenied);
  EXPECT_FALSE(DeleteFile(u"C:\\ro.txt"));
  EXPECT_EQ(LastError(), err::kAccessDenied);
  EXPECT_TRUE(File::Open(u"C:\\ro.txt", faccess::kGenericRead, fshare::kAll, fdisp::kOpenExisting));
  ASSERT_TRUE(SetFileAttributes(u"C:\\ro.txt", fattr::kArchive));
  ASSERT_EQ(::stat(CHost("ro.txt").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & 0200, 0u);
  EXPECT_TRUE(DeleteFile(u"C:\\ro.txt"));
}

// A normal user may write a file's attribute record only while the file is
// writable to them; read-only files still take other attributes and a
// creation time, and stay read-only (scripts/test runs this as a normal user).
TEST(FileTest, AReadOnlyFileTakesOtherAttributesAndACreationTime) {
  Put(u"C:\\ro.txt", "data");
  ASSERT_TRUE(SetFileAttributes(u"C:\\ro.txt", fattr::kReadOnly));
  ASSERT_TRUE(SetFileAttributes(u"C:\\ro.txt", fattr::kReadOnly | fattr::kHidden));
  FileTime creation = FileTimeFromUnix(1500000000, 0);
  ASSERT_TRUE(SetFileTimes(u"C:\\ro.txt", &creation, nullptr, nullptr));
  {
    File f = File::Open(u"C:\\ro.txt", faccess::kGenericRead, fshare::kAll, fdisp::kOpenExisting);
    ASSERT_TRUE(f);
    FileTime later = FileTimeFromUnix(1600000000, 0);
    ASSERT_TRUE(f.SetTimes(&later, nullptr, nullptr));
    creation = later;
  }
  EXPECT_EQ(GetFileAttributes(u"C:\\ro.txt"), fattr::kReadOnly | fattr::kHidden);
  FileTime got = 0;
  ASSERT_TRUE(GetFileTimes(u"C:\\ro.txt", &got, nullptr, nullptr));
  EXPECT_EQ(got, creation);
  struct stat st;
  ASSERT_EQ(::stat(CHost("ro.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u);
  // Made read-only outside the layer (no record yet): cleared like any other.
  std::ofstream(CHost("plain.txt")) << "data";
  ASSERT_EQ(::chmod(CHost("plain.txt").c_str(), 0444), 0);
  EXPECT_EQ(GetFileAttributes(u"C:\\plain.txt"), fattr::kReadOnly | fattr::kArchive);
  ASSERT_TRUE(SetFileAttributes(u"C:\\plain.txt", fattr::kHidden));
  EXPECT_EQ(GetFileAttributes(u"C:\\plain.txt"), fattr::kHidden);
  ASSERT_EQ(::stat(CHost("plain.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(FileTest, Dispositions) {
  {
    File f = File::Open(u"C:\\d.txt", faccess::kGenericWrite, 0, fdisp::kCreateNew);
    ASSERT_TRUE(f);
    EXPECT_EQ(LastError(), 0u);
    ASSERT_TRUE(f.Write("hello", 5, nullptr));
  }
  EXPECT_FALSE(File::Open(u"C:\\D.TXT", faccess::kGenericWrite, 0, fdisp::kCreateNew));
  EXPECT_EQ(LastError(), err::kFileExists);
  {
    File f = File::Open(u"C:\\d.txt", faccess::kGenericRead, fshare::kAll, fdisp::kOpenAlways);
    ASSERT_TRUE(f);
    EXPECT_EQ(LastError(), err::kAlreadyExists);
    EXPECT_EQ(f.Size(), 5);
  }
  {
    File f = File::Open(u"C:\\d.txt", faccess::kGenericWrite, 0, fdisp::kCreateAlways);
    ASSERT_TRUE(f);
    EXPECT_EQ(LastError(), err::kAlreadyExists);
    EXPECT_EQ(f.Size(), 0);
  }
  EXPECT_FALSE(File::Open(u"C:\\missing.txt", faccess::kGenericRead, fshare::kAll, fdisp::kOpenExisting));
  EXPECT_EQ(LastError(), err::kFileNotFound);
  EXPECT_FALSE(File::Open(u"C:\\nodir\\x.txt", faccess::kGenericWrite, 0, fdisp::kCreateAlways));
  EXPECT_EQ(LastError(), err::kPathNotFound);
  // New names keep the caller's case; an existing one in other case is opened.
  {
    File f = File::Open(u"C:\\New.TXT", faccess::kGenericWrite, 0, fdisp::kOpenAlways);
    ASSERT_TRUE(f);
    EXPECT_EQ(LastError(), 0u);
  }
  EXPECT_TRUE(fs::exists(CHost("New.TXT")));
  EXPECT_TRUE(File::Open(u"C:\\new.txt", faccess::kGenericWrite, 0, fdisp::kOpenAlways));
  EXPECT_EQ(LastError(), err::kAlreadyExists);
  EXPECT_FALSE(fs::exists(CHost("new.txt")));
  // Folders need backup semantics.
  ASSERT_TRUE(CreateDirectory(u"C:\\F"));
  EXPECT_FALSE(File::Open(u"C:\\F", faccess::kGenericRead, fshare::kAll, fdisp::kOpenExisting));
  EXPECT_EQ(LastError(), err::kAccessDenied);
  EXPECT_TRUE(File::Open(u"C:\\F", faccess::kGenericRead, fshare::kAll, fdisp::kOpenExisting,
                         fflag::kBackupSemantics));
}

TEST(FileTest, ShareModesInOneProcess) {
  Put(u"C:\\s.txt", "x");
  struct Case {
    uint32_t access1, share1, access2, share2;
    bool second_opens;
  } cases[] = {
      {faccess::kGenericRead, fshare::kRead, faccess::kGenericRead, fshare::kRead | fshare::kWrite, true},
      {faccess::kGenericRead, fshare::kRead, faccess::kGenericWrite, fshare::kAll, false},
      {faccess::kGenericRead, fshare::kAll, faccess::kGenericWrite, fshare::kWrite, false},  // 2nd denies 1st's read
      {faccess::kGenericWrite, fshare::kRead | fshare::kWrite, faccess::kGenericWrite, fshare::kAll, true},
      {faccess::kGenericRead, 0, 0, 0, true},  // attribute-only opens share with everyone
      {faccess::kGenericRead, fshare::kRead, faccess::kDelete, fshare::kAll, false},
  };
  for (const auto& c : cases) {
    File a = File::Open(u"C:\\s.txt", c.access1, c.share1, fdisp::kOpenExisting);
    ASSERT_TRUE(a);
    File b = File::Open(u"C:\\S.txt", c.access2, c.share2, fdisp::kOpenExisting);
    EXPECT_EQ(static_cast<bool>(b), c.second_opens) << c.access1 << "/" << c.share1 << " " << c.access2 << "/"
                                                    << c.share2;
    if (!c.second_opens) {
      EXPECT_EQ(LastError(), err::kSharingViolation);
    }
  }
  // Delete and rename need delete sharing from every open handle.
  {
    File a = File::Open(u"C:\\s.txt", faccess::kGenericRead, fshare::kRead | fshare::kWrite, fdisp::kOpenExisting);
    EXPECT_FALSE(DeleteFile(u"C:\\s.txt"));
    EXPECT_EQ(LastError(), err::kSharingViolation);
    EXPECT_FALSE(MoveFile(u"C:\\s.txt", u"C:\\t.txt"));
    EXPECT_EQ(LastError(), err::kSharingViolation);
  }
  {
    File a = File::Open(u"C:\\s.txt", faccess::kGenericRead, fshare::kAll, fdisp::kOpenExisting);
    EXPECT_TRUE(DeleteFile(u"C:\\s.txt"));
  }
}

TEST(FileTest, ShareModesAcrossProcessesAndForeignOpeners) {
  Put(u"C:\\p.txt", "x");
  {
    Child holder([] {
      static File f;
      f = File::Open(u"C:\\p.txt", faccess::kGenericWrite, 0, fdisp::kOpenExisting);
      return static_cast<bool>(f);
    });
    ASSERT_TRUE(holder.ok());
    EXPECT_FALSE(File::Open(u"C:\\p.txt", faccess::kGenericRead, fshare::kAll, fdisp::kOpenExisting));
    EXPECT_EQ(LastError(), err::kSharingViolation);
  }
  EXPECT_TRUE(File::Open(u"C:\\p.txt", faccess::kGenericRead, fshare::kAll, fdisp::kOpenExisting));
  // A foreign program holding the file open: only a deny-all open sees it.
  std::string host = CHost("p.txt").string();
  {
    Child foreign([host] { return ::open(host.c_str(), O_RDONLY) >= 0; });
    ASSERT_TRUE(foreign.ok());
    EXPECT_FALSE(File::Open(u"C:\\p.txt", faccess::kGenericWrite, 0, fdisp::kOpenExisting));
    EXPECT_EQ(LastError(), err::kSharingViolation);
    EXPECT_TRUE(File::Open(u"C:\\p.txt", faccess::kGenericWrite, fshare::kRead, fdisp::kOpenExisting));
  }
  EXPECT_TRUE(File::Open(u"C:\\p.txt", faccess::kGenericWrite, 0, fdisp::kOpenExisting));
}

TEST(FileTest, ReadWriteSeekTruncateAndRangeLocks) {
  File f = File::Open(u"C:\\io.bin", faccess::kGenericRead | faccess::kGenericWrite, fshare::kAll,
                      fdisp::kCreateNew);
  ASSERT_TRUE(f);
  uint32_t n = 0;
  ASSERT_TRUE(f.Write("0123456789", 10, &n));
  EXPECT_EQ(n, 10u);
  int64_t pos = 0;
  ASSERT_TRUE(f.Seek(-4, fseek::kEnd, &pos));
  EXPECT_EQ(pos, 6);
  char buf[16] = {};
  ASSERT_TRUE(f.Read(buf, 16, &n));
  EXPECT_EQ(std::string(buf, n), "6789");
  ASSERT_TRUE(f.Read(buf, 16, &n));  // at the end: success with 0 bytes
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(f.Seek(-1, fseek::kBegin));
  EXPECT_EQ(LastError(), kErrorNegativeSeek);
  ASSERT_TRUE(f.Seek(3, fseek::kBegin));
  ASSERT_TRUE(f.SetEnd());
  EXPECT_EQ(f.Size(), 3);
  ASSERT_TRUE(f.Flush());

  File g = File::Open(u"C:\\io.bin", faccess::kGenericRead | faccess::kGenericWrite, fshare::kAll,
                      fdisp::kOpenExisting);
  ASSERT_TRUE(g);
  ASSERT_TRUE(f.Lock(0, 2, frlock::kExclusive | frlock::kFailImmediately));
  EXPECT_FALSE(g.Lock(1, 1, frlock::kFailImmediately));
  EXPECT_EQ(LastError(), err::kLockViolation);
  EXPECT_FALSE(g.ReadAt(0, buf, 2, &n));
  EXPECT_EQ(LastError(), err::kLockViolation);
  EXPECT_TRUE(g.ReadAt(2, buf, 1, &n));
  EXPECT_TRUE(f.ReadAt(0, buf, 2, &n));  // the owner's own I/O is free
  ASSERT_TRUE(f.Unlock(0, 2));
  ASSERT_TRUE(g.Lock(0, 3, frlock::kFailImmediately));  // shared
  EXPECT_FALSE(f.WriteAt(0, "x", 1, &n));
  EXPECT_EQ(LastError(), err::kLockViolation);

  File ro = File::Open(u"C:\\io.bin", faccess::kGenericRead, fshare::kAll, fdisp::kOpenExisting);
  EXPECT_FALSE(ro.Write("x", 1, &n));
  EXPECT_EQ(LastError(), err::kAccessDenied);
}


// Handles with append access only write at the end whatever another handle
// wrote meanwhile or where their own position stands; a range another
// handle locks at the end still refuses the write.
TEST(FileTest, AppendOnlyHandlesWriteAtTheEnd) {
  Put(u"C:\\ap.bin", "ab");
  File a = File::Open(u"C:\\ap.bin", faccess::kAppendData, fshare::kAll, fdisp::kOpenAlways);
  File b = File::Open(u"C:\\ap.bin", faccess::kAppendData, fshare::kAll, fdisp::kOpenExisting);
  File rw = File::Open(u"C:\\ap.bin", faccess::kGenericRead | faccess::kGenericWrite, fshare::kAll,
                       fdisp::kOpenExisting);
  ASSERT_TRUE(a && b && rw);
  uint32_t n = 0;
  ASSERT_TRUE(a.Write("1", 1, &n));
  ASSERT_TRUE(b.Write("22", 2, &n));
  ASSERT_TRUE(a.Seek(0, fseek::kBegin));
  ASSERT_TRUE(a.Write("3", 1, &n));
  ASSERT_TRUE(b.WriteAt(0, "4", 1, &n));
  ASSERT_TRUE(rw.WriteAt(0, "A", 1, &n));  // a read-write handle writes where it is told
  char buf[16] = {};
  ASSERT_TRUE(rw.ReadAt(0, buf, sizeof buf, &n));
  EXPECT_EQ(std::string(buf, n), "Ab12234");
  ASSERT_TRUE(rw.Lock(7, 10, frlock::kExclusive | frlock::kFailImmediately));
  EXPECT_FALSE(a.Write("5", 1, &n));
  EXPECT_EQ(LastError(), err::kLockViolation);
  EXPECT_FALSE(a.Read(buf, 1, &n)) << "append access reads nothing";
  EXPECT_EQ(LastError(), err::kAccessDenied);
}
// Range locks hold against every other handle until let go, whoever holds
// them and however they end: a lock handed to another File object, one
// partly unlocked, one unlocked by a range other than its own, one of
// another process. Reads and writes of other handles are refused over them,
// and free again once the last of them is gone.
TEST(FileTest, RangeLocksHoldUntilLetGo) {
  Put(u"C:\\rl.bin", "0123456789");
  auto open = [](uint32_t access) {
    return File::Open(u"C:\\rl.bin", access, fshare::kAll, fdisp::kOpenExisting);
  };
  File other = open(faccess::kGenericRead | faccess::kGenericWrite);
  File append = open(faccess::kAppendData);
  ASSERT_TRUE(other && append);
  uint32_t n = 0;
  char buf[4];
  auto refusedAt = [&](uint64_t at) {
    bool write = other.WriteAt(at, "x", 1, &n);
    uint32_t we = LastError();
    bool read = other.ReadAt(at, buf, 1, &n);
    uint32_t re = LastError();
    return !write && we == err::kLockViolation && !read && re == err::kLockViolation;
  };
  {
    File locker = open(faccess::kGenericRead | faccess::kGenericWrite);
    ASSERT_TRUE(locker.Lock(0, 4, frlock::kExclusive | frlock::kFailImmediately));
    ASSERT_TRUE(locker.Lock(6, 4, frlock::kExclusive | frlock::kFailImmediately));
    File moved = std::move(locker);  // the locks go with the handle
    locker = File();
    EXPECT_TRUE(refusedAt(1));
    EXPECT_TRUE(refusedAt(7));
    ASSERT_TRUE(moved.Unlock(0, 2));  // part of the first lock
    EXPECT_TRUE(refusedAt(3));
    EXPECT_TRUE(other.WriteAt(1, "a", 1, &n));
    ASSERT_TRUE(moved.Unlock(6, 4));  // the second, whole
    EXPECT_TRUE(other.WriteAt(7, "b", 1, &n));
    EXPECT_TRUE(refusedAt(2));
    ASSERT_TRUE(moved.Lock(10, 2, frlock::kExclusive | frlock::kFailImmediately));  // the end
    EXPECT_FALSE(append.Write("c", 1, &n));
    EXPECT_EQ(LastError(), err::kLockViolation);
  }  // closed: every lock of it let go
  EXPECT_TRUE(other.WriteAt(2, "d", 1, &n));
  EXPECT_TRUE(append.Write("e", 1, &n));
  ASSERT_TRUE(other.Seek(0, fseek::kBegin));
  ASSERT_TRUE(other.Write("f", 1, &n));

  // Another process's lock, taken after this process found none.
  Child holder([] {
    File f = File::Open(u"C:\\rl.bin", faccess::kGenericRead | faccess::kGenericWrite, fshare::kAll,
                        fdisp::kOpenExisting);
    static File kept;
    bool ok = f && f.Lock(4, 2, frlock::kExclusive | frlock::kFailImmediately);
    kept = std::move(f);
    return ok;
  });
  ASSERT_TRUE(holder.ok());
  EXPECT_TRUE(refusedAt(5));
  ASSERT_TRUE(other.Seek(4, fseek::kBegin));
  EXPECT_FALSE(other.Write("g", 1, &n));
  EXPECT_EQ(LastError(), err::kLockViolation);
  EXPECT_TRUE(other.WriteAt(3, "h", 1, &n));
  ASSERT_TRUE(other.ReadAt(0, buf, 4, &n));
  EXPECT_EQ(std::string(buf, n), "fadh");
}

TEST(FileTest, TimesAndIds) {
  Put(u"C:\\t.txt", "x");
  const FileTime creation = 132000000000000000ull;  // 2019
  const FileTime write = 133000000000000000ull;     // 2022
  ASSERT_TRUE(SetFileTimes(u"C:\\t.txt", &creation, nullptr, &write));
  FileTime c = 0, a = 0, w = 0;
  ASSERT_TRUE(GetFileTimes(u"C:\\t.txt", &c, &a, &w));
  EXPECT_EQ(c, creation);
  EXPECT_EQ(w, write);
  EXPECT_EQ(GetFileAttributes(u"C:\\t.txt"), fattr::kArchive);  // unchanged by the stored time

  File f = File::Open(u"C:\\t.txt", 0, fshare::kAll, fdisp::kOpenExisting);
  ASSERT_TRUE(f);
  FileInformation before;
  ASSERT_TRUE(f.GetInformation(&before));
  EXPECT_EQ(before.creation_time, creation);
  EXPECT_EQ(before.link_count, 1u);
  f.Close();
  ASSERT_TRUE(MoveFile(u"C:\\t.txt", u"C:\\moved.txt"));
  File g = File::Open(u"C:\\moved.txt", 0, fshare::kAll, fdisp::kOpenExisting);
  FileInformation after;
  ASSERT_TRUE(g.GetInformation(&after));
  EXPECT_EQ(after.file_index, before.file_index);
  EXPECT_EQ(after.volume_serial, before.volume_serial);
  EXPECT_EQ(after.creation_time, creation);

  // Without a stored creation time: birth time (or the write time), never later than now.
  Put(u"C:\\fresh.txt", "x");
  ASSERT_TRUE(GetFileTimes(u"C:\\fresh.txt", &c, nullptr, &w));
  EXPECT_LE(c, FileTimeNow());
  EXPECT_GT(c, write);
  // A find of the one name, and of a pattern, reports that time, and the
  // stored one where there is one.
  for (const char16_t* pattern : {u"C:\\fresh.txt", u"C:\\fresh.tx?", u"C:\\moved.txt"}) {
    FindData d;
    ASSERT_TRUE(FindHandle::First(pattern, &d)) << Utf16To8(pattern);
    EXPECT_EQ(d.creation_time.value(), std::u16string_view(pattern) == u"C:\\moved.txt" ? creation : c)
        << Utf16To8(pattern);
  }
}

std::vector<std::u16string> Find(const std::u16string& pattern, ErrorCode* error = nullptr) {
  std::vector<std::u16string> names;
  FindData d;
  FindHandle h = FindHandle::First(pattern, &d);
  if (!h) {
    if (error) *error = LastError();
    return names;
  }
  do names.emplace_back(d.file_name);
  while (h.Next(&d));
  if (error) *error = LastError();
  return names;
}

// Each entry's name and whether the listing tells it a folder, through
// First or through the walk's lighter FirstNamesAndFolders.
std::vector<std::pair<std::u16string, bool>> Kinds(const std::u16string& pattern, bool light, ErrorCode* error) {
  std::vector<std::pair<std::u16string, bool>> kinds;
  FindData d;
  FindHandle h = light ? FindHandle::FirstNamesAndFolders(pattern, &d) : FindHandle::First(pattern, &d);
  if (!h) {
    *error = LastError();
    return kinds;
  }
  do {
    kinds.emplace_back(d.file_name, (d.attributes & fattr::kDirectory) != 0);
    if (light) {
      EXPECT_TRUE(d.attributes == 0 || d.attributes == fattr::kDirectory) << Utf16To8(d.file_name);
    }
  } while (h.Next(&d));
  *error = LastError();
  return kinds;
}

TEST(FileTest, Searches) {
  ASSERT_TRUE(CreateDirectory(u"C:\\S"));
  for (const char16_t* n : {u"C:\\S\\a.txt", u"C:\\S\\B.TXT", u"C:\\S\\c.doc", u"C:\\S\\noext"}) Put(n, "12345");
  ASSERT_TRUE(CreateDirectory(u"C:\\S\\Sub"));
  using V = std::vector<std::u16string>;
  struct Case {
    const char16_t* pattern;
    V want;
  } cases[] = {
      {u"C:\\S\\*", {u".", u"..", u"a.txt", u"B.TXT", u"c.doc", u"noext", u"Sub"}},
      {u"c:\\s\\*.*", {u".", u"..", u"a.txt", u"B.TXT", u"c.doc", u"noext", u"Sub"}},
      {u"C:\\S\\*.txt", {u"a.txt", u"B.TXT"}},
      {u"C:\\S\\?.DOC", {u"c.doc"}},
      {u"C:\\S\\NOEXT", {u"noext"}},
      {u"C:\\S\\noext.*", {u"noext"}},
      {u"C:\\S\\s*", {u"Sub"}},
  };
  for (const auto& c : cases) {
    ErrorCode e = 0;
    EXPECT_EQ(Find(c.pattern, &e), c.want) << Utf16To8(c.pattern);
    EXPECT_EQ(e, err::kNoMoreFiles);
    // The names alone come as the find gives them.
    V names;
    EXPECT_TRUE(FindHandle::Names(c.pattern, &names)) << Utf16To8(c.pattern);
    EXPECT_EQ(names, c.want) << Utf16To8(c.pattern);
    SetLastError(err::kAccessDenied);
    EXPECT_TRUE(FindHandle::Exists(c.pattern)) << Utf16To8(c.pattern);
    EXPECT_EQ(LastError(), err::kSuccess);
  }
  struct Fail {
    const char16_t* pattern;
    ErrorCode error;
  } fails[] = {
      {u"C:\\S\\", err::kFileNotFound},       // a trailing separator finds nothing
      {u"C:\\S\\*.xls", err::kFileNotFound},  // no match
      {u"C:\\none\\*", err::kPathNotFound},
      {u"C:\\S\\a.txt\\*", err::kPathNotFound},  // a file is no folder to list
      {u"C:\\", err::kFileNotFound},
      {u"C:\\S\\none.txt", err::kFileNotFound},    // a plain name: missing in its folder
      {u"C:\\none\\a.txt", err::kPathNotFound},    // its folder missing
      {u"C:\\S\\a.txt\\x", err::kPathNotFound},  // its "folder" a file
      {u"C:\\S\\..", err::kFileNotFound},  // the drive's root is no entry
  };
  for (const auto& f : fails) {
    ErrorCode e = 0;
    EXPECT_TRUE(Find(f.pattern, &e).empty()) << Utf16To8(f.pattern);
    EXPECT_EQ(e, f.error) << Utf16To8(f.pattern);
    V names{u"stale"};
    EXPECT_FALSE(FindHandle::Names(f.pattern, &names)) << Utf16To8(f.pattern);
    EXPECT_EQ(LastError(), f.error) << Utf16To8(f.pattern);
    EXPECT_TRUE(names.empty());
    SetLastError(0);
    EXPECT_FALSE(FindHandle::Exists(f.pattern)) << Utf16To8(f.pattern);
    EXPECT_EQ(LastError(), f.error) << Utf16To8(f.pattern);
  }
  // "." and ".." carry the folder's and its parent's own attributes.
  ASSERT_TRUE(SetFileAttributes(u"C:\\S\\Sub", fattr::kHidden));
  {
    FindData dot;
    FindHandle h = FindHandle::First(u"C:\\S\\Sub\\*", &dot);
    ASSERT_TRUE(h);
    EXPECT_EQ(std::u16string(dot.file_name), u".");
    EXPECT_EQ(dot.attributes, fattr::kDirectory | fattr::kHidden);
    ASSERT_TRUE(h.Next(&dot));
    EXPECT_EQ(std::u16string(dot.file_name), u"..");
    EXPECT_EQ(dot.attributes, fattr::kDirectory);
  }
  // Bare, they come by name and the folder attribute alone; the other
  // entries as the plain find gives them, in its order.
  for (const char16_t* pattern : {u"C:\\S\\*", u"C:\\S\\Sub\\*.*"}) {
    FindData plain, bare;
    FindHandle p = FindHandle::First(pattern, &plain), b = FindHandle::FirstWithBareDots(pattern, &bare);
    ASSERT_TRUE(p && b) << Utf16To8(pattern);
    for (bool more = true; more;) {
      const std::u16string name(plain.file_name);
      EXPECT_EQ(std::u16string(bare.file_name), name) << Utf16To8(pattern);
      if (IsDotEntry(name)) {
        EXPECT_EQ(bare.attributes, fattr::kDirectory) << Utf16To8(name);
        EXPECT_EQ(bare.last_write_time.value(), 0u) << Utf16To8(name);
        EXPECT_EQ(bare.creation_time.value(), 0u) << Utf16To8(name);
      } else {
        EXPECT_EQ(std::memcmp(&bare, &plain, sizeof plain), 0) << Utf16To8(name);
      }
      more = p.Next(&plain);
      EXPECT_EQ(b.Next(&bare), more) << Utf16To8(name);
    }
  }
  {  // An empty folder still gives its two entries.
    ASSERT_TRUE(CreateDirectory(u"C:\\S\\Sub\\Empty"));
    FindData bare;
    FindHandle b = FindHandle::FirstWithBareDots(u"C:\\S\\Sub\\Empty\\*.*", &bare);
    ASSERT_TRUE(b);
    EXPECT_EQ(std::u16string(bare.file_name), u".");
    ASSERT_TRUE(b.Next(&bare));
    EXPECT_EQ(std::u16string(bare.file_name), u"..");
    EXPECT_FALSE(b.Next(&bare));
    EXPECT_EQ(LastError(), err::kNoMoreFiles);
    ASSERT_TRUE(RemoveDirectory(u"C:\\S\\Sub\\Empty"));
  }
  ASSERT_TRUE(SetFileAttributes(u"C:\\S\\Sub", fattr::kNormal));
  // No "." and ".." at a drive root.
  auto root = Find(u"C:\\*");
  EXPECT_TRUE(std::find(root.begin(), root.end(), u".") == root.end());
  EXPECT_TRUE(std::find(root.begin(), root.end(), u"S") != root.end());

  FindData d;
  FindHandle h = FindHandle::First(u"C:\\S\\b.txt", &d);
  ASSERT_TRUE(h);
  EXPECT_EQ(std::u16string(d.file_name), u"B.TXT");
  EXPECT_EQ(d.size(), 5u);
  EXPECT_EQ(d.attributes, fattr::kArchive);
  EXPECT_EQ(d.alternate_file_name[0], 0);
  h = FindHandle::First(u"C:\\S\\Sub", &d);
  EXPECT_EQ(d.attributes, fattr::kDirectory);
  EXPECT_EQ(Find(u"c:\\s\\sub\\..\\NOEXT"), V{u"noext"}) << "a plain path or not, the name as it is kept";

  // Links are listed as themselves, never as folders to walk into.
  fs::create_directory_symlink(CHost("S/Sub"), CHost("S/link"));
  h = FindHandle::First(u"C:\\S\\link", &d);
  ASSERT_TRUE(h);
  EXPECT_EQ(d.attributes & (fattr::kDirectory | fattr::kReparsePoint), fattr::kReparsePoint);
  // The walk's lighter listing gives the same names in the same order, and
  // the same folders (the link to a folder is none).
  for (const char16_t* pattern : {u"C:\\S\\*", u"c:\\s\\*.*", u"C:\\S\\s*", u"C:\\S\\l*", u"C:\\S\\sub",
                                  u"C:\\S\\link", u"C:\\S\\b.txt", u"C:\\S\\*.xls", u"C:\\none\\*", u"C:\\S\\none"}) {
    ErrorCode full = 0, light = 0;
    const auto want = Kinds(pattern, false, &full);
    EXPECT_EQ(Kinds(pattern, true, &light), want) << Utf16To8(pattern);
    EXPECT_EQ(light, full) << Utf16To8(pattern);
  }
  // Host names Windows paths cannot hold are skipped.
  std::ofstream(CHost("S/back\\slash")) << "x";
  std::ofstream(CHost("S/bad\xff")) << "x";
  EXPECT_EQ(Find(u"C:\\S\\b*").size(), 1u);
  // A name beyond ASCII is listed in its UTF-16 form, in the order of its
  // upper case (U+00C4 comes after Z).
  std::ofstream(CHost("S/\xC3\xA4rger.txt")) << "x";
  std::ofstream(CHost("S/zrger.txt")) << "x";
  EXPECT_EQ(Find(u"C:\\S\\*rger.txt"), (std::vector<std::u16string>{u"zrger.txt", u"\u00E4rger.txt"}));
}

// A folder's entries come in the order of their upper-case names, unit by
// unit, a name before the longer names it begins; names of one key (the
// letter case apart) in the order the folder gives them.
TEST(FileTest, ListingOrderOfNamesSharingTheirFirstUnits) {
  ASSERT_TRUE(CreateDirectory(u"C:\\O"));
  const std::vector<std::string> made = {"abcd", "ABCD", "abcde", "abc", "abcD1", "ab", "a", "b", "ABCDEFGH",
                                         "abcdefgg", "Abcdefgh", "zz", "Zz", "abcd0", "abcc", "abce~", "a_b", "\xC3\xA4" "b"};
  for (const auto& n : made) std::ofstream(CHost("O/" + n)) << "x";
  // What the folder gives, in its order; sorted stably by the upper case.
  std::vector<std::u16string> want;
  DIR* d = ::opendir(CHost("O").c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) want.push_back(Utf8To16(e->d_name));
  ::closedir(d);
  ASSERT_EQ(want.size(), made.size());
  std::stable_sort(want.begin(), want.end(), [](const std::u16string& a, const std::u16string& b) {
    return ToUpper(a) < ToUpper(b);
  });
  want.insert(want.begin(), {u".", u".."});
  EXPECT_EQ(Find(u"C:\\O\\*"), want);
  std::vector<std::u16string> names;
  ASSERT_TRUE(FindHandle::Names(u"C:\\O\\*", &names));
  EXPECT_EQ(names, want);
}

// A folder's listing reads each entry relative to the folder: it reports
// what the one-entry lookup by full path reports (stored attributes and
// creation time, a folder, a link, a file without the owner's read bit).
TEST(FileTest, ListingAgreesWithOneEntryLookup) {
  ASSERT_TRUE(CreateDirectory(u"C:\\L"));
  ASSERT_TRUE(CreateDirectory(u"C:\\L\\dir"));
  Put(u"C:\\L\\plain.txt", "1");
  Put(u"C:\\L\\hidden.txt", "22");
  ASSERT_TRUE(SetFileAttributes(u"C:\\L\\hidden.txt", fattr::kHidden | fattr::kReadOnly));
  Put(u"C:\\L\\born.txt", "333");
  const FileTime creation = 130000000000000000ull;
  ASSERT_TRUE(SetFileTimes(u"C:\\L\\born.txt", &creation, nullptr, nullptr));
  Put(u"C:\\L\\unreadable.txt", "4444");
  ASSERT_TRUE(SetFileAttributes(u"C:\\L\\unreadable.txt", fattr::kHidden));
  ASSERT_EQ(::chmod(CHost("L/unreadable.txt").c_str(), 0200), 0);
  fs::create_directory_symlink(CHost("L/dir"), CHost("L/link"));

  std::map<std::u16string, FindData> listed;
  FindData d;
  FindHandle h = FindHandle::First(u"C:\\L\\*", &d);
  ASSERT_TRUE(h);
  do listed[d.file_name] = d;
  while (h.Next(&d));
  for (const char16_t* name : {u"dir", u"plain.txt", u"hidden.txt", u"born.txt", u"unreadable.txt", u"link"}) {
    SCOPED_TRACE(Utf16To8(name));
    ASSERT_EQ(listed.count(name), 1u);
    FindData one;
    ASSERT_TRUE(FindHandle::First(u"C:\\L\\" + std::u16string(name), &one));
    const FindData& l = listed[name];
    EXPECT_EQ(l.attributes, one.attributes);
    EXPECT_EQ(l.creation_time.value(), one.creation_time.value());
    EXPECT_EQ(l.last_write_time.value(), one.last_write_time.value());
    EXPECT_EQ(l.size(), one.size());
  }
  EXPECT_EQ(listed[u"hidden.txt"].attributes, fattr::kHidden | fattr::kReadOnly);
  EXPECT_EQ(listed[u"born.txt"].creation_time.value(), creation);
  EXPECT_EQ(listed[u"unreadable.txt"].attributes & fattr::kHidden, fattr::kHidden);
  EXPECT_EQ(listed[u"link"].attributes & (fattr::kDirectory | fattr::kReparsePoint), fattr::kReparsePoint);
  EXPECT_EQ(listed[u"dir"].attributes, fattr::kDirectory);
  ::chmod(CHost("L/unreadable.txt").c_str(), 0600);
}

// The walk that takes kinds, sizes and times alone gives the entries the
// full find gives, in its order, with their kinds, sizes and write and
// access times; their attribute records are not read, so an entry with one
// comes as a twin without one does (the attributes of its kind and mode,
// its birth time), and the dots come bare.
TEST(FileTest, KindsSizesAndTimesLeaveTheRecords) {
  ASSERT_TRUE(CreateDirectory(u"C:\\K"));
  ASSERT_TRUE(CreateDirectory(u"C:\\K\\dir"));
  ASSERT_TRUE(SetFileAttributes(u"C:\\K\\dir", fattr::kHidden));
  ASSERT_TRUE(CreateDirectory(u"C:\\K\\Plain dir"));
  Put(u"C:\\K\\plain.txt", "1");
  Put(u"C:\\K\\Hidden.txt", "22");
  ASSERT_TRUE(SetFileAttributes(u"C:\\K\\Hidden.txt", fattr::kHidden | fattr::kReadOnly));
  Put(u"C:\\K\\born.txt", "333");
  const FileTime creation = 130000000000000000ull;
  ASSERT_TRUE(SetFileTimes(u"C:\\K\\born.txt", &creation, nullptr, nullptr));
  Put(u"C:\\K\\unreadable.txt", "4444");
  ASSERT_TRUE(SetFileAttributes(u"C:\\K\\unreadable.txt", fattr::kHidden));
  ASSERT_EQ(::chmod(CHost("K/unreadable.txt").c_str(), 0200), 0);
  fs::create_directory_symlink(CHost("K/dir"), CHost("K/link"));
  const FileTime early = 120000000000000000ull;
  ASSERT_TRUE(SetFileTimes(u"C:\\K\\plain.txt", nullptr, &early, &early));

  for (const char16_t* pattern : {u"C:\\K\\*", u"C:\\K\\*.txt", u"C:\\K\\born.txt", u"C:\\K\\dir", u"C:\\K\\link"}) {
    SCOPED_TRACE(Utf16To8(pattern));
    FindData full, light;
    FindHandle f = FindHandle::First(pattern, &full), l = FindHandle::FirstKindsSizesAndTimes(pattern, &light);
    ASSERT_TRUE(f && l);
    for (bool more = true; more;) {
      const std::u16string name(full.file_name);
      SCOPED_TRACE(Utf16To8(name));
      EXPECT_EQ(std::u16string(light.file_name), name);
      if (IsDotEntry(name)) {
        EXPECT_EQ(light.attributes, fattr::kDirectory);
      } else {
        constexpr uint32_t kKind = fattr::kDirectory | fattr::kReparsePoint;
        EXPECT_EQ(light.attributes & kKind, full.attributes & kKind);
        EXPECT_EQ(light.size(), full.size());
        EXPECT_EQ(light.last_write_time.value(), full.last_write_time.value());
        EXPECT_EQ(light.last_access_time.value(), full.last_access_time.value());
        if (name == u"plain.txt") {
          EXPECT_EQ(light.last_write_time.value(), early);
        }
        // As a twin without a record gives it: from the kind and the mode.
        struct stat st {};
        ASSERT_EQ(::lstat(CHost("K/" + Utf16To8(name)).c_str(), &st), 0);
        const uint32_t bare = S_ISLNK(st.st_mode)  ? fattr::kReparsePoint | fattr::kArchive
                              : S_ISDIR(st.st_mode) ? fattr::kDirectory
                              : (st.st_mode & 0222) ? fattr::kArchive
                                                    : fattr::kArchive | fattr::kReadOnly;
        EXPECT_EQ(light.attributes, bare);
        if (name == u"born.txt") {
          EXPECT_EQ(full.creation_time.value(), creation);
          EXPECT_NE(light.creation_time.value(), creation);
        }
        if (name == u"plain.txt" || name == u"Plain dir") {
          EXPECT_EQ(std::memcmp(&light, &full, sizeof full), 0);
        }
      }
      more = f.Next(&full);
      EXPECT_EQ(l.Next(&light), more);
    }
  }
  ::chmod(CHost("K/unreadable.txt").c_str(), 0600);
}

TEST(FileTest, CopyFile) {
  Put(u"C:\\src.txt", "payload");
  ASSERT_TRUE(SetFileAttributes(u"C:\\src.txt", fattr::kHidden));
  const FileTime write = 133000000000000000ull;
  ASSERT_TRUE(SetFileTimes(u"C:\\src.txt", nullptr, nullptr, &write));
  ASSERT_TRUE(CopyFile(u"C:\\src.txt", u"C:\\dst.txt", true));
  EXPECT_EQ(Slurp(CHost("dst.txt")), "payload");
  EXPECT_EQ(GetFileAttributes(u"C:\\dst.txt"), fattr::kHidden | fattr::kArchive);
  FileTime w = 0;
  ASSERT_TRUE(GetFileTimes(u"C:\\dst.txt", nullptr, nullptr, &w));
  EXPECT_EQ(w, write);
  EXPECT_FALSE(CopyFile(u"C:\\src.txt", u"C:\\DST.txt", true));
  EXPECT_EQ(LastError(), err::kFileExists);
  EXPECT_TRUE(CopyFile(u"C:\\src.txt", u"C:\\DST.txt", false));
  EXPECT_FALSE(fs::exists(CHost("DST.txt")));  // the existing name was overwritten
  {
    File reader = File::Open(u"C:\\dst.txt", faccess::kGenericRead, fshare::kRead, fdisp::kOpenExisting);
    EXPECT_FALSE(CopyFile(u"C:\\src.txt", u"C:\\dst.txt", false));
    EXPECT_EQ(LastError(), err::kSharingViolation);
  }
  ASSERT_TRUE(SetFileAttributes(u"C:\\dst.txt", fattr::kReadOnly));
  EXPECT_FALSE(CopyFile(u"C:\\src.txt", u"C:\\dst.txt", false));
  EXPECT_EQ(LastError(), err::kAccessDenied);
  EXPECT_FALSE(CopyFile(u"C:\\none.txt", u"C:\\x.txt", false));
  EXPECT_EQ(LastError(), err::kFileNotFound);
}

TEST(FileTest, MoveAndReplace) {
  Put(u"C:\\a.txt", "A");
  Put(u"C:\\b.txt", "B");
  EXPECT_FALSE(MoveFile(u"C:\\a.txt", u"C:\\B.TXT"));
  EXPECT_EQ(LastError(), err::kAlreadyExists);
  EXPECT_FALSE(MoveFileEx(u"C:\\a.txt", u"C:\\b.txt", 0));
  EXPECT_EQ(LastError(), err::kAlreadyExists);
  ASSERT_TRUE(MoveFileEx(u"C:\\a.txt", u"C:\\b.txt", fmove::kReplaceExisting | fmove::kWriteThrough));
  EXPECT_EQ(Slurp(CHost("b.txt")), "A");
  EXPECT_FALSE(fs::exists(CHost("a.txt")));
  // A rename that only changes case reaches the disk.
  ASSERT_TRUE(MoveFile(u"C:\\b.txt", u"C:\\B.txt"));
  EXPECT_TRUE(fs::exists(CHost("B.txt")));
  EXPECT_FALSE(fs::exists(CHost("b.txt")));
  // The new name is the last one of the target's full path, the case as
  // written: through "." and "..", and after doubled or trailing separators.
  ASSERT_TRUE(MoveFile(u"C:\\B.txt", u"C:\\Dir2\\..\\.\\Case.TXT"));
  ASSERT_TRUE(MoveFile(u"C:\\case.txt", u"C:\\\\CASE.txt\\"));
  EXPECT_EQ(HostPathOf(u"C:\\case.txt").filename(), "CASE.txt");
  ASSERT_TRUE(MoveFile(u"C:\\CASE.txt", u"C:\\B.txt"));
  ASSERT_TRUE(CreateDirectory(u"C:\\Dir"));
  ASSERT_TRUE(MoveFile(u"C:\\Dir\\", u"C:\\Renamed\\"));
  EXPECT_TRUE(fs::is_directory(CHost("Renamed")));
  EXPECT_FALSE(MoveFile(u"C:\\missing", u"C:\\x"));
  EXPECT_EQ(LastError(), err::kFileNotFound);

  // ReplaceFile: the replacement takes the place and the attributes.
  Put(u"C:\\main.ini", "old");
  ASSERT_TRUE(SetFileAttributes(u"C:\\main.ini", fattr::kHidden | fattr::kArchive));
  Put(u"C:\\main.new", "new");
  ASSERT_TRUE(ReplaceFile(u"C:\\main.ini", u"C:\\main.new", u"C:\\main.bak"));
  EXPECT_EQ(Slurp(CHost("main.ini")), "new");
  EXPECT_EQ(Slurp(CHost("main.bak")), "old");
  EXPECT_FALSE(fs::exists(CHost("main.new")));
  EXPECT_EQ(GetFileAttributes(u"C:\\main.ini"), fattr::kHidden | fattr::kArchive);
  EXPECT_FALSE(ReplaceFile(u"C:\\none.ini", u"C:\\main.bak", u""));
  EXPECT_EQ(LastError(), err::kFileNotFound);
}

TEST(FileTest, MovesAcrossVolumes) {
  // /dev/shm is another file system than the test's temp folder.
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  fs::path other = fs::path("/dev/shm") / ("qbx-files-" + std::to_string(::getpid()));
  fs::create_directories(other);
  ::setenv("QUENBOX_DRIVE_V", other.c_str(), 1);
  std::string big(3 << 20, 'z');
  Put(u"C:\\big.bin", big);
  EXPECT_FALSE(MoveFileEx(u"C:\\big.bin", u"V:\\big.bin", 0));
  EXPECT_EQ(LastError(), err::kNotSameDevice);
  std::vector<uint64_t> seen;
  auto cancel_late = [&](uint64_t total, uint64_t done) {
    seen.push_back(done);
    return done >= (2u << 20) ? kProgressCancel : kProgressContinue;
  };
  EXPECT_FALSE(MoveFileWithProgress(u"C:\\big.bin", u"V:\\big.bin", cancel_late, fmove::kCopyAllowed));
  EXPECT_EQ(LastError(), kErrorRequestAborted);
  EXPECT_FALSE(fs::exists(other / "big.bin"));
  EXPECT_TRUE(fs::exists(CHost("big.bin")));
  seen.clear();
  ASSERT_TRUE(MoveFileWithProgress(
      u"C:\\big.bin", u"V:\\big.bin", [&](uint64_t, uint64_t done) { seen.push_back(done); return kProgressContinue; },
      fmove::kCopyAllowed));
  EXPECT_FALSE(fs::exists(CHost("big.bin")));
  EXPECT_EQ(Slurp(other / "big.bin"), big);
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen.front(), 0u);
  EXPECT_EQ(seen.back(), big.size());
  // A small and an empty file go through the buffer whole.
  Put(u"C:\\small.txt", "small");
  Put(u"C:\\empty.txt", "");
  ASSERT_TRUE(MoveFileWithProgress(u"C:\\small.txt", u"V:\\small.txt", nullptr, fmove::kCopyAllowed));
  ASSERT_TRUE(MoveFileWithProgress(u"C:\\empty.txt", u"V:\\empty.txt", nullptr,
                                   fmove::kCopyAllowed | fmove::kWriteThrough));
  EXPECT_EQ(Slurp(other / "small.txt"), "small");
  EXPECT_EQ(Slurp(other / "empty.txt"), "");
  EXPECT_FALSE(fs::exists(CHost("small.txt")));
  // Moved, a file keeps its attributes as they were (no archive bit added,
  // read-only kept) and its creation time; one without stored attributes
  // shows what it showed.
  Put(u"C:\\kept.txt", "kept");
  const FileTime made = FileTimeNow() - 3600ull * 10'000'000;
  ASSERT_TRUE(SetFileTimes(u"C:\\kept.txt", &made, nullptr, nullptr));
  ASSERT_TRUE(SetFileAttributes(u"C:\\kept.txt", fattr::kHidden | fattr::kReadOnly));
  Put(u"C:\\plain.txt", "plain");
  const uint32_t plainShown = GetFileAttributes(u"C:\\plain.txt");
  for (const char16_t* name : {u"kept.txt", u"plain.txt"})
    ASSERT_TRUE(MoveFileWithProgress(std::u16string(u"C:\\") + name, std::u16string(u"V:\\") + name, nullptr,
                                     fmove::kCopyAllowed | fmove::kWriteThrough));
  EXPECT_EQ(GetFileAttributes(u"V:\\kept.txt"), fattr::kHidden | fattr::kReadOnly);
  EXPECT_EQ(GetFileAttributes(u"V:\\plain.txt"), plainShown);
  FileTime creation = 0;
  ASSERT_TRUE(GetFileTimes(u"V:\\kept.txt", &creation, nullptr, nullptr));
  EXPECT_EQ(creation, made);
  EXPECT_EQ(Slurp(other / "kept.txt"), "kept");
  EXPECT_FALSE(fs::exists(CHost("kept.txt")));
  // A reader that denies delete sharing keeps the file where it is; once it
  // is gone the move goes through.
  Put(u"C:\\held.txt", "held");
  {
    File reader = File::Open(u"C:\\held.txt", faccess::kGenericRead, fshare::kRead, fdisp::kOpenExisting);
    ASSERT_TRUE(reader);
    EXPECT_FALSE(MoveFileWithProgress(u"C:\\held.txt", u"V:\\held.txt", nullptr, fmove::kCopyAllowed));
    EXPECT_EQ(LastError(), err::kSharingViolation);
    EXPECT_EQ(Slurp(CHost("held.txt")), "held");
    EXPECT_FALSE(fs::exists(other / "held.txt"));
  }
  ASSERT_TRUE(MoveFileWithProgress(u"C:\\held.txt", u"V:\\held.txt", nullptr, fmove::kCopyAllowed));
  EXPECT_EQ(Slurp(other / "held.txt"), "held");
  EXPECT_FALSE(fs::exists(CHost("held.txt")));
  // Same-volume renames never call back.
  seen.clear();
  ASSERT_TRUE(MoveFileWithProgress(
      u"V:\\big.bin", u"V:\\big2.bin", [&](uint64_t, uint64_t done) { seen.push_back(done); return kProgressContinue; },
      0));
  EXPECT_TRUE(seen.empty());
  ::unsetenv("QUENBOX_DRIVE_V");
  fs::remove_all(other);
}

TEST(FileTest, FoldersAndDeletes) {
  ASSERT_TRUE(CreateDirectory(u"C:\\D"));
  EXPECT_FALSE(CreateDirectory(u"C:\\d"));
  EXPECT_EQ(LastError(), err::kAlreadyExists);
  EXPECT_FALSE(CreateDirectory(u"C:\\x\\y"));
  EXPECT_EQ(LastError(), err::kPathNotFound);
  Put(u"C:\\D\\f.txt", "x");
  EXPECT_FALSE(RemoveDirectory(u"C:\\D"));
  EXPECT_EQ(LastError(), err::kDirNotEmpty);
  EXPECT_FALSE(RemoveDirectory(u"C:\\D\\f.txt"));
  EXPECT_EQ(LastError(), err::kDirectory);
  EXPECT_FALSE(DeleteFile(u"C:\\D"));
  EXPECT_EQ(LastError(), err::kAccessDenied);
  EXPECT_TRUE(DeleteFile(u"C:\\d\\F.TXT"));
  EXPECT_FALSE(DeleteFile(u"C:\\d\\F.TXT"));
  EXPECT_EQ(LastError(), err::kFileNotFound);
  {
    // An open folder that denies delete sharing cannot be removed.
    File dir = File::Open(u"C:\\D", faccess::kGenericRead, fshare::kRead | fshare::kWrite, fdisp::kOpenExisting,
                          fflag::kBackupSemantics);
    ASSERT_TRUE(dir);
    EXPECT_FALSE(RemoveDirectory(u"C:\\D"));
    EXPECT_EQ(LastError(), err::kSharingViolation);
  }
  EXPECT_TRUE(RemoveDirectory(u"C:\\d\\"));
  EXPECT_FALSE(PathFileExists(u"C:\\D"));

  // Delayed moves are recorded for the next start.
  std::vector<std::pair<std::u16string, std::u16string>> recorded;
  SetDelayedMoveSink([&](const std::u16string& f, const std::u16string& t) {
    recorded.emplace_back(f, t);
    return true;
  });
  Put(u"C:\\later.txt", "x");
  EXPECT_TRUE(MoveFileEx(u"C:\\later.txt", u"", fmove::kDelayUntilReboot));
  SetDelayedMoveSink(nullptr);
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].first, u"\\??\\C:\\later.txt");
  EXPECT_EQ(recorded[0].second, u"");
  EXPECT_TRUE(PathFileExists(u"C:\\later.txt"));

  // By default they join the machine's pending-rename list, after what is there.
  Put(u"C:\\a.txt", "x");
  ASSERT_TRUE(MoveFileEx(u"C:\\later.txt", u"", fmove::kDelayUntilReboot));
  ASSERT_TRUE(MoveFileEx(u"C:\\a.txt", u"C:\\b.txt", fmove::kDelayUntilReboot));
  reg::Key key = nullptr;
  ASSERT_EQ(reg::OpenKey(reg::kLocalMachine, u"SYSTEM\\CurrentControlSet\\Control\\Session Manager", reg::kRead,
                         &key),
            0u);
  std::vector<uint8_t> bytes;
  uint32_t type = 0;
  ASSERT_EQ(reg::GetBytes(key, u"PendingFileRenameOperations", &bytes, &type), 0u);
  reg::CloseKey(key);
  EXPECT_EQ(type, reg::kTypeMultiSz);
  std::u16string got(bytes.size() / 2, u'\0');
  std::memcpy(got.data(), bytes.data(), bytes.size());
  std::u16string want = u"\\??\\C:\\later.txt";
  want += u'\0';
  want += u'\0';
  want += u"\\??\\C:\\a.txt";
  want += u'\0';
  want += u"\\??\\C:\\b.txt";
  want += u'\0';
  want += u'\0';
  EXPECT_EQ(got, want);
  EXPECT_FALSE(MoveFileEx(u"C:\\a.txt", u"C:\\b.txt", fmove::kDelayUntilReboot | fmove::kCopyAllowed));
  EXPECT_EQ(LastError(), err::kInvalidParameter);

  // The next start carries them out, in order, and empties the list.
  ASSERT_TRUE(CreateDirectory(u"C:\\OldDb"));
  ASSERT_TRUE(MoveFileEx(u"C:\\OldDb", u"", fmove::kDelayUntilReboot));
  ASSERT_TRUE(MoveFileEx(u"C:\\gone.txt", u"", fmove::kDelayUntilReboot));
  EXPECT_EQ(RunPendingFileRenames(), 1);  // gone.txt never existed
  EXPECT_FALSE(PathFileExists(u"C:\\later.txt"));
  EXPECT_FALSE(PathFileExists(u"C:\\a.txt"));
  EXPECT_TRUE(PathFileExists(u"C:\\b.txt"));
  EXPECT_FALSE(PathFileExists(u"C:\\OldDb"));
  EXPECT_EQ(RunPendingFileRenames(), 0);
}

TEST(FileTest, CStreamsWriteAndSkipTheByteOrderMark) {
  FILE* f = OpenCFile(u"C:\\log.txt", u"w, ccs=UTF-16LE");
  ASSERT_NE(f, nullptr);
  std::fwrite("a\0", 1, 2, f);
  std::fclose(f);
  EXPECT_EQ(Slurp(CHost("log.txt")), std::string("\xFF\xFE" "a\0", 4));
  f = OpenCFile(u"C:\\LOG.txt", u"a, ccs=UNICODE");  // not empty: no second mark
  ASSERT_NE(f, nullptr);
  std::fwrite("b\0", 1, 2, f);
  std::fclose(f);
  f = OpenCFile(u"C:\\log.txt", u"rb, ccs=UTF-16LE");
  ASSERT_NE(f, nullptr);
  char buf[8];
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, f), 4u);
  EXPECT_EQ(std::string(buf, 4), std::string("a\0b\0", 4));
  std::fclose(f);
  f = OpenCFile(u"C:\\log.txt", u"rb");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(std::fread(buf, 1, sizeof buf, f), 6u);
  std::fclose(f);
  EXPECT_EQ(OpenCFile(u"C:\\none.txt", u"rb"), nullptr);
  EXPECT_EQ(LastError(), err::kFileNotFound);
  EXPECT_EQ(OpenCFile(u"C:\\log.txt", u"q"), nullptr);
  EXPECT_EQ(LastError(), err::kInvalidParameter);
  ASSERT_TRUE(SetFileAttributes(u"C:\\log.txt", fattr::kReadOnly));
  EXPECT_EQ(OpenCFile(u"C:\\log.txt", u"a"), nullptr);
  EXPECT_EQ(LastError(), err::kAccessDenied);
}

TEST(FileTest, FaultRulesFailMatchingOperations) {
  Put(u"C:\\keep.txt", "x");
  Put(u"C:\\sync.txt", "y");
  int full = AddFileFault({u"\\SYNC", fop::kWrite | fop::kCopy, err::kDiskFull, 0, -1});
  int once = AddFileFault({u"", fop::kDelete, err::kSharingViolation, 0, 1});
  File f = File::Open(u"C:\\sync.txt", faccess::kGenericWrite, 0, fdisp::kOpenExisting);
  ASSERT_TRUE(f);
  EXPECT_FALSE(f.Write("z", 1, nullptr));
  EXPECT_EQ(LastError(), err::kDiskFull);
  EXPECT_FALSE(CopyFile(u"C:\\keep.txt", u"C:\\sync2.txt", false));
  EXPECT_EQ(LastError(), err::kDiskFull);
  EXPECT_TRUE(CopyFile(u"C:\\keep.txt", u"C:\\other.txt", false));
  EXPECT_FALSE(DeleteFile(u"C:\\other.txt"));  // once
  EXPECT_EQ(LastError(), err::kSharingViolation);
  EXPECT_TRUE(DeleteFile(u"C:\\other.txt"));
  RemoveFileFault(full);
  RemoveFileFault(once);
  EXPECT_TRUE(f.Write("z", 1, nullptr));
  AddFileFault({u"", fop::kOpen, err::kAccessDenied, 0, -1});
  EXPECT_FALSE(File::Open(u"C:\\keep.txt", faccess::kGenericRead, fshare::kAll, fdisp::kOpenExisting));
  EXPECT_EQ(LastError(), err::kAccessDenied);
  ClearFileFaults();
  EXPECT_TRUE(File::Open(u"C:\\keep.txt", faccess::kGenericRead, fshare::kAll, fdisp::kOpenExisting));
}

TEST(FileTest, VolumeFacts) {
  VolumeInformation v;
  ASSERT_TRUE(GetVolumeInformation(u"C:\\", &v));
  EXPECT_EQ(v.file_system, u"NTFS");  // the test folders are on ext4, xfs, btrfs or tmpfs
  EXPECT_EQ(v.max_component_length, 255u);
  FileInformation info;
  Put(u"C:\\v.txt", "x");
  File f = File::Open(u"C:\\v.txt", 0, fshare::kAll, fdisp::kOpenExisting);
  ASSERT_TRUE(f.GetInformation(&info));
  EXPECT_EQ(v.serial, info.volume_serial);
  EXPECT_FALSE(GetVolumeInformation(u"C:", &v));
  EXPECT_EQ(LastError(), err::kInvalidName);
  EXPECT_FALSE(GetVolumeInformation(u"R:\\", &v));

  uint64_t caller = 0, total = 0, free = 0;
  ASSERT_TRUE(GetDiskFreeSpaceEx(u"C:", &caller, &total, &free));
  EXPECT_GT(total, 0u);
  EXPECT_LE(caller, free);
  EXPECT_LE(free, total);
  EXPECT_FALSE(GetDiskFreeSpaceEx(u"C:\\missing\\", &caller, &total, &free));
  EXPECT_EQ(LastError(), err::kPathNotFound);
}

TEST(FileTest, RecycleBinMovesItemsAndRestoresThem) {
  ASSERT_TRUE(CreateDirectory(u"C:\\Sync"));
  Put(u"C:\\Sync\\doc one.txt", "first");
  ASSERT_TRUE(RecycleItem(u"C:\\sync\\DOC ONE.txt"));
  EXPECT_FALSE(PathFileExists(u"C:\\Sync\\doc one.txt"));
  Put(u"C:\\Sync\\doc one.txt", "second!");
  ASSERT_TRUE(RecycleItem(u"C:\\Sync\\doc one.txt"));  // the clash gets a suffix
  ASSERT_TRUE(CreateDirectory(u"C:\\Sync\\Folder"));
  ASSERT_TRUE(RecycleItem(u"C:\\Sync\\Folder"));
  EXPECT_EQ(TrashFolderFor(u"C:\\Sync\\x"), MachineRoot() / "Trash");

  auto items = ListRecycleBin();
  ASSERT_EQ(items.size(), 3u);
  std::sort(items.begin(), items.end(), [](auto& a, auto& b) { return a.size < b.size; });
  EXPECT_TRUE(items[0].is_folder);
  EXPECT_EQ(items[0].original_path, u"C:\\Sync\\Folder");
  EXPECT_EQ(items[1].original_path, u"C:\\Sync\\doc one.txt");
  EXPECT_EQ(items[1].name, u"doc one.txt");
  EXPECT_EQ(items[1].size, 5u);
  EXPECT_EQ(items[2].size, 7u);
  EXPECT_NE(items[1].trashed.filename(), items[2].trashed.filename());
  std::string info = Slurp(items[1].info);
  EXPECT_EQ(info.rfind("[Trash Info]\nPath=", 0), 0u) << info;
  EXPECT_NE(info.find("doc%20one.txt"), std::string::npos) << info;
  EXPECT_NE(info.find("DeletionDate="), std::string::npos);

  ASSERT_TRUE(RestoreRecycleItem(items[1]));
  EXPECT_EQ(Slurp(CHost("Sync/doc one.txt")), "first");
  EXPECT_FALSE(RestoreRecycleItem(items[2]));  // something is there now
  EXPECT_EQ(LastError(), err::kAlreadyExists);
  EXPECT_EQ(ListRecycleBin().size(), 2u);
  EXPECT_FALSE(RecycleItem(u"C:\\Sync\\none"));
  EXPECT_EQ(LastError(), err::kFileNotFound);
}

TEST(FileTest, MappedDrivesTrashByTheHostRules) {
  // A mapped drive on the home volume uses the home trash ($XDG_DATA_HOME).
  fs::path data = testing::MakeTempDir("xdg-data");
  fs::path mapped = testing::MakeTempDir("drive-t");
  const char* old = std::getenv("XDG_DATA_HOME");
  std::string saved = old ? old : "";
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  ::setenv("QUENBOX_DRIVE_T", mapped.c_str(), 1);
  Put(u"T:\\notes.txt", "abc");
  ASSERT_TRUE(RecycleItem(u"T:\\notes.txt"));
  EXPECT_EQ(TrashFolderFor(u"T:\\x"), data / "Trash");
  EXPECT_TRUE(fs::exists(data / "Trash" / "files" / "notes.txt"));
  auto items = ListRecycleBin();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].original_path, u"T:\\notes.txt");
  EXPECT_TRUE(RestoreRecycleItem(items[0]));
  EXPECT_EQ(Slurp(mapped / "notes.txt"), "abc");
  ::unsetenv("QUENBOX_DRIVE_T");
  if (old) {
    ::setenv("XDG_DATA_HOME", saved.c_str(), 1);
  } else {
    ::unsetenv("XDG_DATA_HOME");
  }
  fs::remove_all(data);
  fs::remove_all(mapped);
}

}  // namespace
}  // namespace plat
