#pragma once
// The fixed answers of the test hosts' recording sinks.
#include <cstdint>

namespace agenttest {
inline constexpr int64_t kShareValue5 = 0x0102030405060708LL;
inline constexpr int64_t kShareLinkValue = 0x1122334455667788LL;
inline constexpr int64_t kOwner = 0x0A0B0C0D0E0F1011LL;
inline constexpr int64_t kExtra4 = -5;
// An item id above 32 bits, written at offset 8 of the attribute answer.
inline constexpr int64_t kItemId = 0x1234567890LL;
inline constexpr char16_t kAccount[] = u"user@example.org";
inline constexpr char16_t kDomain[] = u"example.org";
inline constexpr char16_t kService[] = u"service-text";
inline constexpr char16_t kCookie[] = u"SESSION=c00k1e";
inline constexpr char16_t kSettingRoot[] = u"C:\\Users\\me\\Quenbox";
inline constexpr char16_t kSettingText[] = u"/A|1:/B|2:broken";
inline constexpr char16_t kHybridRoot[] = u"C:\\Users\\me\\Vedora";
}  // namespace agenttest
