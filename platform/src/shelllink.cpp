// Shell links as files of our own format: the magic "QBXLNK1\n", then the
// target, the description and the icon path, each as a 32-bit little-endian
// count of UTF-16 units followed by the units, then the 32-bit icon index.
#include "plat/shelllink.h"


#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>

#include "plat/errors.h"
#include "plat/path.h"

namespace plat::shell {
namespace {

// Listed byte by byte, so the array has no terminating zero and sizeof is exactly the eight bytes
// written and compared.
constexpr char kMagic[8] = {'Q', 'B', 'X', 'L', 'N', 'K', '1', '\n'};
// A text field is a path or a description: a count past this is damage.
constexpr uint32_t kMaxUnits = 1u << 16;

// Shifting fixes the byte order whatever the host's: 258 goes out as 02 01 00 00.
void PutU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void PutText(std::string& out, const std::u16string& text) {
  PutU32(out, static_cast<uint32_t>(text.size()));
  for (char16_t c : text) {
    out.push_back(static_cast<char>(c & 0xFF));
    out.push_back(static_cast<char>(c >> 8));
  }
}

// Needs `at` <= in.size(), or the unsigned subtraction wraps; LoadShellLink checks the size before
// the first call, and `at` moves only past bytes that were checked.
bool GetU32(const std::string& in, size_t& at, uint32_t& v) {
  if (in.size() - at < 4) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(in[at + i])) << (8 * i);
  at += 4;
  return true;
}

bool GetText(const std::string& in, size_t& at, std::u16string& text) {
  uint32_t n = 0;
  // Checked before the resize, so a damaged count allocates nothing. Halving the bytes left avoids
  // doubling n: with 7 bytes left, 3 units fit and a count of 4 is refused.
  if (!GetU32(in, at, n) || n > kMaxUnits || (in.size() - at) / 2 < n) return false;
  text.resize(n);
  for (uint32_t i = 0; i < n; ++i)
    text[i] = static_cast<char16_t>(static_cast<uint8_t>(in[at + 2 * i]) |
                                    (static_cast<uint8_t>(in[at + 2 * i + 1]) << 8));
  at += 2 * static_cast<size_t>(n);
  return true;
}

}  // namespace

bool SaveShellLink(std::u16string_view linkPath, const ShellLink& link) {
  std::string bytes(kMagic, sizeof kMagic);
  PutText(bytes, link.target);
  PutText(bytes, link.description);
  PutText(bytes, link.iconPath);
  PutU32(bytes, static_cast<uint32_t>(link.iconIndex));

  const std::filesystem::path host = HostPathOf(linkPath);
  if (host.empty()) {
    SetLastError(err::kInvalidData);
    return false;
  }
  // The temporary file sits in the target's own directory, so the rename stays on one file system
  // and replaces an old link in one step; the random suffix keeps concurrent savers apart.
  std::filesystem::path temp = host;
  temp += ".tmp" + std::to_string(std::random_device{}());
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) {
      SetLastErrorFromErrno(errno ? errno : ENOENT);
      return false;
    }
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Brings buffered write errors out here, while the old link is still in place.
    out.flush();
    if (!out) {
      const int e = errno ? errno : EIO;
      out.close();
      std::error_code ec;
      std::filesystem::remove(temp, ec);
      SetLastErrorFromErrno(e);
      return false;
    }
  }
  if (std::rename(temp.c_str(), host.c_str()) != 0) {
    // Kept before the cleanup, which may change errno.
    const int e = errno;
    std::error_code ec;
    std::filesystem::remove(temp, ec);
    SetLastErrorFromErrno(e);
    return false;
  }
  return true;
}

ShellLink::~ShellLink() = default;

bool LoadShellLink(std::u16string_view linkPath, ShellLink* link) {
  const std::filesystem::path host = HostPathOf(linkPath);
  std::ifstream in(host, std::ios::binary);
  if (host.empty() || !in) {
    SetLastError(err::kFileNotFound);
    return false;
  }
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Parsed into a local, so a damaged file leaves the caller's *link as it was.
  ShellLink read;
  size_t at = sizeof kMagic;
  uint32_t index = 0;
  // The order matters: the size test guards the memcmp and the first read, and the fields follow
  // in the order SaveShellLink wrote them. Leftover bytes are refused too; a link with three empty
  // texts is exactly 8 + 3 * 4 + 4 = 24 bytes.
  if (bytes.size() < sizeof kMagic || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0 ||
      !GetText(bytes, at, read.target) || !GetText(bytes, at, read.description) ||
      !GetText(bytes, at, read.iconPath) || !GetU32(bytes, at, index) || at != bytes.size()) {
    SetLastError(err::kInvalidData);
    return false;
  }
  // Undoes the cast made on saving: -1 is stored as FF FF FF FF and comes back as -1.
  read.iconIndex = static_cast<int32_t>(index);
  // With a null `link` the call only checks that the file is a valid link.
  if (link) {
    // Member by member: the declared destructor leaves the struct without
    // an implicit move.
    link->target = std::move(read.target);
    link->description = std::move(read.description);
    link->iconPath = std::move(read.iconPath);
    link->iconIndex = read.iconIndex;
  }
  return true;
}

}  // namespace plat::shell
