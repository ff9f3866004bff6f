// The command socket's answer parser: answers fed whole and byte by byte,
// the NOTIFY forms, body collection by length, resets, and the date text.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "WebDAVParser.h"
#include "plat/time.h"

namespace {

// Drives CWebDAVParser with complete answers along two routes, in one piece and byte by byte, and
// expects the same result from both except where a missing length makes that impossible. Each
// route first scans the head until it is complete, then passes on what lies behind the consumed
// bytes as body, and gathers the codes and the text in an Outcome. If the head is not completed,
// the body fields keep their zero and empty defaults. Later tests call the parser directly to
// check limits, growth and what a reset keeps, and the last one covers the date text.
struct Outcome {
  int32_t header = 0;
  int32_t body = 0;
  std::string bodyText;
};

// Feeds the answer as the socket would: the head scanned over the bytes
// received so far, then the rest as body.
Outcome FeedWhole(CWebDAVParser& p, const std::string& answer, bool noBody = false) {
  Outcome o;
  int32_t consumed = 0;
  o.header = p.ParseHeader(answer.data(), static_cast<int32_t>(answer.size()), &consumed);
  if (o.header != kParseHeaderComplete) return o;
  // The same buffer is used again, with the position set just behind the head, so AppendBody gets
  // the full size and not the size of the rest.
  int32_t pos = consumed;
  o.body = p.AppendBody(answer.data(), static_cast<int32_t>(answer.size()), &pos, noBody);
  // Built from pointer and length, so a zero byte inside the body would not shorten the text.
  o.bodyText.assign(p.Body(), static_cast<size_t>(p.BodyReceived()));
  return o;
}

// One byte at a time: the head over the growing prefix, then each body byte
// as its own piece.
Outcome FeedBytes(CWebDAVParser& p, const std::string& answer, bool noBody = false) {
  Outcome o;
  int32_t consumed = 0;
  size_t have = 0;
  o.header = kParseHeaderIncomplete;
  while (have < answer.size() && o.header == kParseHeaderIncomplete) {
    ++have;
    // ParseHeader gets the whole prefix from the first byte on each round, not just the new byte.
    o.header = p.ParseHeader(answer.data(), static_cast<int32_t>(have), &consumed);
  }
  if (o.header != kParseHeaderComplete) return o;
  o.body = kParseBodyIncomplete;
  // Without body bytes the loop below never runs. The empty append lets the parser judge an answer
  // such as Content-Length: 0, which would otherwise stay incomplete.
  if (static_cast<size_t>(consumed) == answer.size()) {
    int32_t pos = 0;
    o.body = p.AppendBody("", 0, &pos, noBody);
  }
  // Stops as soon as the parser reports anything but incomplete: with a length of 5 and "abcdefgh"
  // the last three bytes are never offered.
  for (size_t i = consumed; i < answer.size() && o.body == kParseBodyIncomplete; ++i) {
    int32_t pos = 0;
    int64_t before = p.BodyReceived();
    o.body = p.AppendBody(answer.data() + i, 1, &pos, noBody);
    // The position may advance only by what was stored: 1 for a byte taken, 0 for one left.
    EXPECT_EQ(pos, p.BodyReceived() - before);
  }
  o.bodyText.assign(p.Body(), static_cast<size_t>(p.BodyReceived()));
  return o;
}

TEST(LegacyAnswerParser, AnswersWholeAndByteByByte) {
  struct Case {
    const char* name;
    std::string answer;
    bool noBody;
    int32_t header, body;
    int32_t status;
    std::string bodyText;
  };
  const std::string json = R"({"code":0,"message":"ok"})";
  // In the last two cases the head does not complete, so their body code, status and text are
  // placeholders that the loop does not compare.
  const std::vector<Case> cases = {
      {"sized body", "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(json.size()) + "\r\n\r\n" + json, false,
       kParseHeaderComplete, kParseBodyComplete, 200, json},
      {"not found, empty body", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", false, kParseHeaderComplete,
       kParseBodyComplete, 404, ""},
      {"longer than announced", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcdefgh", false, kParseHeaderComplete,
       kParseBodyComplete, 200, "abcde"},
      {"no length, flag clear", "HTTP/1.1 200 OK\r\nX: y\r\n\r\n0123456789ab", false, kParseHeaderComplete,
       kParseBodyComplete, 200, "0123456789ab"},
      {"no length, flag set", "HTTP/1.1 200 OK\r\n\r\n0123456789ab", true, kParseHeaderComplete, kParseBodyComplete,
       200, ""},
      {"code without digits", "HTTP/1.1 abc Odd\r\nContent-Length: 0\r\n\r\n", false, kParseHeaderComplete,
       kParseBodyComplete, 0, ""},
      {"bad first line", "HELLO there\r\n\r\n", false, kParseBadFirstLine, 0, 200, ""},
      {"head never ends", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n", false, kParseHeaderIncomplete, 0, 200, ""},
  };
  for (const Case& c : cases) {
    for (int mode = 0; mode < 2; ++mode) {
      SCOPED_TRACE(std::string(c.name) + (mode ? " (bytes)" : " (whole)"));
      // A new parser for each run, so nothing from an earlier case or mode can affect the result.
      CWebDAVParser p;
      Outcome o = mode ? FeedBytes(p, c.answer, c.noBody) : FeedWhole(p, c.answer, c.noBody);
      EXPECT_EQ(o.header, c.header);
      if (c.header != kParseHeaderComplete) continue;
      // Byte by byte, an answer without a length ends with its first byte:
      // only one piece can be taken as the whole body.
      if (mode == 1 && std::string(c.name) == "no length, flag clear") {
        EXPECT_EQ(o.body, kParseBodyComplete);
        EXPECT_EQ(o.bodyText, "0");
        continue;
      }
      EXPECT_EQ(o.body, c.body);
      EXPECT_EQ(o.bodyText, c.bodyText);
      EXPECT_EQ(p.Status().status, c.status);
      // One zero follows the received bytes, so the body can also be read as a C string.
      EXPECT_EQ(p.Body()[p.BodyReceived()], 0);
    }
  }
}

TEST(LegacyAnswerParser, StatusLineAndHeaderValues) {
  CWebDAVParser p;
  std::string a =
      "HTTP/1.1 404 Not Found\r\nContent-Type: application/json\r\nConnection: close\r\nLock-Token: "
      "opaquelocktoken:1\r\nContent-Disposition: attachment\r\nOLBRIX_SES=abc123\r\nContent-Length: 0\r\n\r\n";
  Outcome o = FeedWhole(p, a);
  ASSERT_EQ(o.header, kParseHeaderComplete);
  EXPECT_EQ(o.body, kParseBodyComplete);
  EXPECT_EQ(std::u16string(p.Status().protocol), u"HTTP/1.1");
  // The reason text keeps its line end; code that shows or compares it has to allow for the two
  // extra characters.
  EXPECT_EQ(std::u16string(p.Status().reason), u"Not Found\r\n");
  EXPECT_EQ(std::u16string(p.ContentType()), u"application/json");
  EXPECT_TRUE(p.IsConnectionClose());
  EXPECT_EQ(p.LockToken(), u"opaquelocktoken:1");
  EXPECT_TRUE(p.HasAttachment());
  EXPECT_EQ(p.SessionValue(), "abc123");
  // The head covers the entire answer here, as no body follows it.
  EXPECT_EQ(p.HeaderLength(), static_cast<int32_t>(a.size()));
  stWEBDAV_ERROR_INFO info;
  // A mark that CopyStatus must leave alone: it fills in the status and does not touch the
  // message.
  info.message[0] = u'm';
  p.CopyStatus(&info);
  EXPECT_EQ(info.status, 404);
  EXPECT_EQ(info.message[0], u'm');
  p.CopyStatus(nullptr);

  CWebDAVParser q;
  FeedWhole(q, "HTTP/1.1 200 OK\r\nConnection: Close\r\n\r\n", true);
  EXPECT_FALSE(q.IsConnectionClose());  // exact comparison
}

TEST(LegacyAnswerParser, NotifyLines) {
  {
    CWebDAVParser p;
    Outcome o = FeedWhole(p, "NOTIFY /KickOut.halvo HTTP/1.1\r\nType: 7\r\n\r\n", true);
    EXPECT_EQ(o.header, kParseHeaderComplete);
    EXPECT_TRUE(p.IsNotice());
    // This particular path is reported as empty, with the line still counted as a notice, so the
    // type is what a caller has left to read.
    EXPECT_EQ(p.NoticePathLength(), 0);
    EXPECT_EQ(p.NoticePath()[0], 0);
    EXPECT_EQ(p.NoticeType(), 7);
  }
  for (int mode = 0; mode < 2; ++mode) {
    CWebDAVParser p;
    std::string a = "NOTIFY %2Fa%20b HTTP/1.1\r\nType: 12345678\r\n\r\n";
    Outcome o = mode ? FeedBytes(p, a, true) : FeedWhole(p, a, true);
    EXPECT_EQ(o.header, kParseHeaderComplete);
    EXPECT_TRUE(p.IsNotice());
    EXPECT_EQ(std::u16string(p.NoticePath()), u"/a b");
    // The length counts decoded characters: "%2Fa%20b" has eight and becomes the four of "/a b".
    EXPECT_EQ(p.NoticePathLength(), 4);
    EXPECT_EQ(p.NoticeType(), 1234567);  // seven digits at most
  }
  {
    // Malformed escapes are copied; a path past 1,023 characters is cut.
    CWebDAVParser p;
    // "%G1" has no hex digit after the sign and "%4" ends too early, so both stay as written.
    std::string a = "NOTIFY /x%G1%4 HTTP/1.1\r\n\r\n";
    FeedWhole(p, a, true);
    EXPECT_EQ(std::u16string(p.NoticePath()), u"/x%G1%4");
    CWebDAVParser q;
    // The slash and 3,000 letters make 3,001 characters, of which 1,023 are kept.
    FeedWhole(q, "NOTIFY /" + std::string(3000, 'p') + " HTTP/1.1\r\n\r\n", true);
    EXPECT_EQ(q.NoticePathLength(), 1023);
  }
}

TEST(LegacyAnswerParser, LengthIsSixtyFourBitsAndBounded) {
  {
    // 15 digits read into 64 bits: far beyond what the parser will hold.
    CWebDAVParser p;
    Outcome o = FeedWhole(p, "HTTP/1.1 200 OK\r\nContent-Length: 999999999999999\r\n\r\nab");
    EXPECT_EQ(p.ContentLength(), 999999999999999LL);
    EXPECT_EQ(o.body, kParseNoMemory);
    // The refused length must not have enlarged the buffer.
    EXPECT_EQ(p.BodyCapacity(), kParserBodyCapacity);
  }
  {
    // 4294967301 would have wrapped to 5 in 32 bits and completed at once.
    CWebDAVParser p;
    Outcome o = FeedWhole(p, "HTTP/1.1 200 OK\r\nContent-Length: 4294967301\r\n\r\nabcde");
    EXPECT_EQ(p.ContentLength(), 4294967301LL);
    // Five bytes of more than four billion have come. The check leaves open which other code is
    // returned and rules out only completion.
    EXPECT_NE(o.body, kParseBodyComplete);
  }
  {
    // Digits past the fifteenth are not read.
    CWebDAVParser p;
    FeedWhole(p, "HTTP/1.1 200 OK\r\nContent-Length: 1234567890123456789\r\n\r\n");
    EXPECT_EQ(p.ContentLength(), 123456789012345LL);
  }
}

TEST(LegacyAnswerParser, BodyInPiecesGrowsAndResetShrinks) {
  CWebDAVParser p;
  // One thousand bytes more than the starting capacity, so the buffer has to grow before the body
  // is complete.
  const int64_t size = kParserBodyCapacity + 1000;
  std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
  int32_t consumed = 0;
  ASSERT_EQ(p.ParseHeader(head.data(), static_cast<int32_t>(head.size()), &consumed), kParseHeaderComplete);
  // Once complete the head is not read again.
  EXPECT_EQ(p.ParseHeader("garbage", 7, &consumed), kParseHeaderComplete);
  std::string piece(300000, 'z');
  int64_t sent = 0;
  int32_t r = kParseBodyIncomplete;
  while (r == kParseBodyIncomplete) {
    // The last piece is cut to what is still due, so each piece must be taken whole and the final
    // one must complete the body.
    int32_t n = static_cast<int32_t>(std::min<int64_t>(piece.size(), size - sent));
    int32_t pos = 0;
    r = p.AppendBody(piece.data(), n, &pos, false);
    EXPECT_EQ(pos, n);
    sent += n;
  }
  EXPECT_EQ(r, kParseBodyComplete);
  EXPECT_EQ(p.BodyReceived(), size);
  EXPECT_GT(p.BodyCapacity(), kParserBodyCapacity);
  // A position beyond the data is inconsistent.
  int32_t pos = 10;
  // Position 10 in a piece of 3 bytes is reported as an error even though the body is already
  // complete.
  EXPECT_EQ(p.AppendBody("abc", 3, &pos, false), kParseInconsistent);

  p.Reset();
  EXPECT_EQ(p.BodyCapacity(), kParserBodyCapacity);
  EXPECT_FALSE(p.IsHeaderComplete());
  EXPECT_EQ(p.BodyReceived(), 0);
  EXPECT_EQ(p.Body()[0], 0);
  // 200 is the status of a parser that has read nothing yet, not a sign of a successful answer;
  // IsHeaderComplete tells the two apart.
  EXPECT_EQ(p.Status().status, 200);
  EXPECT_EQ(p.ContentLength(), 0);
  // The next answer reads its own first line again.
  Outcome o = FeedWhole(p, "NOTIFY /n HTTP/1.1\r\n\r\n", true);
  EXPECT_EQ(o.header, kParseHeaderComplete);
  EXPECT_TRUE(p.IsNotice());
  EXPECT_EQ(std::u16string(p.NoticePath()), u"/n");
}

TEST(LegacyAnswerParser, SessionValueClearedByNextHeaderScan) {
  CWebDAVParser p;
  FeedWhole(p, "HTTP/1.1 200 OK\r\nOLBRIX_SES=" + std::string(400, 's') + "\r\n\r\n", true);
  // 400 characters were sent and 255 are kept.
  EXPECT_EQ(p.SessionValue().size(), 255u);
  p.Reset();
  EXPECT_EQ(p.SessionValue().size(), 255u);  // kept until the next scan
  int32_t consumed = 0;
  // These 17 bytes are only a first line without the closing empty line, so beginning a scan is
  // enough to drop the old value.
  p.ParseHeader("HTTP/1.1 200 OK\r\n", 17, &consumed);
  EXPECT_TRUE(p.SessionValue().empty());
}

TEST(LegacyDateText, CalendarFieldsAsTheyAre) {
  // The third field is the day of the week and the fourth the day of the month, hence the 04 in
  // the date below.
  plat::SystemTime st{2021, 3, 0, 4, 5, 6, 7, 0};
  plat::FileTime ft = 0;
  ASSERT_TRUE(plat::SystemTimeToFileTime(st, &ft));
  char16_t out[64];
  // The size is given in bytes: 128 for these 64 characters.
  EXPECT_EQ(WriteGetDateFormatString(&ft, out, sizeof(out)), 1);
  // The offset is appended as fixed text and the hour is not shifted: 05 goes in and 05 comes out.
  EXPECT_EQ(std::u16string(out), u"2021-03-04T05:06:07+09:00");
  // Cut to the buffer, always zero-terminated.
  char16_t small[5] = {u'x', u'x', u'x', u'x', u'x'};
  // Ten bytes hold five characters, which leaves four for the text and one for the zero; the year
  // alone fits.
  EXPECT_EQ(WriteGetDateFormatString(&ft, small, sizeof(small)), 1);
  EXPECT_EQ(std::u16string(small), u"2021");
  // A time that has no calendar fields falls back to the current time.
  plat::FileTime bad = ~0ULL;
  EXPECT_EQ(WriteGetDateFormatString(&bad, out, sizeof(out)), 1);
  plat::SystemTime now{};
  plat::GetSystemTimeNow(&now);
  std::u16string text(out);
  // 19 characters of date and time plus 6 of offset.
  ASSERT_EQ(text.size(), 25u);
  EXPECT_EQ(text.substr(19), u"+09:00");
  EXPECT_EQ(std::stoi(std::string(text.begin(), text.begin() + 4)), now.year);
  // A missing time is refused with 0, unlike an unusable one, which falls back to the current
  // time.
  EXPECT_EQ(WriteGetDateFormatString(nullptr, out, sizeof(out)), 0);
  EXPECT_EQ(WriteGetDateFormatString(&ft, nullptr, 10), 0);
}

}  // namespace
