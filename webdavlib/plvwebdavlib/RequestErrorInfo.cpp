/*
 * Keeps the outcome of one exchange as three separate results (socket, HTTP and service) and turns
 * the service's error names into numbers. The setters store a value and log failures; GetErrorKind
 * then ranks the three into one answer. Reset has to run before a new exchange, since a setter
 * overwrites only its own fields and an old error would otherwise still count.
 */
#include "RequestErrorInfo.h"

#include <cstdio>
#include <mutex>
#include <unordered_map>

namespace {
const std::unordered_map<std::string, int64_t>& ServerErrorTable() {
  // First match in table order: the duplicate-free map keeps the first entry.
  static const std::unordered_map<std::string, int64_t> table = [] {
    // Two names may share a code, as ALREADY_LOCKED_FILE and LOCKED_FILE do with 1078, so a code
    // cannot be turned back into one name.
    static const std::pair<const char*, int64_t> rows[] = {
        {"EXCEED_CAPACITY", 1003},
        {"OVER_MAX_FILE_SIZE", 1022},
        {"RESOURCE_HAS_COPYRIGHT", 1069},
        {"INVALID_RESOURCE_NAME", 1016},
        {"ACCESS_DENIED", 4101},
        {"NOT_FOUND", 36},
        {"OVER_TOTAL_PATH_LENGTH", 1042},
        {"OVER_FILE_NAME_LENGTH", 1063},
        {"OVER_FOLDER_NAME_LENGTH", 1010},
        {"PATH_CONFLICT", 1089},
        {"RESOURCE_ALREADY_EXIST", 1015},
        {"RESOURCE_HAS_VIRUS", 71},
        {"UNSUPPORTED_MEDIA_TYPE", 1076},
        {"ALREADY_LOCKED_FILE", 1078},
        {"LOCKED_FILE", 1078},
        {"FORBIDDEN", 2200},
        {"URL_LINK_INACCESSIBLE_OR_DELETED", 1011},
        {"UNABLE_TO_CHANGE_TO_MEMBER_ONLY", 1206},
        {"FILE_INCOMPLETE", 3306},
        {"IP_ADDRESS_RESTRICTED", 5202},
        {"WRITE_PERMISSION_NEEDED", 1210},
        {"DUPLICATE_NAME", 1008},
    };
    std::unordered_map<std::string, int64_t> m;
    for (auto& [name, code] : rows) m.emplace(name, code);
    return m;
  }();
  return table;
}
}  // namespace

int64_t MapServerErrorName(const std::string& name) {
  const auto& t = ServerErrorTable();
  auto it = t.find(name);
  return it == t.end() ? -1 : it->second;
}

// A scale of its own, apart from the result codes: NOT_FOUND is 6 here and 36 in the table above.
int32_t LinkErrorKindOfName(const std::string& name) {
  static const std::pair<const char*, int32_t> rows[] = {
      {"INVALID_PARAMETER", 1},       {"TOO_MANY_ITEMS", 2}, {"UNAUTHORIZED", 3},
      {"ACCESS_DENIED", 4},           {"WRITE_PERMISSION_NEEDED", 5},
      {"NOT_FOUND", 6},               {"URL_LINK_ALREADY_EXIST", 7},
      {"URL_LINK_INACCESSIBLE_OR_DELETED", 8},
  };
  for (auto& [n, kind] : rows)
    if (name == n) return kind;
  return 0;
}

RequestErrorInfo::RequestErrorInfo() { Reset(); }

// The request name and the log handler are kept.
void RequestErrorInfo::Reset() {
  m_nHttpStatus = 200;
  m_strHttpText.clear();
  m_nSocketError = 0;
  m_strSocketErrorName.clear();
  m_nResultError = 0;
  m_strResultMessage.clear();
  m_nLinkErrorKind = 0;
  m_strServerErrorText.clear();
}

// `fmt` must take a string, a long long and a string, in that order. snprintf cuts the line at
// 1,023 characters.
void RequestErrorInfo::Log(const char* fmt, int64_t value, const std::string& text) {
  if (!m_pLogHandler) return;
  char line[1024];
  std::snprintf(line, sizeof line, fmt, m_strRequestName.c_str(), static_cast<long long>(value), text.c_str());
  m_pLogHandler->WriteLogA(8, line);
}

void RequestErrorInfo::SetHttpError(int64_t status, const std::string& text) {
  m_nHttpStatus = status;
  m_strHttpText = text;
  if (status > 399) Log("%s: HttpError %lld %s\n", status, text);
}

void RequestErrorInfo::SetSocketError(int64_t code, const std::string& name) {
  m_nSocketError = code;
  m_strSocketErrorName = name;
  if (code != 0) Log("%s: SocketError %lld %s\n", code, name);
}

void RequestErrorInfo::SetResultError(int64_t code, const std::string& message) {
  m_nResultError = code;
  m_strResultMessage = message;
  Log("%s: ResultError %lld %s\n", code, message);
}

// A name outside the table gives -1, which is non-zero, so an unknown service error still counts
// as an error in GetErrorKind.
void RequestErrorInfo::SetServerError(const std::string& name, const std::string& description) {
  m_strServerErrorText = description;
  m_nResultError = MapServerErrorName(name);
  Log("%s: ResultError %lld %s\n", m_nResultError, name + ":" + description);
}

void RequestErrorInfo::MapLinkErrorCode(const std::string& name) { m_nLinkErrorKind = LinkErrorKindOfName(name); }

// The order decides: HTTP 403 with FORBIDDEN in the body gives 2200 as the result error, so the
// kind is 7 and not 24.
int64_t RequestErrorInfo::GetErrorKind() const {
  if (m_nSocketError != 0) return m_nSocketError;
  if (m_nResultError != 0) return kErrorKindResult;
  if (m_nHttpStatus >= 400) return kErrorKindHttp;
  return 0;
}
