// The log upload: a hidden copy of the log folder's files, zipped, sent by
// one HTTPS PUT to the storage host.
#include <json/json.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <thread>

#include "FileOps.h"
#include "FolderZip.h"
#include "HttpRead.h"
#include "LogManager.h"
#include "LogUpload.h"
#include "PlistConfig.h"
#include "TextConvert.h"
#include "VeskLogger.h"
#include "plat/errors.h"
#include "plat/file.h"
#include "plat/sysinfo.h"
#include "plat/text.h"
#include "plat/time.h"

namespace {

// One stamp serves both the hidden copy and the zip in Create: 5 March 2024, 07:08:09 local time
// becomes 20240305070809.
std::u16string StampNow() {
  plat::SystemTime st;
  plat::GetLocalTimeNow(&st);
  return plat::WFormat(u"%4d%02d%02d%02d%02d%02d", st.year, st.month, st.day, st.hour, st.minute, st.second);
}

// One path or query component: RFC 3986 unreserved characters stay, every
// other byte of its UTF-8 form is percent-encoded, so a name can never add a
// path level, a query or a parameter.
std::u16string EncodeComponent(const std::u16string& text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string in = WideToUtf8(text);
  std::u16string out;
  // The bytes are read as unsigned because a signed byte from 0x80 up would be negative, and c >>
  // 4 would then index outside hex.
  for (unsigned char c : in) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char16_t>(c);
    } else {
      out += u'%';
      // High half first, then low half: é is C3 A9 in UTF-8 and becomes %C3%A9.
      out += static_cast<char16_t>(hex[c >> 4]);
      out += static_cast<char16_t>(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

// ---- LogArchiveFile -----------------------------------------------------------

LogArchiveFile::LogArchiveFile(const std::u16string& logFolder, const std::u16string& user) {
  // A failed step is not reported here. The object stays without a path or a view, which callers
  // find out through GetPath or IsMapped.
  if (Create(logFolder, user) && !m_strPath.empty()) Map();
}

// Releases in reverse what Map acquired and deletes the zip last, since Windows will not delete a
// file that is still mapped. Setting m_bKeep leaves the zip on disk.
LogArchiveFile::~LogArchiveFile() {
  if (m_pData) plat::UnmapView(m_pData);
  m_pData = nullptr;
  m_bMapped = false;
  if (m_mapping) plat::CloseKHandle(m_mapping);
  m_file.Close();
  if (!m_bKeep && !m_strPath.empty() && plat::PathFileExists(m_strPath)) plat::DeleteFile(m_strPath);
}

// Copies the log folder into a hidden send_ subfolder of itself and zips that copy. The copy stays
// behind on success and failure alike; CleanSendFolders finds it later by its name.
bool LogArchiveFile::Create(const std::u16string& logFolder, const std::u16string& user) {
  std::u16string t = StampNow();
  std::u16string copy = logFolder + u"\\send_" + t;
  if (!CopyDirectory(logFolder, copy, false)) return false;
  plat::SetFileAttributes(copy, plat::fattr::kHidden);
  std::u16string name = (user.empty() ? std::u16string(u"unkown") : user) + u"_" + t + u".zip";
  std::u16string path = logFolder + u"\\" + name;
  if (!ZipFolder(WideToAnsi(copy), WideToAnsi(path), "")) {
    // m_strPath is still empty here, so the destructor would not know of a half-written zip.
    if (plat::PathFileExists(path)) plat::DeleteFile(path);
    return false;
  }
  m_strPath = path;
  m_strName = name;
  return true;
}

bool LogArchiveFile::Map() {
  if (m_strPath.empty()) return false;
  m_file = plat::File::Open(m_strPath, plat::faccess::kGenericRead, plat::fshare::kRead, plat::fdisp::kOpenExisting);
  if (!m_file) return false;
  int64_t size = m_file.Size();
  // Windows cannot map an empty file.
  if (size <= 0) return false;
  m_dwSize = static_cast<uint32_t>(size);
  m_mapping = plat::CreateFileMappingOf(m_file.fd(), 0, plat::kPageReadOnly);
  if (!m_mapping) return false;
  m_pData = static_cast<const uint8_t*>(plat::MapView(m_mapping, plat::kMapRead));
  m_bMapped = m_pData != nullptr;
  return m_bMapped;
}

// ---- CLogManager: upload ------------------------------------------------------------

std::u16string CLogManager::StorageHostName() {
  return GetServiceHostName(u"StorageHost");
}

// Stores the credential and user on every call, but starts a thread only when m_nUploading goes
// from 0 to 1, so one upload runs at a time. True comes back even if no thread was started.
bool CLogManager::StartUpload(const std::u16string& credential) {
  std::lock_guard<std::recursive_mutex> lock(m_lock);
  m_strUploadCredential = credential;
  m_strUploadUser = m_strUserFolder;
  int16_t expected = 0;
  if (m_nUploading.compare_exchange_strong(expected, 1)) {
    try {
      // The detached thread holds a bare pointer, so the manager has to outlive the upload.
      std::thread(UploadThread, this).detach();
    } catch (...) {
      // Left at 1, the flag would block every later upload.
      m_nUploading.store(0);
    }
  }
  return true;
}

// Waits only if no upload was running before the call; otherwise it returns at once. True says
// nothing about the outcome.
bool CLogManager::StartUploadAndWait(const std::u16string& credential) {
  bool wasRunning = IsUploading();
  StartUpload(credential);
  if (!wasRunning)
    while (IsUploading()) std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return true;
}

uint32_t CLogManager::UploadThread(CLogManager* manager) {
  bool ok = manager->UploadLogArchive();
  if (!ok) {
    std::u16string user;
    {
      std::lock_guard<std::recursive_mutex> lock(manager->m_lock);
      user = manager->m_strUploadUser;
    }
    CVeskLogger::GetInstance(false).SendText(user + u" upload log file fails", kVeskInfo, 0);
  }
  // Cleared last, so the failure message has been handed over before a new upload can start.
  manager->m_nUploading.store(0);
  return 0;
}

// Clears old copies, builds the zip, sends it and lets the JSON reply decide. The result starts as
// false, so every break below counts as a failure.
bool CLogManager::UploadLogArchive() {
  std::u16string folder, user, credential;
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    folder = m_strLogFolder;
    user = m_strUploadUser;
    credential = m_strUploadCredential;
  }
  m_bLastUploadResult = false;
  CleanSendFolders();
  {
    // The inner scope ends the archive's life, and with it the mapping and the zip, before the
    // second CleanSendFolders.
    LogArchiveFile archive(folder, user);
    if (archive.IsMapped()) {
      do {
        std::u16string path;
        if (!BuildUploadPath(path, archive.GetName())) break;
        std::u16string host = ApiHostPrefix() + StorageHostName();
        std::u16string report = u"https://" + host + path;
        CHttpRead http;
        if (!http.Connect(nullptr, host, 443)) break;
        http.SetRequestPath(WideToAnsi(path));
        http.SetHttpRequestCookie(credential.c_str());
        if (!http.SendUploadRequest(archive.GetData(), archive.GetSize())) break;
        const char* body = http.GetResponseBody();
        if (!body) break;
        CVeskLogger& v = CVeskLogger::GetInstance(false);
        if (IsUploadSuccess(body)) {
          m_bLastUploadResult = true;
          v.SendText(report, kVeskInfo, 0);
        } else {
          v.SendText(user + u" upload log file fails,reason:" + Utf8ToWide(body) + u" filename:" + archive.GetName(),
                     kVeskInfo, 0);
        }
      } while (false);
    }
  }
  CleanSendFolders();
  return m_bLastUploadResult;
}

// Deletes each subfolder of the log folder with send_ anywhere in its name, so no other folder
// there may use that text. Plain files are left alone.
void CLogManager::CleanSendFolders() {
  std::u16string folder = GetLogFolder();
  plat::FindData fd;
  plat::FindHandle find = plat::FindHandle::First(folder + u"\\*.*", &fd);
  if (!find) {
    // Read before the log record is built, which could change the last error.
    uint32_t e = plat::LastError();
    CLogRecord r(LogCategoryGeneral, false, LogLevelWarning);
    r.AppendText(u"send files, find first file:").AppendText(folder).AppendText(u"  fails, error code:");
    r.AppendInt(static_cast<int32_t>(e));
    return;
  }
  // Names are gathered first and the search is closed, so nothing is deleted while the folder is
  // being listed.
  std::vector<std::u16string> doomed;
  do {
    std::u16string name(fd.file_name);
    if (name == u"." || name == u"..") continue;
    if ((fd.attributes & plat::fattr::kDirectory) && name.find(u"send_") != std::u16string::npos)
      doomed.push_back(folder + u"\\" + name);
  } while (find.Next(&fd));
  find.Close();
  for (auto& d : doomed) DeleteDirectoryTree(d, false);
}

// Appends to path, so the caller passes it in empty. Only a missing credential makes it fail; a
// missing location, user or computer name still gives a path.
bool CLogManager::BuildUploadPath(std::u16string& path, const std::u16string& archiveName) {
  std::u16string credential, user;
  {
    std::lock_guard<std::recursive_mutex> lock(m_lock);
    credential = m_strUploadCredential;
    user = m_strUploadUser;
  }
  if (credential.empty()) return false;
  std::u16string location;
  const std::u16string key = u"OLBRIX_RE_LOC=";
  // The last occurrence wins. In "a=1;OLBRIX_RE_LOC=eu;b=2" the key is at 4, the value starts at
  // 18 and the semicolon is at 20, which leaves "eu".
  size_t p = credential.rfind(key);
  if (p != std::u16string::npos) {
    size_t start = p + key.size();
    size_t end = credential.find(u';', start);
    location = credential.substr(start, end == std::u16string::npos ? std::u16string::npos : end - start);
  }
  if (m_strComputerName.empty()) {
    std::u16string name = plat::ComputerName();
    if (name.size() > 511) name.resize(511);
    m_strComputerName = name;
  }
  plat::SystemTime st;
  plat::GetLocalTimeNow(&st);
  std::u16string d = plat::WFormat(u"%4d%02d%02d", st.year, st.month, st.day);
  std::u16string h = plat::WFormat(u"%02d%02d%02d", st.hour, st.minute, st.second);
  path += u"/k/wvesk/r/tvq-" + EncodeComponent(location) + u"_" + d + u"/Plexor-PC/Plexor_" + d + h;
  if (!user.empty()) path += u"_" + EncodeComponent(user);
  if (!m_strComputerName.empty()) {
    std::string enc;
    UrlEncodeWide(m_strComputerName.c_str(), enc);
    path += u"_" + Utf8ToWide(enc);
  }
  path += u"?resourceName=" + EncodeComponent(archiveName) + u"&writeMode=overWrite";
  return true;
}

// Accepts only a JSON object whose code is the integer 0: {"code":0} passes, while {"code":"0"},
// {} and text that is not JSON fail.
bool CLogManager::IsUploadSuccess(const std::string& body) {
  if (body.empty()) return false;
  Json::CharReaderBuilder builder;
  Json::Value root(Json::objectValue);
  std::string errors;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  if (!reader->parse(body.data(), body.data() + body.size(), &root, &errors)) return false;
  if (!root.isObject() || !root.isMember("code")) return false;
  const Json::Value& code = root["code"];
  return code.isInt() && code.asInt() == 0;
}

// Builds the same archive as the upload but keeps the zip, which then belongs to the caller. A zip
// that could not be mapped still counts, as only its path is needed.
bool CLogManager::MakeArchive(std::u16string& archivePath) {
  CleanSendFolders();
  LogArchiveFile archive(GetLogFolder(), GetUserFolderName());
  if (archive.GetPath().empty()) return false;
  archivePath = archive.GetPath();
  archive.KeepFile();
  return true;
}
