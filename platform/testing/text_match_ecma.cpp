// Apart from text_match.cpp: only the programs that use it link the C++
// library's regular expressions.
#include <regex>
#include <string>

#include "testing/text_match.h"

namespace plat::testing {

bool EcmaScriptMatch(std::string_view text, std::string_view pattern, bool search, bool ignoreCase) {
  auto flags = std::regex::ECMAScript;
  if (ignoreCase) flags |= std::regex::icase;
  const std::regex re(pattern.begin(), pattern.end(), flags);
  return search ? std::regex_search(text.begin(), text.end(), re) : std::regex_match(text.begin(), text.end(), re);
}

}  // namespace plat::testing
