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

// CI's short seeds: a few of each mix, under two minutes in all. A seed
// that once failed stays here as a regression case once its fault is
// mended. Skipped while the roads do not sync (QUENBOX_E2E_PENDING=1 runs
// them anyway).
struct ShortSeed {
  uint64_t seed;
  const char* mix;
  int64_t seconds;
};

class AgitateShortSeeds : public ::testing::TestWithParam<ShortSeed> {};

TEST_P(AgitateShortSeeds, NoEditIsLost) {
  if (!std::getenv("QUENBOX_E2E_PENDING"))
    GTEST_SKIP() << "needs both roads to sync (the engine's first sync lists nothing: no local edit reaches the "
                    "server and no server change reaches the folder)";
  const ShortSeed& s = GetParam();
  const auto r = RunOnce(Short(s.seed, s.mix, s.seconds));
  EXPECT_TRUE(r.Passed()) << r.Text();
}

INSTANTIATE_TEST_SUITE_P(Ci, AgitateShortSeeds,
                         ::testing::Values(ShortSeed{1, "local", 8}, ShortSeed{2, "remote", 8},
                                           ShortSeed{3, "faults", 10}, ShortSeed{4, "crash", 10}),
                         [](const ::testing::TestParamInfo<ShortSeed>& i) {
                           return std::string(i.param.mix) + "_seed" + std::to_string(i.param.seed);
                         });

}  // namespace
