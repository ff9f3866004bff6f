// Windows paths onto the host: drives, prefixes, case-insensitive lookup,
// name checks, full path names, short and long names, the way back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include <cstdlib>
#include <fstream>
#include <random>
#include <set>

#include "plat/errors.h"
#include "plat/file.h"
#include "plat/machine.h"
#include "plat/path.h"
#include "plat/settings.h"
#include "plat/utf.h"
#include "testing/machine_fixture.h"

namespace plat {
namespace {

namespace fs = std::filesystem;

// An unmapped drive is a folder in here named by its lower-case letter, such as c for C:.
fs::path Drives() { return MachineRoot() / "drives"; }

// The parents come first because ofstream creates no folders. The temporary stream closes at the
// end of its statement, so the file is complete on return.
void Touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << "x";
}

TEST(PathTest, DrivesPrefixesAndSeparators) {
  fs::path c = Drives() / "c";
  EXPECT_EQ(HostPathOf(u"C:\\"), c);
  // The first round shows that mapping a path needs nothing on disk; the second repeats it with
  // the file present, where the disk's spelling takes part.
  for (bool present : {false, true}) {
    SCOPED_TRACE(present ? "present" : "missing");
    if (present) Touch(c / "Data" / "a.txt");
    for (const char16_t* p : {u"C:\\Data\\a.txt", u"c:/Data/a.txt", u"\\\\?\\C:\\Data\\a.txt", u"C:\\Data\\\\a.txt",
                              u"C:\\Data\\.\\x\\..\\a.txt"})
      EXPECT_EQ(HostPathOf(p), c / "Data" / "a.txt") << Utf16To8(p);
    // With no entry to match, the caller's spelling stays, data/A.TXT; once Data/a.txt exists,
    // both components take the case on disk.
    EXPECT_EQ(HostPathOf(u"C:\\data/A.TXT"), present ? c / "Data" / "a.txt" : c / "data" / "A.TXT");
    // A trailing separator of either kind survives as one slash. A path with it compares unequal
    // to one without, so losing it would show here.
    EXPECT_EQ(HostPathOf(u"C:\\Data\\"), fs::path(c / "Data").string() + "/");
    EXPECT_EQ(HostPathOf(u"C:\\Data/"), fs::path(c / "Data").string() + "/");
  }

  // Other drives exist when their folder does, or when mapped.
  fs::path host;
  // Q: has neither a folder nor a mapping yet. The error is "path not found" even for a name
  // directly under the drive's root.
  EXPECT_FALSE(ToHostPath(u"Q:\\x", host));
  EXPECT_EQ(LastError(), err::kPathNotFound);
  EXPECT_FALSE(ToHostPath(u"Q:\\a\\b.txt", host));
  EXPECT_EQ(LastError(), err::kPathNotFound);
  EXPECT_FALSE(DriveExists(u'q'));
  // The drive was just reported absent and must exist as soon as the variable is set, so the
  // earlier answer may not be kept.
  fs::path mapped = testing::MakeTempDir("drive-q");
  ::setenv("QUENBOX_DRIVE_Q", mapped.c_str(), 1);
  EXPECT_TRUE(DriveExists(u'Q'));
  EXPECT_EQ(HostPathOf(u"q:\\Sync\\f"), mapped / "Sync" / "f");
  EXPECT_EQ(WindowsPathOf(mapped / "Sync" / "f"), u"Q:\\Sync\\f");
  // Bit 0 stands for A:, so Q: is bit 16.
  EXPECT_NE(LogicalDrives() & (1u << ('Q' - 'A')), 0u);
  ::unsetenv("QUENBOX_DRIVE_Q");
  fs::remove_all(mapped);

  // Network paths live under unc/ as server, then share; the plain and the prefixed spelling lead
  // to the same host path.
  fs::create_directories(MachineRoot() / "unc" / "srv" / "share");
  EXPECT_EQ(HostPathOf(u"\\\\?\\UNC\\srv\\share\\f"), MachineRoot() / "unc" / "srv" / "share" / "f");
  EXPECT_EQ(HostPathOf(u"\\\\srv\\share\\f"), MachineRoot() / "unc" / "srv" / "share" / "f");
  EXPECT_FALSE(ToHostPath(u"\\\\..\\..\\etc\\passwd", host));  // stays inside unc/
  // Here the dots stand where the share name belongs. They are refused, not collapsed, whereas the
  // drive path below is clamped at its root.
  EXPECT_FALSE(ToHostPath(u"\\\\?\\UNC\\srv\\..\\x", host));
  EXPECT_EQ(HostPathOf(u"C:\\..\\..\\x"), c / "x");  // never above a drive root
}

TEST(PathTest, LookupIgnoresCaseAndKeepsTheDiskCase) {
  fs::path c = Drives() / "c";
  Touch(c / "Users" / "Bob" / "Docs" / "File.TXT");
  // Each component is matched on its own, so four differently spelled ones all come back as the
  // disk has them.
  EXPECT_EQ(HostPathOf(u"c:\\USERS\\bob\\docs\\file.txt"), c / "Users" / "Bob" / "Docs" / "File.TXT");
  // New components keep the caller's case, below the found ones.
  EXPECT_EQ(HostPathOf(u"C:\\users\\BOB\\NewDir\\x.Txt"), c / "Users" / "Bob" / "NewDir" / "x.Txt");
  // Several fold matches: an exact one wins, else the first in byte order.
  Touch(c / "m" / "ab");
  Touch(c / "m" / "AB");
  EXPECT_EQ(HostPathOf(u"C:\\m\\ab"), c / "m" / "ab");
  // Ab matches neither name exactly. AB sorts before ab, as B is 0x42 and b is 0x62, so AB is
  // taken.
  EXPECT_EQ(HostPathOf(u"C:\\m\\Ab"), c / "m" / "AB");
  // Non-ASCII folds too.
  Touch(c / "\xC3\x84rger");  // "Ärger"
  // U+00E4 is the small form of the letter on disk, whose UTF-8 bytes are C3 84; the ASCII letters
  // fold in the same lookup.
  EXPECT_EQ(HostPathOf(u"C:\\\u00E4RGER"), c / "\xC3\x84rger");
}

// The case-insensitive lookup keeps an index per folder; changes made
// beside the layer (as another process makes them) are seen at once, also
// when the folder's times had long settled before the index was made.
TEST(PathTest, LookupSeesFolderChangesMadeOutsideAtOnce) {
  fs::path c = Drives() / "c";
  for (bool settled : {false, true}) {
    SCOPED_TRACE(settled ? "settled folder" : "fresh folder");
    fs::path dir = c / (settled ? "settled" : "fresh");
    Touch(dir / "Keep.txt");
    if (settled) {
      // Until the folder's times are well behind the clock, so that its index
      // is trusted (bounded; no fixed sleep).
      auto age = [&] {
        struct stat st {};
        ::stat(dir.c_str(), &st);
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        // Milliseconds since the folder's last status change. A nanosecond difference below zero
        // is evened out by the seconds: 1 s and -800000000 ns give 1000 - 800 = 200.
        return (now.tv_sec - st.st_ctim.tv_sec) * 1000 + (now.tv_nsec - st.st_ctim.tv_nsec) / 1000000;
      };
      // Ends once the folder is 200 ms old, or after 100 sleeps of 10 ms, about one second.
      for (int i = 0; i < 100 && age() < 200; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::u16string win = WindowsPathOf(dir);
    EXPECT_EQ(HostPathOf(win + u"\\KEEP.TXT"), dir / "Keep.txt");  // builds the index
    // A miss gives the asked name back unchanged. The same question must find New.txt right after
    // the create below, so a remembered miss would fail the test.
    EXPECT_EQ(HostPathOf(win + u"\\NEW.TXT"), dir / "NEW.TXT");     // not there yet
    Touch(dir / "New.txt");
    EXPECT_EQ(HostPathOf(win + u"\\NEW.TXT"), dir / "New.txt") << "a created file";
    fs::rename(dir / "New.txt", dir / "Moved.txt");
    // Asked in small letters, so that a stale hit, New.txt, differs from the miss, new.txt.
    EXPECT_EQ(HostPathOf(win + u"\\new.txt"), dir / "new.txt") << "a renamed file";
    EXPECT_EQ(HostPathOf(win + u"\\MOVED.TXT"), dir / "Moved.txt");
    fs::remove(dir / "Moved.txt");
    EXPECT_EQ(HostPathOf(win + u"\\moved.txt"), dir / "moved.txt") << "a deleted file";
    // A folder replaced by another of the same name (a new inode).
    fs::rename(dir, c / "gone");
    Touch(dir / "Other.txt");
    // The new folder holds just Other.txt; Keep.txt went away with the old one. An index tied to
    // the path alone would still answer Keep.txt.
    EXPECT_EQ(HostPathOf(win + u"\\KEEP.TXT"), dir / "KEEP.TXT");
    EXPECT_EQ(HostPathOf(win + u"\\other.TXT"), dir / "Other.txt");
    // The second round renames its own folder to the same name, which fails while a filled folder
    // stands there.
    fs::remove_all(c / "gone");
  }
}

// The layer's own creates, renames and deletes keep the folder's index as
// the disk has it, fold clashes included; a change made beside the layer
// in between is seen too.
TEST(PathTest, LookupFollowsTheLayersOwnChanges) {
  fs::path dir = Drives() / "c" / "own";
  Touch(dir / "Seed.txt");
  const std::u16string w = u"C:\\own\\";
  // Compares the last component alone: a hit shows the name on disk, a miss the name as asked. The
  // questions below are spelled so that the two differ where it matters.
  auto lookup = [&](const char16_t* name) { return HostPathOf(w + name).filename().string(); };
  auto make = [&](const char16_t* name) {
    // The share mode is 0, so the handle must not outlive the call: the temporary is gone on
    // return, and later steps can rename or delete the file.
    return static_cast<bool>(File::Open(w + name, faccess::kGenericWrite, 0, fdisp::kCreateNew));
  };
  EXPECT_EQ(lookup(u"SEED.TXT"), "Seed.txt");  // builds the index
  // The steps share one folder and each builds on what the ones before it left, so their order
  // matters. While Alpha.txt and alpha.txt both exist, ALPHA.txt gives Alpha.txt, as A (0x41)
  // sorts before a (0x61). With the first deleted it gives alpha.txt, and with both gone the name
  // comes back as asked.
  struct Step {
    const char* what;
    std::function<bool()> change;
    // Several questions after one change also check entries it did not touch. In "rename over",
    // Copy.txt replaces the file asked for as grown.txt, and the target keeps its name on disk,
    // GROWN.txt.
    std::vector<std::pair<const char16_t*, const char*>> then;  // lookup -> name on disk
  } steps[] = {
      {"create", [&] { return make(u"Alpha.txt"); }, {{u"ALPHA.TXT", "Alpha.txt"}, {u"seed.txt", "Seed.txt"}}},
      {"a fold clash made outside", [&] { Touch(dir / "alpha.txt"); return true; },
       {{u"ALPHA.txt", "Alpha.txt"}, {u"alpha.txt", "alpha.txt"}}},
      {"create beside a clash", [&] { return make(u"Gamma.txt"); }, {{u"ALPHA.txt", "Alpha.txt"}, {u"GAMMA.TXT", "Gamma.txt"}}},
      {"delete the first of a clash", [&] { return DeleteFile(w + u"Alpha.txt"); }, {{u"ALPHA.TXT", "alpha.txt"}}},
      {"delete the last", [&] { return DeleteFile(w + u"alpha.txt"); }, {{u"ALPHA.TXT", "ALPHA.TXT"}}},
      {"folder", [&] { return CreateDirectory(w + u"Sub"); }, {{u"SUB", "Sub"}}},
      {"rename", [&] { return MoveFile(w + u"Seed.txt", w + u"Grown.txt"); }, {{u"SEED.TXT", "SEED.TXT"}, {u"grown.TXT", "Grown.txt"}}},
      {"case-only rename", [&] { return MoveFile(w + u"Grown.txt", w + u"GROWN.txt"); }, {{u"grown.txt", "GROWN.txt"}}},
      {"copy", [&] { return CopyFile(w + u"GROWN.txt", w + u"Copy.txt", true); }, {{u"COPY.TXT", "Copy.txt"}}},
      {"rename over", [&] { return MoveFileEx(w + u"Copy.txt", w + u"grown.txt", fmove::kReplaceExisting); },
       {{u"Grown.Txt", "GROWN.txt"}, {u"copy.txt", "copy.txt"}}},
      {"folder removed", [&] { return RemoveDirectory(w + u"sub"); }, {{u"sub", "sub"}}},
      {"outside create", [&] { Touch(dir / "Outside.txt"); return true; }, {{u"OUTSIDE.TXT", "Outside.txt"}}},
      {"create after it", [&] { return make(u"Beta.txt"); }, {{u"BETA.TXT", "Beta.txt"}, {u"outside.txt", "Outside.txt"}}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    // Stops at a failed change, since the later steps would start from the wrong folder contents.
    ASSERT_TRUE(s.change()) << LastError();
    for (const auto& [ask, want] : s.then) EXPECT_EQ(lookup(ask), want) << Utf16To8(ask);
  }
}

// A move to another volume is a copy and a removal: the indexes of the two
// folders, kept by the layer's own changes, follow it, and a file made
// beside the layer in the source's folder while the copy runs is seen.
TEST(PathTest, LookupFollowsMovesToAnotherVolume) {
  // On Linux /dev/shm is a tmpfs mount of its own. A rename cannot cross file systems, so with the
  // machine root elsewhere the move has to copy.
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  // The process id keeps test runs at the same time out of each other's folder.
  const fs::path other = fs::path("/dev/shm") / ("qbx-path-" + std::to_string(::getpid()));
  fs::create_directories(other / "in");
  ::setenv("QUENBOX_DRIVE_V", other.c_str(), 1);
  Touch(Drives() / "c" / "out" / "Seed.txt");
  auto lookup = [](const char16_t* path) { return HostPathOf(path).filename().string(); };
  auto make = [](const char16_t* path) {
    return static_cast<bool>(File::Open(path, faccess::kGenericWrite, 0, fdisp::kCreateNew));
  };
  // Each folder's index is built, then kept by a change of the layer's own.
  EXPECT_EQ(lookup(u"C:\\out\\SEED.TXT"), "Seed.txt");
  ASSERT_TRUE(make(u"C:\\out\\One.txt"));
  // The folder is still empty, so this miss builds an index without entries, to which the create
  // below adds the first.
  EXPECT_EQ(lookup(u"V:\\in\\NONE.TXT"), "NONE.TXT");
  ASSERT_TRUE(make(u"V:\\in\\Here.txt"));
  int outside = 0;
  // A call with done at 0 comes before any byte is copied, hence before the source is removed.
  // Each such call makes a file with a new number, and the lookup after the move asks for the
  // latest one.
  auto makeOutside = [&](uint64_t, uint64_t done) {
    if (done == 0) Touch(Drives() / "c" / "out" / ("Outside" + std::to_string(++outside) + ".txt"));
    return kProgressContinue;
  };
  for (const char16_t* target : {u"V:\\in\\One.txt", u"V:\\in\\Two.txt"}) {
    SCOPED_TRACE(Utf16To8(target));
    ASSERT_TRUE(
        MoveFileWithProgress(u"C:\\out\\One.txt", target, makeOutside, fmove::kCopyAllowed | fmove::kWriteThrough));
    // The removal that ends the move must reach the source folder's index, or this would still
    // answer One.txt.
    EXPECT_EQ(lookup(u"C:\\out\\ONE.TXT"), "ONE.TXT");  // not there: as given
    EXPECT_EQ(lookup((u"C:\\out\\OUTSIDE" + Utf8To16(std::to_string(outside)) + u".TXT").c_str()),
              "Outside" + std::to_string(outside) + ".txt");
    EXPECT_EQ(lookup(u"V:\\in\\HERE.TXT"), "Here.txt");
    // Puts the source back for the next round, and for the last lookup after the loop.
    ASSERT_TRUE(make(u"C:\\out\\One.txt"));
  }
  EXPECT_EQ(lookup(u"V:\\in\\ONE.TXT"), "One.txt");
  EXPECT_EQ(lookup(u"V:\\in\\TWO.TXT"), "Two.txt");
  EXPECT_EQ(lookup(u"C:\\out\\ONE.TXT"), "One.txt");
  ::unsetenv("QUENBOX_DRIVE_V");
  // This folder lies outside the drives folder, so the test removes it itself.
  fs::remove_all(other);
}

// Threads creating, renaming and deleting in one folder beside a reader:
// each writer finds its own names in another case at once, and at the end
// every name on disk is found and every name gone is not.
TEST(PathTest, LookupStaysTrueUnderConcurrentChangesStress) {
  fs::path dir = Drives() / "c" / "busy";
  fs::create_directories(dir);
  // No writer touches these files, so the reader knows the right answer at every moment, whatever
  // the writers are doing.
  for (int i = 0; i < 200; ++i) Touch(dir / ("Old" + std::to_string(i)));
  const std::u16string w = u"C:\\busy\\";
  constexpr int kWriters = 3;
  std::atomic<bool> stop{false};
  std::atomic<int> faults{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&, t] {
      // Fixed seeds make each thread draw the same numbers in every run; only the interleaving of
      // the threads varies.
      std::mt19937 rng(1234 + t);
      // The thread number is part of the name, as in W1x7 for thread 1 and number 7. Writers thus
      // never share a name, and each can track its own in a set without a lock.
      auto name = [&](int i) { return u"W" + Utf8To16(std::to_string(t) + "x" + std::to_string(i)); };
      auto upper = [](std::u16string s) {
        // Only a to z change, so W1x7 becomes W1X7: the x is the one letter that forces a lookup
        // by fold.
        for (auto& c : s) c = (c >= u'a' && c <= u'z') ? c - 32 : c;
        return s;
      };
      std::set<int> mine;
      for (int step = 0; step < 400; ++step) {
        // Creates and deletes use the numbers 0 to 39, renames lead to 40 to 79. A renamed file is
        // never picked again as a source, so it stays to the end.
        int i = static_cast<int>(rng() % 40);
        std::u16string n = name(i);
        if (!mine.count(i)) {
          if (!File::Open(w + n, faccess::kGenericWrite, 0, fdisp::kCreateNew)) ++faults;
          mine.insert(i);
          if (HostPathOf(w + upper(n)).filename() != fs::path(Utf16To8(n))) ++faults;
        } else if (rng() % 2) {
          if (!DeleteFile(w + upper(n))) ++faults;
          mine.erase(i);
          if (HostPathOf(w + n).filename() != fs::path(Utf16To8(n))) ++faults;  // as given: not there
        } else {
          int j = 40 + static_cast<int>(rng() % 40);
          // The target of a rename must be free, as this move does not ask to replace; a taken
          // number just uses up the step.
          if (mine.count(j)) continue;
          if (!MoveFile(w + n, w + name(j))) ++faults;
          mine.erase(i);
          mine.insert(j);
          if (HostPathOf(w + upper(name(j))).filename() != fs::path(Utf16To8(name(j)))) ++faults;
        }
      }
    });
  }
  std::thread reader([&] {
    std::mt19937 rng(99);
    while (!stop) {
      int i = static_cast<int>(rng() % 200);
      if (HostPathOf(w + u"OLD" + Utf8To16(std::to_string(i))).filename() != fs::path("Old" + std::to_string(i)))
        ++faults;
    }
  });
  // The order matters: the writers end first, then the flag stops the reader, which has run beside
  // them until then. With all threads joined, the folder no longer changes during the checks
  // below.
  for (auto& th : threads) th.join();
  stop = true;
  reader.join();
  EXPECT_EQ(faults.load(), 0);
  // The folder itself is the reference here, not the sets kept by the writers.
  std::set<std::string> on_disk;
  for (const auto& e : fs::directory_iterator(dir)) on_disk.insert(e.path().filename().string());
  for (int t = 0; t < kWriters; ++t)
    for (int i = 0; i < 80; ++i) {
      std::string n = "W" + std::to_string(t) + "x" + std::to_string(i);
      std::string ask = n;
      for (auto& c : ask) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      // W0x5 is asked for as W0X5: if the file exists the answer is W0x5, otherwise W0X5 as asked.
      // The 80 numbers cover both the created and the renamed range.
      EXPECT_EQ(HostPathOf(w + Utf8To16(ask)).filename().string(), on_disk.count(n) ? n : ask) << n;
    }
}

TEST(PathTest, InvalidNamesAndLongComponents) {
  fs::path host;
  // One forbidden character per path, the last a control character. Its literal is split because b
  // is a hex digit and would otherwise become part of the \x01 escape.
  for (const char16_t* p : {u"C:\\a:b", u"C:\\a*b", u"C:\\a?b", u"C:\\a\"b", u"C:\\a<b", u"C:\\a>b", u"C:\\a|b",
                            u"C:\\a\x01" u"b"}) {
    EXPECT_FALSE(ToHostPath(p, host)) << Utf16To8(p);
    EXPECT_EQ(LastError(), err::kInvalidName);
  }
  std::u16string hangul85(85, u'\uD55C');  // 255 UTF-8 bytes
  EXPECT_TRUE(ToHostPath(u"C:\\" + hangul85, host));
  // The limit counts UTF-8 bytes, not characters. Each of these takes 3 bytes: 85 make 255 and
  // fit, 86 make 258 and do not.
  EXPECT_FALSE(ToHostPath(u"C:\\" + hangul85 + u"\uD55C", host));
  EXPECT_EQ(LastError(), err::kFilenameExcedRange);
  // The last argument lets wildcards through for search patterns; without it the star in a*b was
  // refused above.
  EXPECT_TRUE(ToHostPath(u"C:\\dir\\*.txt", host, true));
  EXPECT_EQ(host.filename(), "*.txt");
}

TEST(PathTest, FullPathNames) {
  fs::create_directories(Drives() / "c" / "Work" / "Sub");
  // The folder on disk is Work, but the current directory keeps the caller's spelling and loses
  // the trailing backslash.
  ASSERT_TRUE(SetCurrentDirectory(u"c:\\work\\"));
  EXPECT_EQ(CurrentDirectory(), u"c:\\work");
  struct Case {
    const char16_t* in;
    const char16_t* want;
  } cases[] = {
      {u"a.txt", u"c:\\work\\a.txt"},
      {u"..\\x", u"c:\\x"},
      {u"..\\..\\..\\x", u"c:\\x"},
      {u"Sub\\.\\f\\", u"c:\\work\\Sub\\f\\"},
      {u"\\root", u"c:\\root"},
      {u"C:rel", u"c:\\work\\rel"},
      {u"d:\\A\\", u"d:\\A\\"},
      {u"D:rel", u"D:\\rel"},
      {u"C:/a/b", u"C:\\a\\b"},
      {u"\\\\?\\C:\\a\\..\\b", u"\\\\?\\C:\\a\\..\\b"},
      {u"\\\\srv\\share\\a\\..\\b", u"\\\\srv\\share\\b"},
  };
  for (const auto& c : cases) EXPECT_EQ(FullPathName(c.in), c.want) << Utf16To8(c.in);
  EXPECT_FALSE(SetCurrentDirectory(u"C:\\missing"));
  EXPECT_EQ(LastError(), err::kFileNotFound);

  // Buffer rules: the size needed counts the terminator; file part.
  char16_t buf[64];
  char16_t* part = nullptr;
  // The result has 13 characters. A buffer of 5 is too small and yields 14, the size to allocate;
  // with 14 the call succeeds and yields 13, without the terminator.
  EXPECT_EQ(GetFullPathNameBuf(u"a.txt", 5, buf, &part), 14u);
  EXPECT_EQ(GetFullPathNameBuf(u"a.txt", 14, buf, &part), 13u);
  EXPECT_EQ(std::u16string(buf), u"c:\\work\\a.txt");
  // Points into buf at the last component, not to a separate string.
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(std::u16string(part), u"a.txt");
}

TEST(PathTest, ShortAndLongNamesAreTheLongForm) {
  Touch(Drives() / "c" / "Long Folder Name" / "file with long name.txt");
  char16_t buf[300];
  const char16_t* p = u"C:\\Long Folder Name\\file with long name.txt";
  // Without a buffer the call reports the size needed, one more than the length it returns on
  // success.
  EXPECT_EQ(GetShortPathNameBuf(p, nullptr, 0), U16Len(p) + 1);
  EXPECT_EQ(GetShortPathNameBuf(p, buf, 300), U16Len(p));
  EXPECT_EQ(std::u16string(buf), p);
  const char16_t* pre = u"\\\\?\\C:\\Long Folder Name";
  EXPECT_EQ(GetShortPathNameBuf(pre, buf, 300), U16Len(pre));
  EXPECT_EQ(std::u16string(buf), pre);
  EXPECT_EQ(GetLongPathNameBuf(p, buf, 300), U16Len(p));
  // An absent last component gives "file not found", an absent folder on the way "path not found";
  // callers can tell the two apart.
  EXPECT_EQ(GetShortPathNameBuf(u"C:\\Long Folder Name\\missing", buf, 300), 0u);
  EXPECT_EQ(LastError(), err::kFileNotFound);
  EXPECT_EQ(GetLongPathNameBuf(u"C:\\nowhere\\missing", buf, 300), 0u);
  EXPECT_EQ(LastError(), err::kPathNotFound);
}

TEST(PathTest, HostPathsMapBack) {
  fs::path c = Drives() / "c";
  // A drive root comes back with its backslash, as C: alone would mean the current directory of
  // that drive.
  EXPECT_EQ(WindowsPathOf(c), u"C:\\");
  EXPECT_EQ(WindowsPathOf(c / "Users" / "x y"), u"C:\\Users\\x y");
  // A host path below no drive has no Windows form and gives an empty string.
  EXPECT_EQ(WindowsPathOf("/definitely/not/a/drive"), u"");
  // The install link's target maps back into the install folder.
  fs::path dist = testing::MakeTempDir("dist");
  fs::create_directories(c / "Program Files");
  fs::create_directory_symlink(dist, c / "Program Files" / "Quenbox");
  // The target lies outside the drives folder, so the way back has to go through the link that
  // points to it. The other direction keeps the link in the path and does not resolve it.
  EXPECT_EQ(WindowsPathOf(dist / "QBXSync.exe"), u"C:\\Program Files\\Quenbox\\QBXSync.exe");
  EXPECT_EQ(HostPathOf(u"C:\\Program Files\\Quenbox\\x"), c / "Program Files" / "Quenbox" / "x");
  fs::remove_all(dist);
}

TEST(PathTest, KnownFoldersDrivesAndDevices) {
  std::u16string local = KnownFolderPath(KnownFolder::kLocalAppData);
  EXPECT_EQ(local, u"C:\\Users\\" + ProfileUserName() + u"\\AppData\\Local");
  // The folder is there on the host although this test never created it.
  EXPECT_TRUE(fs::is_directory(HostPathOf(local)));
  EXPECT_EQ(KnownFolderPath(KnownFolder::kTemp), local + u"\\Temp");
  EXPECT_EQ(KnownFolderPath(KnownFolder::kProgramFilesX86), u"C:\\Program Files (x86)");

  EXPECT_EQ(DriveType(u"C:\\"), kDriveFixed);
  EXPECT_EQ(DriveType(u"R:\\"), kDriveNoRootDir);
  // The key uses the lower-case letter, and 4 is the Win32 number of a remote drive. It replaces
  // the fixed type reported just before.
  SetMachineSetting("drive.type.c", "4");
  EXPECT_EQ(DriveType(u"c:"), kDriveRemote);

  std::u16string target;
  ASSERT_TRUE(QueryDosDevice(u"C:", target));
  EXPECT_EQ(target, u"\\Device\\HarddiskVolume3");
  EXPECT_FALSE(QueryDosDevice(u"R:", target));
  EXPECT_EQ(LastError(), err::kFileNotFound);
  // The target has 23 characters. Unlike GetFullPathNameBuf, this call does not return the size
  // needed but 0 with an error.
  char16_t small[4];
  EXPECT_EQ(QueryDosDeviceBuf(u"C:", small, 4), 0u);
  EXPECT_EQ(LastError(), err::kInsufficientBuffer);
}

}  // namespace
}  // namespace plat
