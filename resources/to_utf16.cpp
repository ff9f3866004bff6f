// Build helper: writes a UTF-8 text file as UTF-16LE with a byte-order mark
// and CR LF line ends (the form of the installation's ini files).
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

// Decodes the whole input in memory, one code point at a time, and opens the output only after all
// of it has decoded, so malformed input that is reported leaves an existing output file untouched.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <utf-8 in> <utf-16 out>\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string out = "\xFF\xFE";
  auto put = [&out](char32_t u) {
    auto unit = [&out](uint32_t v) {
      out.push_back(static_cast<char>(v & 0xFF));
      out.push_back(static_cast<char>(v >> 8));
    };
    // Above the 16-bit range a surrogate pair is needed: U+1F600 less 0x10000 is 0xF600, giving
    // D83D then DE00.
    if (u >= 0x10000) {
      u -= 0x10000;
      unit(0xD800 + (u >> 10));
      unit(0xDC00 + (u & 0x3FF));
    } else {
      unit(u);
    }
  };
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    char32_t u;
    size_t n;
    if (c < 0x80) { u = c; n = 1; }
    else if ((c >> 5) == 6) { u = c & 0x1F; n = 2; }
    else if ((c >> 4) == 14) { u = c & 0x0F; n = 3; }
    else if ((c >> 3) == 30) { u = c & 0x07; n = 4; }
    else {
      std::fprintf(stderr, "%s: invalid UTF-8 at byte %zu\n", argv[1], i);
      return 1;
    }
    // Must come before the loop below, which reads up to text[i + n - 1].
    if (i + n > text.size()) {
      std::fprintf(stderr, "%s: truncated UTF-8 at byte %zu\n", argv[1], i);
      return 1;
    }
    // Each further byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    for (size_t k = 1; k < n; ++k) u = (u << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    i += n;
    // Dropping every CR and adding one before each LF keeps CR LF input from ending up with
    // doubled CRs.
    if (u == '\r') continue;
    if (u == '\n') put('\r');
    put(u);
  }
  std::ofstream o(argv[2], std::ios::binary | std::ios::trunc);
  o.write(out.data(), static_cast<std::streamsize>(out.size()));
  return o ? 0 : 1;
}
