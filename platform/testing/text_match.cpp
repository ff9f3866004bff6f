#include "testing/text_match.h"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>

namespace plat::testing {
namespace {

bool Match(std::string_view text, std::string_view pattern, RE2::Anchor anchor, std::vector<std::string>* groups) {
  RE2 re(re2::StringPiece(pattern.data(), pattern.size()), RE2::Quiet);
  if (!re.ok()) {
    // A test's own pattern that does not compile is a fault of the test.
    std::fprintf(stderr, "text_match: bad pattern \"%.*s\": %s\n", static_cast<int>(pattern.size()), pattern.data(),
                 re.error().c_str());
    std::abort();
  }
  const int n = re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> pieces(static_cast<size_t>(n) + 1);
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), anchor, pieces.data(),
                static_cast<int>(pieces.size())))
    return false;
  if (groups) {
    groups->clear();
    for (size_t i = 1; i < pieces.size(); ++i) groups->emplace_back(pieces[i].data(), pieces[i].size());
  }
  return true;
}

}  // namespace

bool FullMatch(std::string_view text, std::string_view pattern, std::vector<std::string>* groups) {
  return Match(text, pattern, RE2::ANCHOR_BOTH, groups);
}

bool PartialMatch(std::string_view text, std::string_view pattern, std::vector<std::string>* groups) {
  return Match(text, pattern, RE2::UNANCHORED, groups);
}

}  // namespace plat::testing
