#pragma once
// Shared pieces of the logging, upload and HTTP tests: an install folder of
// our own with a plist.ini, the log folder's files read back as text, and a
// recording collector.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "DataFolders.h"
#include "LogFile.h"
#include "LogManager.h"
#include "RegistryAccess.h"
#include "TextConvert.h"
#include "VeskLogger.h"
#include "common_testing.h"
#include "plat/collector.h"
#include "plat/file.h"
#include "plat/ini.h"
#include "plat/path.h"
#include "plat/utf.h"
#include "testing/machine_fixture.h"

namespace logtest {

inline const std::u16string kInstall = u"C:\\Program Files\\Quenbox";

// A real install folder in the machine root with plist.ini holding `values`
// ("Section/Key" -> value).
inline void Install(const std::map<std::string, std::u16string>& values = {}) {
  std::filesystem::create_directories(plat::HostPathOf(kInstall));
  WriteRegistryString(plat::reg::kLocalMachine, GetProductRegistryRoot(), u"InstallPath", kInstall, 1,
                      plat::reg::kAllAccess | plat::reg::kWow64_64Key);
  std::u16string ini = kInstall + u"\\plist.ini";
  plat::WritePrivateProfileString(u"AppModuleInfo", u"Appname", u"Quenbox", ini.c_str());
  for (auto& [k, v] : values) {
    size_t slash = k.find('/');
    plat::WritePrivateProfileString(plat::Utf8To16(k.substr(0, slash)).c_str(),
                                    plat::Utf8To16(k.substr(slash + 1)).c_str(), v.c_str(), ini.c_str());
  }
}

inline std::u16string DataRoot() { return GetDataRootFolder(); }
inline std::u16string LogFolderOf(const std::u16string& user) {
  return DataRoot() + u"\\" + (user.empty() ? std::u16string(u"Temp") : user) + u"\\Log";
}

// The .log files of a folder (host paths), oldest name first.
inline std::vector<std::filesystem::path> LogFiles(const std::u16string& folder) {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(plat::HostPathOf(folder), ec))
    if (e.is_regular_file() && e.path().extension() == ".log") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

inline std::string ReadBytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// A UTF-16 log file as UTF-8 text; `bom` tells whether it starts with FF FE.
inline std::string ReadLogText(const std::filesystem::path& p, bool* bom = nullptr) {
  std::string b = ReadBytes(p);
  bool has = b.size() >= 2 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xFE;
  if (bom) *bom = has;
  std::u16string w;
  for (size_t i = has ? 2 : 0; i + 1 < b.size(); i += 2)
    w += static_cast<char16_t>(static_cast<unsigned char>(b[i]) | (static_cast<unsigned char>(b[i + 1]) << 8));
  return plat::Utf16To8(w);
}

inline std::string AllLogText(const std::u16string& folder) {
  std::string all;
  for (auto& f : LogFiles(folder)) all += ReadLogText(f);
  return all;
}

inline std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t e = text.find("\r\n", i);
    if (e == std::string::npos) {
      out.push_back(text.substr(i));
      break;
    }
    out.push_back(text.substr(i, e - i));
    i = e + 2;
  }
  return out;
}

// Collector events seen by this process (the client built as a program).
class RecordingCollector {
 public:
  RecordingCollector() {
    ResetVeskLoggerForTest();
    SetVeskModuleNameForTest(u"QBXTest.exe");
    SetVeskVersionForTest(u"5.2.0.7");
    plat::collector::SetRecordingSink([this](const plat::collector::Event& e) {
      std::lock_guard<std::mutex> l(mu);
      events.push_back(e);
    });
  }
  ~RecordingCollector() {
    plat::collector::SetRecordingSink({});
    ResetVeskLoggerForTest();
    SetVeskVersionForTest(u"");
  }
  std::vector<plat::collector::Event> Events() {
    std::lock_guard<std::mutex> l(mu);
    return events;
  }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (auto& e : Events()) out.push_back(e.message);
    return out;
  }
  bool Has(const std::string& text) {
    for (auto& m : Messages())
      if (m.find(text) != std::string::npos) return true;
    return false;
  }
  std::mutex mu;
  std::vector<plat::collector::Event> events;
};

// Every test starts with a fresh log manager in its fresh machine root.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLogManagerForTest();
    Install(Settings());
  }
  void TearDown() override { ResetLogManagerForTest(); }
  virtual std::map<std::string, std::u16string> Settings() { return {}; }
};

}  // namespace logtest
