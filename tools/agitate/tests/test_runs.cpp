// Short seeded runs against the whole system, every process real: the run
// of no operations passes, and the short seeds of each mix CI runs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "run.h"

namespace {

using qbx::agitate::RunOnce;
using qbx::agitate::RunOptions;

RunOptions Short(uint64_t seed, const std::string& mix, int64_t seconds) {
  RunOptions o;
  o.seed = seed;
  o.mix = mix;
  o.seconds = seconds;
  o.quietLimitMs = 60000;
  o.print = [](const std::string&) {};
  return o;
}

// Nothing done on either side: the system comes up, stays in agreement and
// every check passes (the database, nothing stuck, no crash).
TEST(AgitateRuns, ARunOfNoOperationsPasses) {
  const auto r = RunOnce(Short(1, "none", 2));
  EXPECT_TRUE(r.started) << r.error;
  EXPECT_TRUE(r.schedule.ops.empty());
  EXPECT_TRUE(r.Passed()) << r.Text();
}

}  // namespace
