// Apart from text_match.cpp: only the programs that use it link the C++
// library's regular expressions.
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <utility>

#include "testing/text_match.h"

namespace plat::testing {

bool EcmaScriptMatch(std::string_view text, std::string_view pattern, bool search, bool ignoreCase) {
  // Each pattern is compiled once: tests ask thousands of times.
  static std::mutex mu;
  static std::map<std::pair<std::string, bool>, std::shared_ptr<const std::regex>> compiled;
  std::shared_ptr<const std::regex> re;
  {
    std::lock_guard<std::mutex> lock(mu);
    auto& slot = compiled[{std::string(pattern), ignoreCase}];
    if (!slot) {
      auto flags = std::regex::ECMAScript;
      if (ignoreCase) flags |= std::regex::icase;
      slot = std::make_shared<const std::regex>(pattern.begin(), pattern.end(), flags);
    }
    re = slot;
  }
  return search ? std::regex_search(text.begin(), text.end(), *re) : std::regex_match(text.begin(), text.end(), *re);
}

}  // namespace plat::testing
