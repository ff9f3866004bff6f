// Ini files: the profile functions' reading rules, buffer rules, writes in
// the file's own encoding, and writers in two processes.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <string>
#include <tuple>

#include "plat/errors.h"
#include "plat/file.h"
#include "plat/ini.h"
#include "plat/path.h"
#include "plat/utf.h"
#include "testing/machine_fixture.h"

// Checks the ini profile calls against exact file bytes. A test puts raw bytes in a host file, or
// lets WritePrivateProfileString make it, and then looks at the result through the profile calls
// under the Windows path or byte for byte through the host path. The fixture holds both names of
// that one file, and a shared folder is made before a test body runs. The last test starts two
// helper processes on the same file and hands them this process's environment, which is why
// environ is declared here.
extern char** environ;

namespace plat {
namespace {

namespace fs = std::filesystem;

// Splits a code unit low byte first, so U+D55C becomes 5C D5. Nothing else is added or translated:
// line ends stay as the caller wrote them and there is no terminator.
std::string Utf16LeBytes(std::u16string_view s, bool bom = true) {
  std::string out = bom ? "\xFF\xFE" : "";
  for (char16_t c : s) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

// Binary mode keeps "\r\n" and zero bytes as given, and trunc drops what an earlier step left. The
// stream closes on return, so the bytes are in the file before the next profile call reads it.
void WriteBytes(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A file that cannot be opened gives an empty string, so it shows up as a mismatch with the
// expected bytes.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The buffer starts full of '#' and is cut at the returned count, so a count that is too large
// would bring '#' characters into the result. The size counts the terminator as well.
std::u16string Get(const char16_t* section, const char16_t* key, const char16_t* def, const char16_t* file,
                   uint32_t size = 512, uint32_t* ret = nullptr) {
  std::u16string buf(size, u'#');
  uint32_t r = GetPrivateProfileString(section, key, def, buf.data(), size, file);
  if (ret) *ret = r;
  return buf.substr(0, r);
}

class IniTest : public ::testing::Test {
 protected:
  // The folder has to exist, since a write into a missing one fails. The ini file itself is not
  // created here: some tests need to start without it.
  void SetUp() override {
    ASSERT_TRUE(CreateDirectory(u"C:\\cfg"));
    host_ = HostPathOf(u"C:\\cfg\\plist.ini");
  }
  fs::path host_;
  const char16_t* file_ = u"C:\\cfg\\plist.ini";
};

TEST_F(IniTest, ReadsUtf16WithTheProfileRules) {
  // Blanks before the key, around the equals sign and after the value are there to be dropped,
  // while those inside the quotes must stay. AppName occurs in both sections, so a lookup that
  // ignored the section would be noticed.
  WriteBytes(host_, Utf16LeBytes(u"; comment\r\n[AppModuleInfo]\r\n  AppName =  Quenbox Drive  \r\n"
                                 u"Quoted=\"  spaced \"\r\nSingle='x'\r\nHalf=\"open\r\nEmpty=\r\n"
                                 u"[Other]\r\nAppName=second\r\n"));
  struct Case {
    const char16_t* section;
    const char16_t* key;
    const char16_t* def;
    std::u16string want;
  } cases[] = {
      {u"AppModuleInfo", u"AppName", u"d", u"Quenbox Drive"},
      {u"APPMODULEINFO", u"appname", u"d", u"Quenbox Drive"},  // names ignore case
      {u"AppModuleInfo", u"Quoted", u"d", u"  spaced "},       // one quote pair stripped
      {u"AppModuleInfo", u"Single", u"d", u"x"},
      {u"AppModuleInfo", u"Half", u"d", u"\"open"},
      {u"AppModuleInfo", u"Empty", u"d", u""},                 // present but empty: not the default
      {u"AppModuleInfo", u"Missing", u"dflt  ", u"dflt"},      // default, trailing blanks removed
      {u"AppModuleInfo", u"Missing", nullptr, u""},
      {u"Other", u"AppName", u"d", u"second"},
      {u"Nope", u"AppName", u"d", u"d"},
  };
  for (const auto& c : cases) EXPECT_EQ(Get(c.section, c.key, c.def, file_), c.want) << Utf16To8(c.key);
  // A missing file still yields the default; LastError is what tells the caller why.
  EXPECT_EQ(Get(u"AppModuleInfo", u"AppName", u"none", u"C:\\cfg\\missing.ini"), u"none");
  EXPECT_EQ(LastError(), err::kFileNotFound);
}

TEST_F(IniTest, BufferAndListRules) {
  std::u16string longv(600, u'v');
  WriteBytes(host_, Utf16LeBytes(u"[A]\r\nLong=" + longv + u"\r\nk1=1\r\nk22=2\r\n[B]\r\n"));
  uint32_t r = 0;
  // A buffer of 512 holds 511 characters and the terminator, so the 600-character value is cut.
  // With 1024 it comes back whole.
  EXPECT_EQ(Get(u"A", u"Long", u"", file_, 512, &r), std::u16string(511, u'v'));
  EXPECT_EQ(r, 511u);
  EXPECT_EQ(Get(u"A", u"Long", u"", file_, 1024, &r), longv);

  // Key list: "Long\0k1\0k22\0\0".
  std::u16string want = u"Long";
  // The zeros are appended one at a time because a plain literal would end at its first zero when
  // turned into a string.
  want += u'\0';
  want += u"k1";
  want += u'\0';
  want += u"k22";
  want += u'\0';
  std::u16string buf(64, u'#');
  // A null key asks for the key names. The count is 5 + 3 + 4 = 12: it includes the zero after a
  // name but not the one that closes the list, so the next check looks at r + 1 characters.
  r = GetPrivateProfileString(u"A", nullptr, u"", buf.data(), 64, file_);
  EXPECT_EQ(r, want.size());
  EXPECT_EQ(buf.substr(0, r + 1), want + u'\0');
  // Too small: the last name is cut and two zeros end the buffer.
  r = GetPrivateProfileString(u"A", nullptr, u"", buf.data(), 9, file_);
  // Two of the 9 characters go to the closing zeros, which leaves 9 - 2 = 7: "Long", its zero and
  // "k1" in places 0 to 6.
  EXPECT_EQ(r, 7u);
  EXPECT_EQ(buf[7], 0);
  EXPECT_EQ(buf[8], 0);
  EXPECT_EQ(std::u16string(buf.data(), 4), u"Long");
  // Section names.
  r = GetPrivateProfileString(nullptr, nullptr, u"", buf.data(), 64, file_);
  // The explicit length of 4 keeps the embedded zeros, which would otherwise end the string after
  // "A".
  std::u16string sections(u"A\0B\0", 4);
  EXPECT_EQ(r, 4u);
  EXPECT_EQ(buf.substr(0, 4), sections);
  EXPECT_EQ(GetPrivateProfileString(u"A", u"k1", u"", buf.data(), 0, file_), 0u);
}

TEST_F(IniTest, IntegerValues) {
  // The default is 5 for all keys. It is returned for a missing key and for an empty value, while
  // text without a leading number gives 0. A number ends at the first character that does not fit,
  // so "12abc" is 12, and -7 comes back as its unsigned 32-bit pattern.
  WriteBytes(host_, Utf16LeBytes(u"[N]\r\na=42\r\nb= -7\r\nc=0x1F\r\nd=abc\r\ne=\r\nf=12abc\r\n"));
  struct Case {
    const char16_t* key;
    uint32_t want;
  } cases[] = {{u"a", 42}, {u"b", static_cast<uint32_t>(-7)}, {u"c", 31}, {u"d", 0},
               {u"e", 5},  {u"f", 12},                        {u"zz", 5}};
  for (const auto& c : cases) EXPECT_EQ(GetPrivateProfileInt(u"N", c.key, 5, file_), c.want) << Utf16To8(c.key);
}

TEST_F(IniTest, NewFileIsUtf16WithBomAndExactBytes) {
  ASSERT_TRUE(WritePrivateProfileString(u".ShellClassInfo", u"IconResource", u"C:\\x.dll,0", file_));
  ASSERT_TRUE(WritePrivateProfileString(u".ShellClassInfo", u"LocalizedResourceName", u"@x,-1", file_));
  ASSERT_TRUE(WritePrivateProfileString(u"Second", u"k", u"v", file_));
  EXPECT_EQ(ReadAll(host_), Utf16LeBytes(u"[.ShellClassInfo]\r\nIconResource=C:\\x.dll,0\r\n"
                                         u"LocalizedResourceName=@x,-1\r\n[Second]\r\nk=v\r\n"));
  // Replace, delete a key, delete a section.
  ASSERT_TRUE(WritePrivateProfileString(u".shellclassinfo", u"ICONRESOURCE", u"y", file_));
  // A null value deletes the key; a null key, as in the next call, deletes the section with all
  // its keys. Names match in any letter case, and a replaced value keeps the spelling already in
  // the file.
  ASSERT_TRUE(WritePrivateProfileString(u".ShellClassInfo", u"LocalizedResourceName", nullptr, file_));
  ASSERT_TRUE(WritePrivateProfileString(u"second", nullptr, nullptr, file_));
  EXPECT_EQ(ReadAll(host_), Utf16LeBytes(u"[.ShellClassInfo]\r\nIconResource=y\r\n"));
  // Deleting what is not there changes nothing.
  EXPECT_TRUE(WritePrivateProfileString(u"Gone", nullptr, nullptr, file_));
  EXPECT_TRUE(WritePrivateProfileString(u"Gone", u"k", nullptr, file_));
  EXPECT_EQ(ReadAll(host_), Utf16LeBytes(u"[.ShellClassInfo]\r\nIconResource=y\r\n"));
}

TEST_F(IniTest, KeyIsAddedAfterTheSectionsLastKeyAndOtherLinesStay) {
  // The last line has no line end, so the writer must supply one before it adds "w=4". The blank
  // line before [B] must stay behind the new "z=3", and the blanks in "x = 1" must survive.
  WriteBytes(host_, Utf16LeBytes(u"[A]\r\n; note\r\nx = 1\r\n\r\n[B]\r\ny=2"));
  ASSERT_TRUE(WritePrivateProfileString(u"A", u"z", u"3", file_));
  ASSERT_TRUE(WritePrivateProfileString(u"B", u"w", u"4", file_));
  EXPECT_EQ(ReadAll(host_), Utf16LeBytes(u"[A]\r\n; note\r\nx = 1\r\nz=3\r\n\r\n[B]\r\ny=2\r\nw=4\r\n"));
}

TEST_F(IniTest, AnsiFileIsReadAndWrittenBackAsAnsi) {
  std::string ansi = "[Common]\nName=\xED\x95\x9C\xEA\xB8\x80\n";  // UTF-8: the default ANSI code page
  // Without a byte order mark the text is taken as the ANSI code page. The file ends its lines
  // with a bare "\n", and the line added below must do the same.
  WriteBytes(host_, ansi);
  EXPECT_EQ(Get(u"Common", u"Name", u"", file_), u"\uD55C\uAE00");
  ASSERT_TRUE(WritePrivateProfileString(u"Common", u"ClientId", u"\uAC00", file_));
  EXPECT_EQ(ReadAll(host_), ansi + "ClientId=\xEA\xB0\x80\n");
  // Bytes the code page cannot read survive on lines the writer leaves alone.
  std::string odd = "[A]\r\nRaw=\xFF\xFE\x80 x\r\n";
  // FF FE stands in the middle of a line here, so it is no byte order mark. A writer that decoded
  // and encoded the whole file again would change these bytes.
  WriteBytes(host_, odd);
  ASSERT_TRUE(WritePrivateProfileString(u"A", u"New", u"1", file_));
  EXPECT_EQ(ReadAll(host_), odd + "New=1\r\n");
}

TEST_F(IniTest, WriteFailuresAndKeptAttributes) {
  // The writer creates a missing file but not a missing folder.
  EXPECT_FALSE(WritePrivateProfileString(u"S", u"k", u"v", u"C:\\nofolder\\x.ini"));
  EXPECT_EQ(LastError(), err::kPathNotFound);
  EXPECT_FALSE(WritePrivateProfileString(nullptr, u"k", u"v", file_));
  EXPECT_EQ(LastError(), err::kInvalidParameter);
  // Text that would add keys of its own is refused.
  for (auto [s, k, v] : {std::tuple{u"S", u"k", u"x\r\nHostConfig=alpha"}, std::tuple{u"S]\n[T", u"k", u"v"},
                         std::tuple{u"S", u"k\nz", u"v"}}) {
    // Either line break or a closing bracket in a name or value would change how the file is split
    // into lines and sections.
    EXPECT_FALSE(WritePrivateProfileString(s, k, v, file_));
    EXPECT_EQ(LastError(), err::kInvalidParameter);
  }
  // None of the refused writes may leave even an empty file.
  EXPECT_FALSE(fs::exists(host_));

  ASSERT_TRUE(WritePrivateProfileString(u"S", u"k", u"v", file_));
  // The second write must add its key and still leave all three attributes as they are set here.
  ASSERT_TRUE(SetFileAttributes(file_, fattr::kHidden | fattr::kSystem | fattr::kArchive));
  ASSERT_TRUE(WritePrivateProfileString(u"S", u"k2", u"v2", file_));
  EXPECT_EQ(GetFileAttributes(file_), fattr::kHidden | fattr::kSystem | fattr::kArchive);
  EXPECT_EQ(Get(u"S", u"k2", u"", file_), u"v2");

  ASSERT_TRUE(SetFileAttributes(file_, fattr::kReadOnly));
  EXPECT_FALSE(WritePrivateProfileString(u"S", u"k3", u"v3", file_));
  EXPECT_EQ(LastError(), err::kAccessDenied);
  // No temp files are left beside the file.
  int entries = 0;
  for (auto& e : fs::directory_iterator(host_.parent_path())) {
    (void)e;
    ++entries;
  }
  // The one entry is plist.ini, after writes that succeeded as well as one that was refused.
  EXPECT_EQ(entries, 1);
}

TEST_F(IniTest, WritersInTwoProcessesLoseNothing) {
  fs::path helper = testing::TestHelper("plat_helper_ini_writer");
  ASSERT_TRUE(fs::exists(helper)) << helper;
  std::string file = "C:\\cfg\\plist.ini";
  constexpr int kCount = 150;
  std::string count = std::to_string(kCount);
  pid_t pids[2];
  const char* prefixes[2] = {"one_", "two_"};
  for (int i = 0; i < 2; ++i) {
    // The list ends with a null pointer, as posix_spawn requires, and points into strings that
    // outlive the call.
    const char* argv[] = {helper.c_str(), file.c_str(), prefixes[i], count.c_str(), nullptr};
    // Both helpers are started before either is waited for, so that their writes can overlap.
    // posix_spawn returns an error number, not -1.
    ASSERT_EQ(posix_spawn(&pids[i], helper.c_str(), nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  }
  for (pid_t p : pids) {
    int status = 0;
    ASSERT_EQ(waitpid(p, &status, 0), p);
    // The exit code has a meaning only if the process ended normally, so that is tested first.
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto keys = ProfileKeyNames(u"shared", file_);
  // 2 * 150 = 300 keys. If one process wrote back a file it had read before the other's change,
  // keys would be missing.
  EXPECT_EQ(keys.size(), 2u * kCount);
  // Samples 0, 37, 74, 111 and 148 for both prefixes; "one_37" must hold "37".
  for (int i = 0; i < kCount; i += 37) {
    for (const char* p : prefixes) {
      std::u16string key = Utf8To16(p + std::to_string(i));
      EXPECT_EQ(ReadProfileString(u"Shared", key, u"", file_), Utf8To16(std::to_string(i)));
    }
  }
}

}  // namespace
}  // namespace plat
