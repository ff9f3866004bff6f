#include "testing/text_match.h"

#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace plat::testing {
namespace {

// Each pattern is compiled once: tests ask thousands of times. An RE2 object
// matches from several threads at once.
const RE2& Compiled(std::string_view pattern) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<RE2>, std::less<>> compiled;
  std::lock_guard<std::mutex> lock(mu);
  auto it = compiled.find(pattern);
  if (it != compiled.end()) return *it->second;
  auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), RE2::Quiet);
  if (!re->ok()) {
    // A test's own pattern that does not compile is a fault of the test.
    std::fprintf(stderr, "text_match: bad pattern \"%.*s\": %s\n", static_cast<int>(pattern.size()), pattern.data(),
                 re->error().c_str());
    std::abort();
  }
  return *compiled.emplace(std::string(pattern), std::move(re)).first->second;
}

bool Match(std::string_view text, std::string_view pattern, RE2::Anchor anchor, std::vector<std::string>* groups) {
  const RE2& re = Compiled(pattern);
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
