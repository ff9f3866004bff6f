/*
 * Exercises the host and port redirect table and the CA bundle. Mappings go in through AddMapping
 * or as lines written straight to the map file, and come out through Resolve and ConnectToLines.
 * The table outlives each call, so the first test counts its lines before it clears them.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "plat/machine.h"
#include "plat/netmap.h"

using namespace plat::netmap;

TEST(NetMap, ResolvesMappedHostsAndKeepsOthers) {
  EXPECT_FALSE(Resolve("api.example.test", 443));
  AddMapping("api.example.test", 443, "127.0.0.1", 40001);
  AddMapping("up.example.test", 443, "127.0.0.1", 40002);
  AddMapping("api.example.test", 443, "127.0.0.1", 40003);  // replaces the first
  auto t = Resolve("api.example.test", 443);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->address, "127.0.0.1");
  EXPECT_EQ(t->port, 40003);
  // The port and the exact letter case of the host both belong to the key, so neither of these
  // finds the mapping.
  EXPECT_FALSE(Resolve("api.example.test", 80));
  EXPECT_FALSE(Resolve("API.example.test", 443));
  auto lines = ConnectToLines();
  ASSERT_EQ(lines.size(), 2u);
  // The replacement went to the end of the list: the other host's line moved up to index 0.
  EXPECT_EQ(lines[1], "api.example.test:443:127.0.0.1:40003");
  ClearMappings();
  EXPECT_FALSE(Resolve("api.example.test", 443));
}

TEST(NetMap, WildcardsCommentsAndBadLines) {
  {
    // The inner scope closes the stream, so the text is on disk before Resolve reads it. Port
    // 99999 is above 65535, so that line is dropped like the garbage; two of the five lines
    // remain.
    std::ofstream out(MapFilePath());
    out << "# comment\n"
        << "garbage line\n"
        << "x.test:99999:127.0.0.1:1\n"
        << "::127.0.0.2:5000\n"
        << "[::1]:443:127.0.0.1:6000\n";
  }
  auto t = Resolve("[::1]", 443);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->address, "127.0.0.2");  // the any-host line comes first
  EXPECT_EQ(t->port, 5000);
  EXPECT_EQ(ConnectToLines().size(), 2u);
}

TEST(NetMap, CaBundleHoldsTestCa) {
  EXPECT_EQ(CaBundlePath(), "");
  InstallTestCa("-----BEGIN CERTIFICATE-----\nTESTCA\n-----END CERTIFICATE-----\n");
  std::string bundle = CaBundlePath();
  ASSERT_FALSE(bundle.empty());
  std::ifstream in(bundle);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(text.find("TESTCA"), std::string::npos);
}

// A new mapping of the same length, written within one clock tick of the
// file system, must still be seen: the reader would keep a stale target.
TEST(NetMap, ReplacedMappingOfTheSameSizeIsSeenAtOnce) {
  for (int i = 0; i < 200; ++i) {
    // Ports 41000 and 41001 take turns, so each replacement has the same length as the mapping
    // before it.
    uint16_t port = static_cast<uint16_t>(41000 + i % 2);
    AddMapping("api.example.test", 443, "127.0.0.1", port);
    auto t = Resolve("api.example.test", 443);
    ASSERT_TRUE(t);
    ASSERT_EQ(t->port, port) << "round " << i;
  }
}
