// Request text for the log and the transfer worker count.
#include <gtest/gtest.h>

#include "RequestLogText.h"
#include "plat/settings.h"

TEST(RequestLogText, FixedTextsAndCookieCut) {
  struct Case {
    const char* in;
    std::u16string out;
  } cases[] = {
      {nullptr, u"Not have send buffer"},
      {"GET ", u"Not have send buffer"},
      {"GET /", u"Not have cookies"},  // five bytes are examined
      {"GET /a HTTP/1.1\r\nHost: h\r\n\r\n", u"Not have cookies"},
      {"GET /a HTTP/1.1\r\nCookie: sid=abcdef\r\nHost: h\r\n\r\n", u"GET /a HTTP/1.1\r\n\r\nHost: h\r\n\r\n"},
      // No line end after the cookie: nothing is logged.
      {"GET /a\r\nCookie: sid=abcdef", u"Not have cookies"},
      // A short value: the search for the line end starts 10 bytes after
      // "Cookie:", so the next line is cut as well.
      {"GET /\r\nCookie: a\r\nHost: h\r\nX: y\r\n", u"GET /\r\n\r\nX: y\r\n"},
      // The cookie header in another letter case is cut too.
      {"GET /\r\ncookie: sid=secret\r\nHost: h\r\n", u"GET /\r\n\r\nHost: h\r\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(GetRequestTextWithoutCookie(c.in), c.out) << (c.in ? c.in : "(null)");
}

TEST(RequestLogText, OtherSecretsAreMasked) {
  const char* text =
      "POST /x HTTP/1.1\r\n"
      "Authorization: Bearer tok\r\n"
      "proxy-AUTHORIZATION: Basic cHVzZXI6cHc=\r\n"
      "Cookie: sid=abcdef\r\n"
      "UNIQUEKEY: 0123456789ABCDEF\r\n"
      "trans-key: 0f0f0f0f\r\n"
      "cookie: second=1\r\n"
      "User-Agent: ua\r\n\r\n";
  std::u16string out = GetRequestTextWithoutCookie(text);
  EXPECT_EQ(out,
            u"POST /x HTTP/1.1\r\n"
            u"Authorization: ***\r\n"
            u"proxy-AUTHORIZATION: ***\r\n"
            u"\r\n"
            u"UNIQUEKEY: ***\r\n"
            u"trans-key: ***\r\n"
            u"cookie: ***\r\n"
            u"User-Agent: ua\r\n\r\n");
  EXPECT_EQ(out.find(u"tok"), std::u16string::npos);
  EXPECT_EQ(out.find(u"cHVzZXI6cHc"), std::u16string::npos);
  EXPECT_EQ(out.find(u"abcdef"), std::u16string::npos);
}

TEST(RequestLogText, Utf8IsConverted) {
  EXPECT_EQ(GetRequestTextWithoutCookie("GET /\xEB\x82\xB4\r\nCookie: s=12345\r\n"), u"GET /\uB0B4\r\n\r\n");
}

TEST(RequestLogText, TransferWorkerCount) {
  struct Case {
    const char* cpus;
    int32_t workers;
  } cases[] = {{"1", 4}, {"2", 4}, {"3", 6}, {"4", 8}, {"16", 8}};
  for (const auto& c : cases) {
    plat::SetMachineSetting("cpu.count", c.cpus);
    EXPECT_EQ(GetTransferWorkerCount(), c.workers) << c.cpus;
  }
}
