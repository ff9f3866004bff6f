// Second process for the placeholder tests: makes placeholders in a folder
// of a registered root (machine root from QUENBOX_MACHINE) and is killed
// while it does, by itself or by the test.
//   placeholder_maker step <folder> <count> <k>   one batch of <count>; SIGKILL
//                                                  itself at the layer's k-th
//                                                  create step (none: exit 0)
//   placeholder_maker loop <folder> <seed>        batches of seeded sizes until
//                                                  killed
// What each name holds is a function of the name (PlaceholderShape), so the
// test knows what a whole one looks like.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "placeholder_shape.h"
#include "plat/cf_testing.h"
#include "plat/cloudfiles.h"
#include "plat/utf.h"

namespace {

using plat::cf::PlaceholderCreateInfo;

// One batch of the named entries.
int MakeBatch(const std::u16string& folder, const std::vector<std::string>& names) {
  std::vector<std::u16string> wide;
  std::vector<plat::testing::PlaceholderShape> shapes;
  for (const auto& n : names) {
    wide.push_back(plat::Utf8To16(n));
    shapes.push_back(plat::testing::ShapeOf(n));
  }
  std::vector<PlaceholderCreateInfo> entries(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    PlaceholderCreateInfo& e = entries[i];
    const plat::testing::PlaceholderShape& s = shapes[i];
    e.relative_file_name = wide[i].c_str();
    e.fs_metadata.basic_info.file_attributes = s.attributes;
    e.fs_metadata.basic_info.creation_time = s.creation;
    e.fs_metadata.basic_info.last_access_time = s.last_write;
    e.fs_metadata.basic_info.last_write_time = s.last_write;
    e.fs_metadata.file_size = s.size;
    e.file_identity = s.identity.data();
    e.file_identity_length = static_cast<uint32_t>(s.identity.size());
    e.flags = plat::cf::kCreateFlagMarkInSync;
  }
  uint32_t done = 0;
  plat::cf::HResult hr =
      plat::cf::CreatePlaceholders(folder, entries.data(), static_cast<uint32_t>(entries.size()), 0, &done);
  if (plat::cf::Failed(hr)) std::fprintf(stderr, "placeholder_maker: create failed %08x\n", static_cast<unsigned>(hr));
  return plat::cf::Failed(hr) ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "step") == 0) {
    const std::u16string folder = plat::Utf8To16(argv[2]);
    const int count = std::atoi(argv[3]);
    const long kill_at = std::atol(argv[4]);
    long steps = 0;
    plat::cf::SetCreateStepHookForTesting([&](const char*) {
      if (steps++ == kill_at) ::raise(SIGKILL);
    });
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) names.push_back(plat::testing::ShapeName(0, i));
    const int rc = MakeBatch(folder, names);
    std::printf("%ld\n", steps);  // the steps a whole batch takes
    return rc;
  }
  if (argc == 4 && std::strcmp(argv[1], "loop") == 0) {
    const std::u16string folder = plat::Utf8To16(argv[2]);
    std::mt19937 rng(static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)));
    for (int batch = 0;; ++batch) {
      const int n = std::uniform_int_distribution<int>(1, 80)(rng);
      std::vector<std::string> names;
      for (int i = 0; i < n; ++i) names.push_back(plat::testing::ShapeName(batch, i));
      if (MakeBatch(folder, names) != 0) return 1;
      // The test's kill may come before the first batch is made: it knows
      // from this line that one has been.
      if (batch == 0) {
        std::printf("made\n");
        std::fflush(stdout);
      }
    }
  }
  std::fprintf(stderr, "usage: placeholder_maker step <folder> <count> <k> | loop <folder> <seed>\n");
  return 2;
}
