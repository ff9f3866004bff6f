// User, machine, Windows identity, language, processors and memory, GUIDs.
#include "plat/sysinfo.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>

#include "plat/errors.h"
#include "plat/machine.h"
#include "plat/settings.h"
#include "plat/utf.h"
#include "plat/wcase.h"
#include "process_common.h"
#include "seams.h"

namespace plat {

// ---- User and machine -------------------------------------------------------------

uint32_t UserId() { return static_cast<uint32_t>(::getuid()); }

// Sources are tried in order: the setting, the password database, the USER variable, and last a
// name made from the uid, such as "user1000" for uid 1000.
std::u16string UserName() {
  std::string s = MachineSetting("user.name");
  if (!s.empty()) return Utf8To16(s);
  struct passwd pw {};
  struct passwd* res = nullptr;
  std::vector<char> buf(16384);
  // getpwuid_r returns 0 with a null result when the uid has no entry, so both are tested. The
  // name points into buf, which has to stay alive until the conversion is done.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_name &&
      *res->pw_name)
    return Utf8To16(res->pw_name);
  if (const char* u = std::getenv("USER"); u && *u) return Utf8To16(u);
  return u"user" + Utf8To16(std::to_string(::getuid()));
}

std::string HostName() {
  std::string s = MachineSetting("host.name");
  if (!s.empty()) return s;
  char buf[256] = {};
  // One byte less than the buffer is offered, so the zeroed last byte ends the text even if the
  // system cuts a long name without a terminator.
  if (::gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return "localhost";
  return buf;
}

// The addresses are gathered in a local list, and *out is replaced only on success. A null out is
// allowed and just asks whether the name has an address.
bool HostIPv4Addresses(const std::string& name, std::vector<std::string>* out) {
  std::vector<std::string> found;
  const std::string set = MachineSetting("host.ipv4." + name);
  if (!set.empty()) {
    size_t at = 0;
    while (at <= set.size()) {
      const size_t comma = std::min(set.find(',', at), set.size());
      if (comma > at) found.push_back(set.substr(at, comma - at));
      at = comma + 1;
    }
  } else {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (name.empty() || ::getaddrinfo(name.c_str(), nullptr, &hints, &list) != 0 || !list) return false;
    for (addrinfo* a = list; a; a = a->ai_next) {
      if (a->ai_family != AF_INET || !a->ai_addr) continue;
      char text[INET_ADDRSTRLEN] = {};
      const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      if (!::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) continue;
      // Duplicates are dropped here while the resolver's order is kept; a list from the setting is
      // taken as written, duplicates included.
      if (std::find(found.begin(), found.end(), text) == found.end()) found.push_back(text);
    }
    ::freeaddrinfo(list);
  }
  if (found.empty()) return false;
  if (out) *out = std::move(found);
  return true;
}

std::u16string ComputerName() {
  std::string s = MachineSetting("computer.name");
  if (!s.empty()) return Utf8To16(s);
  std::string h = HostName();
  if (auto dot = h.find('.'); dot != std::string::npos) h.resize(dot);
  // A NetBIOS computer name has at most 15 characters. The host name "workstation-lab-07.lan"
  // loses its domain, then its tail, and becomes "WORKSTATION-LAB".
  if (h.size() > 15) h.resize(15);
  return ToUpper(Utf8To16(h));
}

namespace {

// Reads three decimal numbers joined by dashes. On failure out may already hold the numbers that
// passed before the bad one, so callers use it only after a true result.
bool ParseSidNumbers(const std::string& s, uint32_t out[3]) {
  unsigned long long v[3];
  char tail = 0;
  // The extra %c catches trailing text: "1-2-3" converts three fields, while "1-2-3x" converts
  // four and is refused.
  if (std::sscanf(s.c_str(), "%llu-%llu-%llu%c", &v[0], &v[1], &v[2], &tail) != 3) return false;
  for (int i = 0; i < 3; ++i) {
    if (v[i] > 0xFFFFFFFFull) return false;
    out[i] = static_cast<uint32_t>(v[i]);
  }
  return true;
}

// The machine's three SID numbers, made once and kept as a setting. A lock
// file keeps two processes that start together from making different ones.
void MachineSidNumbers(uint32_t out[3]) {
  // Once the numbers exist, this read returns them without touching the lock file.
  if (ParseSidNumbers(MachineSetting("machine.sid"), out)) return;
  std::string lock = (MachineRoot() / ".machine-sid.lock").string();
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::flock(fd, LOCK_EX);
  // The setting is read again under the lock, since another process may have stored its numbers
  // between the first read and the moment the lock was granted.
  if (!ParseSidNumbers(MachineSetting("machine.sid"), out)) {
    uint32_t r[3] = {};
    if (::getrandom(r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
      r[0] = static_cast<uint32_t>(::getpid()) * 2654435761u;
      r[1] = static_cast<uint32_t>(::time(nullptr));
      r[2] = r[0] ^ r[1];
    }
    // Keep them in the range the system hands out (never tiny numbers).
    for (int i = 0; i < 3; ++i) out[i] = 100000000u + r[i] % 4000000000u;
    // The text has the form ParseSidNumbers reads back. It is stored before the lock goes, so a
    // waiting process finds it on its second read.
    SetMachineSetting("machine.sid", std::to_string(out[0]) + "-" + std::to_string(out[1]) + "-" +
                                         std::to_string(out[2]));
  }
  // Closing the descriptor also releases the flock. If the lock file could not be opened, the
  // numbers are still produced, only without the mutual exclusion.
  if (fd >= 0) ::close(fd);
}

}  // namespace

std::vector<uint8_t> UserSid() {
  uint32_t n[3];
  MachineSidNumbers(n);
  // The sub-authorities make S-1-5-21-a-b-c-uid: the three machine numbers are shared by the users
  // of this machine, and the uid in last place tells them apart.
  uint32_t subs[5] = {21, n[0], n[1], n[2], UserId()};
  // Header of a binary SID: revision 1, five sub-authorities, then the authority 5 as six
  // big-endian bytes. The loop below appends each sub-authority as four little-endian bytes, which
  // gives 28 bytes in total.
  std::vector<uint8_t> sid = {1, 5, 0, 0, 0, 0, 0, 5};
  for (uint32_t s : subs)
    for (int i = 0; i < 4; ++i) sid.push_back(static_cast<uint8_t>(s >> (8 * i)));
  return sid;
}

bool SidToText(std::span<const uint8_t> sid, std::u16string* text) {
  // The fixed part takes 8 bytes and each sub-authority 4, so a count of 5 needs at least 28
  // bytes. The first test guards the reads of sid[0] and sid[1]. Surplus bytes at the end are
  // ignored.
  if (sid.size() < 8 || sid[0] != 1 || sid[1] > 15 || sid.size() < 8u + 4u * sid[1]) {
    SetLastError(err::kInvalidParameter);
    return false;
  }
  uint64_t auth = 0;
  // The authority is big-endian, unlike the little-endian sub-authorities decoded further down.
  for (int i = 2; i < 8; ++i) auth = (auth << 8) | sid[i];
  std::string s = "S-1-";
  // The text form of a SID writes an authority of 2^32 or more as twelve hex digits, so 2^32
  // itself becomes 0x000100000000. Smaller ones are decimal.
  if (auth >= (1ull << 32)) {
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%012llX", static_cast<unsigned long long>(auth));
    s += hex;
  } else {
    s += std::to_string(auth);
  }
  for (int i = 0; i < sid[1]; ++i) {
    const uint8_t* p = sid.data() + 8 + 4 * i;
    uint32_t v = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
    s += "-" + std::to_string(v);
  }
  *text = Utf8To16(s);
  return true;
}

std::u16string UserSidText() {
  std::u16string t;
  auto sid = UserSid();
  SidToText(sid, &t);
  return t;
}

// Without the setting the user counts as elevated; only a value of 0 turns that off.
bool IsElevated() { return MachineSettingInt("user.elevated", 1) != 0; }

namespace {
bool DebugOutputToStderr() {
  // The variable is looked up once, on the first call, and its mere presence counts, even with an
  // empty value. Later changes to the environment have no effect.
  static const bool on = std::getenv("QUENBOX_DEBUG_OUTPUT") != nullptr;
  return on;
}
}  // namespace

DebugOutputHook& TheDebugOutputHook() {
  // The object is never deleted, so code that still writes debug output while the process's static
  // objects are being destroyed finds a live hook and mutex.
  static auto* h = new DebugOutputHook;
  return *h;
}

bool DebugOutputEnabled() {
  return DebugOutputToStderr() || TheDebugOutputHook().set.load(std::memory_order_acquire);
}

void DebugOutput(std::u16string_view text) {
  DebugOutputHook& h = TheDebugOutputHook();
  // The atomic flag lets callers skip the mutex when no hook is set. The hook is tested again
  // under the lock, as it may have changed since. It runs with the mutex held, so it must not call
  // DebugOutput itself.
  if (h.set.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> g(h.mu);
    if (h.hook) h.hook(text);
  }
  if (!DebugOutputToStderr()) return;
  std::string u8 = Utf16To8(text);
  std::fwrite(u8.data(), 1, u8.size(), stderr);
}

// ---- Windows version ----------------------------------------------------------------

OsVersionFacts GetOsVersionFacts() {
  OsVersionFacts f;
  std::string mode = MachineSetting("os.version");
  // "missing" clears available, while "fail" leaves it set and raises fails. FillOsVersionRecord
  // treats both as an error, but other readers of the facts can tell them apart.
  f.available = mode != "missing";
  f.fails = mode == "fail";
  auto num = [](const char* key, uint32_t def) {
    return static_cast<uint32_t>(MachineSettingInt(key, def));
  };
  // The value already in each field serves as the default, so a setting that is absent leaves it
  // as it was.
  f.major = num("os.major", f.major);
  f.minor = num("os.minor", f.minor);
  f.build = num("os.build", f.build);
  f.platform_id = num("os.platform", f.platform_id);
  f.product_type = static_cast<uint8_t>(num("os.product_type", f.product_type));
  f.ubr = num("os.ubr", f.ubr);
  auto text = [](const char* key, std::u16string& v) {
    // The default "\x01" stands for a setting that is absent, which keeps the field's own text. A
    // setting that is present but empty replaces that text with an empty one.
    std::string s = MachineSetting(key, "\x01");
    if (s != "\x01") v = Utf8To16(s);
  };
  text("os.csd", f.csd_version);
  text("os.product_name", f.product_name);
  text("os.edition", f.edition_id);
  text("os.display_version", f.display_version);
  text("os.release_id", f.release_id);
  return f;
}

bool FillOsVersionRecord(OsVersionRecord* r) {
  OsVersionFacts f = GetOsVersionFacts();
  // The record is left untouched on this path; it is cleared only once the facts are known to be
  // usable.
  if (!f.available || f.fails) {
    SetLastError(err::kNotSupported);
    return false;
  }
  std::memset(r, 0, sizeof *r);
  r->size = sizeof *r;
  r->major = f.major;
  r->minor = f.minor;
  r->build = f.build;
  r->platform_id = f.platform_id;
  // At most 127 units are copied, and the memset above has already written the zeros that end a
  // shorter text.
  size_t n = std::min<size_t>(f.csd_version.size(), 127);
  std::memcpy(r->csd_version, f.csd_version.data(), n * sizeof(char16_t));
  r->product_type = f.product_type;
  r->suite_mask = 0x100;  // single user
  return true;
}

// ---- Language ----------------------------------------------------------------------

namespace {

std::string LocaleVariable() {
  // This is the precedence POSIX gives the variables for messages. One that is set but empty
  // counts as unset, and the next is tried.
  for (const char* v : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* s = std::getenv(v);
    if (s && *s) return s;
  }
  return {};
}

// "ko_KR.UTF-8@x" -> language "ko", region "KR".
void SplitLocale(const std::string& loc, std::string* lang, std::string* region) {
  std::string l = loc.substr(0, loc.find_first_of(".@"));
  auto us = l.find_first_of("_-");
  *lang = l.substr(0, us);
  *region = us == std::string::npos ? "" : l.substr(us + 1);
  // The cast to unsigned char is needed because tolower is undefined for negative char values,
  // which bytes above 0x7F can be. The fixed case lets callers compare with plain literals.
  for (auto& c : *lang) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (auto& c : *region) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

}  // namespace

uint16_t UiLanguageId() {
  long long forced = MachineSettingInt("ui.language", 0);
  // Zero means no forced language. A value that does not fit 16 bits, such as 70000, is ignored
  // and the locale decides.
  if (forced > 0 && forced <= 0xFFFF) return static_cast<uint16_t>(forced);
  std::string lang, region;
  SplitLocale(LocaleVariable(), &lang, &region);
  if (lang == "ko") return 1042;
  if (lang == "ja") return 1041;
  if (lang == "zh") {
    if (region == "TW") return 1028;
    // Macao shares the id of Hong Kong. So "zh_MO.UTF-8" gives 3076, while "zh_CN" and a plain
    // "zh" fall through to 2052.
    if (region == "HK" || region == "MO") return 3076;
    return 2052;
  }
  return 1033;
}

std::u16string UserLocaleName() {
  std::string lang, region;
  SplitLocale(LocaleVariable(), &lang, &region);
  // SplitLocale has lowered the case, so "C", "C.UTF-8" and "POSIX" end up here, as does an
  // environment with no locale at all.
  if (lang.empty() || lang == "c" || lang == "posix") return u"en-US";
  if (region.empty()) return Utf8To16(lang);
  return Utf8To16(lang + "-" + region);
}

// ---- Hardware --------------------------------------------------------------------

unsigned ProcessorCount() {
  long long forced = MachineSettingInt("cpu.count", 0);
  // Zero or a negative setting means not forced. The result is at least 1 in either case, so
  // callers can divide by it.
  if (forced > 0) return static_cast<unsigned>(forced);
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

bool GetMemoryFacts(MemoryFacts* facts) {
  std::string text;
  if (!internal::ReadSmallFile("/proc/meminfo", &text)) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  // The newline put before both key and text ties the match to the start of a line, the first line
  // included. Values are in kB, so 16384 becomes 16777216 bytes. A field that is absent reads as
  // 0.
  auto field = [&](const char* name) -> uint64_t {
    std::string key = std::string("\n") + name + ":";
    std::string t = "\n" + text;
    auto p = t.find(key);
    if (p == std::string::npos) return 0;
    return std::strtoull(t.c_str() + p + key.size(), nullptr, 10) * 1024ull;
  };
  *facts = {};
  facts->total_physical = field("MemTotal");
  facts->available_physical = field("MemAvailable");
  // Kernels that do not report MemAvailable fall back to MemFree, which leaves out reclaimable
  // cache and so gives a lower figure.
  if (!facts->available_physical) facts->available_physical = field("MemFree");
  uint64_t swap_total = field("SwapTotal"), swap_free = field("SwapFree");
  // The page file figures count physical memory plus swap, as Windows does in its own memory
  // status.
  facts->total_page_file = facts->total_physical + swap_total;
  facts->available_page_file = facts->available_physical + swap_free;
  // The test avoids a division by zero when MemTotal is absent. With 2 GiB available of 8 GiB the
  // load is 100 - 25 = 75.
  if (facts->total_physical)
    facts->load_percent = static_cast<uint32_t>(
        100 - (facts->available_physical * 100) / facts->total_physical);
  return true;
}

// ---- GUIDs --------------------------------------------------------------------

namespace {

// The kernel's random bytes for this thread's GUIDs, fetched sixteen GUIDs
// at a time (one system call where each GUID made one), each byte handed
// out once and wiped. A forked child drops what its parent's thread held,
// so the two never make the same GUID.
struct GuidBytes {
  uint8_t bytes[256];
  // Unused bytes sit at the end of the array, so the next one to hand out is at index 256 - left.
  size_t left = 0;
};
thread_local GuidBytes t_guidBytes;
// The handler runs in the child on the thread that called fork. That is the only thread there, so
// clearing its pool is enough.
[[maybe_unused]] const int g_guidFork = ::pthread_atfork(nullptr, nullptr, [] { t_guidBytes.left = 0; });

bool TakeRandomBytes(uint8_t* out, size_t count) {
  GuidBytes& pool = t_guidBytes;
  // A remainder too small for the request is dropped and the whole pool refilled. Requests must
  // not exceed the 256 bytes of the pool; GUIDs take 16, which divides it evenly.
  if (pool.left < count) {
    size_t got = 0;
    while (got < sizeof pool.bytes) {
      ssize_t n = ::getrandom(pool.bytes + got, sizeof pool.bytes - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        SetLastErrorFromErrno(errno);
        // The failed refill may have overwritten part of the pool, so nothing in it is counted as
        // usable.
        pool.left = 0;
        return false;
      }
      got += static_cast<size_t>(n);
    }
    pool.left = sizeof pool.bytes;
  }
  // With 240 bytes left this points at offset 16, just past the first GUID's bytes.
  uint8_t* from = pool.bytes + (sizeof pool.bytes - pool.left);
  std::memcpy(out, from, count);
  std::memset(from, 0, count);
  pool.left -= count;
  return true;
}

}  // namespace

bool NewGuid(Guid* g) {
  uint8_t b[16];
  if (!TakeRandomBytes(b, sizeof b)) return false;
  // Only the high bits are replaced: 0xAB here becomes 0x4B, and 0xFF in b[8] becomes 0xBF. The
  // other 122 bits stay random.
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  // The integers are put together high byte first, so the printed digits follow the byte order of
  // b on any machine.
  g->data1 = (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
  g->data2 = static_cast<uint16_t>((b[4] << 8) | b[5]);
  g->data3 = static_cast<uint16_t>((b[6] << 8) | b[7]);
  std::memcpy(g->data4, b + 8, 8);
  return true;
}

std::u16string GuidToString(const Guid& g) {
  char buf[40];
  // The text is 38 characters plus the terminator, which fits the 40 bytes. The widths keep
  // leading zeros, so the length is fixed and ParseGuid accepts the result.
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1, g.data2,
                g.data3, g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5],
                g.data4[6], g.data4[7]);
  return Utf8To16(buf);
}

bool ParseGuid(std::u16string_view t, Guid* g) {
  // Braces are optional but come as a pair: with just one of them the length is 37 and the text is
  // refused below.
  if (t.size() == 38 && t.front() == u'{' && t.back() == u'}') t = t.substr(1, 36);
  auto fail = [] {
    SetLastError(err::kInvalidParameter);
    return false;
  };
  if (t.size() != 36) return fail();
  uint8_t bytes[16];
  size_t bi = 0;
  for (size_t i = 0; i < 36;) {
    // The dashes split the digits into groups of 8, 4, 4, 4 and 12. All are even, so a pair never
    // spans a dash and exactly 16 bytes are filled.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (t[i] != u'-') return fail();
      ++i;
      continue;
    }
    auto hex = [](char16_t c) -> int {
      if (c >= u'0' && c <= u'9') return c - u'0';
      if (c >= u'a' && c <= u'f') return c - u'a' + 10;
      if (c >= u'A' && c <= u'F') return c - u'A' + 10;
      return -1;
    };
    int hi = hex(t[i]), lo = i + 1 < 36 ? hex(t[i + 1]) : -1;
    if (hi < 0 || lo < 0) return fail();
    bytes[bi++] = static_cast<uint8_t>(hi * 16 + lo);
    i += 2;
  }
  // *g is written only after the whole text has passed, in the byte order NewGuid uses, so a
  // failed parse leaves it unchanged.
  g->data1 = (uint32_t(bytes[0]) << 24) | (uint32_t(bytes[1]) << 16) | (uint32_t(bytes[2]) << 8) | bytes[3];
  g->data2 = static_cast<uint16_t>((bytes[4] << 8) | bytes[5]);
  g->data3 = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
  std::memcpy(g->data4, bytes + 8, 8);
  return true;
}

}  // namespace plat
