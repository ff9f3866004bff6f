// Placeholder replaced below.
#include <gtest/gtest.h>
TEST(AgentRecords, Placeholder) { SUCCEED(); }
