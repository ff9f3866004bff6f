/*
 * Checks how version records stamped into ELF binaries are found and read. A small helper program
 * serves as the sample: one test reads its record into a struct, another fetches the same data as
 * a raw block and queries it by path. Further tests cover files without a readable record and the
 * stamp's text format, and the last walks the install folder to check the records of the
 * deliverables there. Failures are told by LastError, so it has to be read right after the failing
 * call.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "plat/errors.h"
#include "plat/module.h"
#include "plat/utf.h"
#include "plat/version.h"
#include "testing/machine_fixture.h"

namespace fs = std::filesystem;
using namespace plat;

namespace {

// Goes up two levels from the test program, so /b/tests/t leads to
// /b/test-helpers/plat_helper_proc_child.
fs::path Helper() {
  return fs::path(MainExecutableHostPath()).parent_path().parent_path() / "test-helpers" / "plat_helper_proc_child";
}

std::u16string HostArg(const fs::path& p) { return Utf8To16(p.string()); }

}  // namespace

TEST(VersionRecord, ReadsTheRecordStampedIntoABinary) {
  fs::path c = plat::testing::CurrentTestMachineRoot() / "drives" / "c" / "Program Files" / "Quenbox";
  fs::create_directories(c);
  fs::copy_file(Helper(), c / "Quenbox.exe");
  VersionRecord rec;
  ASSERT_TRUE(ReadVersionRecord(u"C:\\Program Files\\Quenbox\\Quenbox.exe", &rec)) << LastError();
  EXPECT_EQ(rec.fixed.signature, kFixedFileInfoSignature);
  // The high and low halves of a word hold two parts of the version: (3 << 16) | 5 is 3.5, and the
  // second word's 0 and 12 complete 3.5.0.12.
  EXPECT_EQ(rec.fixed.file_version_ms, (3u << 16) | 5u);
  EXPECT_EQ(rec.fixed.file_version_ls, (0u << 16) | 12u);
  EXPECT_EQ(rec.fixed.product_version_ls, 0u);
  EXPECT_EQ(rec.fixed.file_type, kFileTypeApp);
  EXPECT_EQ(FileVersionText(rec.fixed), u"3.5.0.12");
  EXPECT_EQ(rec.String(u"companyname"), u"Test Company");
  // The copy is named Quenbox.exe, yet the record keeps the name it was stamped with; it comes
  // from the content, not from the path.
  EXPECT_EQ(rec.String(u"OriginalFilename"), u"proc_child.exe");
  EXPECT_EQ(rec.String(u"Missing"), u"");
}

TEST(VersionRecord, QueriesTheBlockAsVersionResourcesAreQueried) {
  std::u16string path = HostArg(Helper());
  uint32_t size = GetFileVersionInfoSize(path);
  ASSERT_GT(size, sizeof(FixedFileInfo));
  std::vector<uint8_t> block(size);
  ASSERT_TRUE(GetFileVersionInfo(path, size, block.data()));

  const void* value = nullptr;
  uint32_t len = 0;
  ASSERT_TRUE(VerQueryValue(block.data(), u"\\", &value, &len));
  ASSERT_EQ(len, sizeof(FixedFileInfo));
  auto* fixed = static_cast<const FixedFileInfo*>(value);
  EXPECT_EQ(fixed->file_version_ms >> 16, 3u);

  ASSERT_TRUE(VerQueryValue(block.data(), u"\\VarFileInfo\\Translation", &value, &len));
  ASSERT_EQ(len, 4u);
  auto* pair = static_cast<const uint16_t*>(value);
  // These two numbers form the key used below: 0x0409 and 1200, which is 0x04b0, give 040904b0.
  EXPECT_EQ(pair[0], 0x0409);
  EXPECT_EQ(pair[1], 1200);

  ASSERT_TRUE(VerQueryValue(block.data(), u"\\StringFileInfo\\040904b0\\ProductName", &value, &len));
  EXPECT_EQ(std::u16string(static_cast<const char16_t*>(value)), u"Test Product");
  EXPECT_EQ(len, 13u);  // characters with the terminator

  struct Miss {
    const char16_t* sub;
    ErrorCode err;
  } misses[] = {
      {u"\\StringFileInfo\\041204B0\\ProductName", kResourceNameNotFound},  // another language
      {u"\\StringFileInfo\\040904B0\\NoSuchValue", kResourceNameNotFound},
      {u"\\StringFileInfo\\040904B0", kResourceTypeNotFound},
      {u"\\Elsewhere", kResourceTypeNotFound},
  };
  // value still points into the block from the query above, so a miss must also clear it. A
  // well-formed path to something absent gives a name error, a path of the wrong shape a type
  // error.
  for (const auto& m : misses) {
    EXPECT_FALSE(VerQueryValue(block.data(), m.sub, &value, &len)) << Utf16To8(m.sub);
    EXPECT_EQ(LastError(), m.err);
    EXPECT_EQ(value, nullptr);
  }
  // A short buffer fails.
  std::vector<uint8_t> small(size - 1);
  EXPECT_FALSE(GetFileVersionInfo(path, size - 1, small.data()));
  EXPECT_EQ(LastError(), err::kInsufficientBuffer);
}

TEST(VersionRecord, FilesWithoutARecord) {
  fs::path dir = plat::testing::CurrentTestMachineRoot();
  EXPECT_EQ(GetFileVersionInfoSize(HostArg(dir / "missing.exe")), 0u);
  EXPECT_EQ(LastError(), err::kFileNotFound);
  { std::ofstream(dir / "text.exe") << "MZ not an ELF file"; }
  EXPECT_EQ(GetFileVersionInfoSize(HostArg(dir / "text.exe")), 0u);
  EXPECT_EQ(LastError(), kResourceTypeNotFound);
  // This test program carries no record.
  VersionRecord rec;
  EXPECT_FALSE(ReadVersionRecord(HostArg(MainExecutableHostPath()), &rec));
  EXPECT_EQ(LastError(), kResourceTypeNotFound);
  // A binary cut short (section headers gone) is refused, not misread.
  std::ifstream in(Helper(), std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  for (size_t keep : {size_t(64), bytes.size() / 2, bytes.size() - 100}) {
    fs::path cut = dir / "cut.exe";
    // The temporary stream closes at the end of the statement, so the cut file is complete before
    // it is read.
    std::ofstream(cut, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(keep));
    EXPECT_FALSE(ReadVersionRecord(HostArg(cut), &rec)) << keep;
  }
}

TEST(VersionRecord, ParsesTheStampedText) {
  VersionRecord rec;
  ASSERT_TRUE(ParseVersionText("QBXVERSION1\nFileVersion=5.2.0.7\nFileType=dll\nProductName=P\n", &rec));
  EXPECT_EQ(rec.fixed.file_type, kFileTypeDll);
  // Without a product version the file version stands for it.
  EXPECT_EQ(rec.fixed.product_version_ms, rec.fixed.file_version_ms);
  EXPECT_EQ(rec.fixed.product_version_ls, (0u << 16) | 7u);
  // 70000 is rejected since a version part has 16 bits and ends at 65535.
  const char* bad[] = {
      "",
      "QBXVERSION2\nFileVersion=1.0.0.0\n",
      "QBXVERSION1\nProductName=no version\n",
      "QBXVERSION1\nFileVersion=1.70000.0.0\n",
      "QBXVERSION1\nFileVersion=1.x\n",
  };
  for (const char* b : bad) EXPECT_FALSE(ParseVersionText(b, &rec)) << b;
}

TEST(VersionRecord, EveryDeliverableCarriesItsOwnRecord) {
  fs::path dist = plat::testing::DistDir();
  if (dist.empty() || !fs::exists(dist)) GTEST_SKIP() << "no install folder";
  int seen = 0;
  for (const auto& e : fs::directory_iterator(dist)) {
    std::string ext = e.path().extension().string();
    if (!e.is_regular_file() || (ext != ".exe" && ext != ".dll")) continue;
    VersionRecord rec;
    ASSERT_TRUE(ReadVersionRecord(HostArg(e.path()), &rec)) << e.path();
    // Catches a binary stamped with another one's record.
    EXPECT_EQ(Utf16To8(rec.String(u"OriginalFilename")), e.path().filename().string());
    EXPECT_EQ(rec.fixed.file_type, ext == ".dll" ? kFileTypeDll : kFileTypeApp) << e.path();
    ++seen;
  }
  // A folder without deliverables counts as skipped, not passed, since nothing was checked.
  if (!seen) GTEST_SKIP() << "no deliverables built yet";
}
