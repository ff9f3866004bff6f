#pragma once
// Pattern checks of the tests' expected texts (log lines, names, queries),
// in RE2's syntax (the common subset of ECMAScript's: \d, [^...], {n,m},
// (a|b), (?i) for no case). Compiled in one place: the C++ library's regular
// expressions cost every test source that uses them seconds of compile time.
#include <string>
#include <string_view>
#include <vector>

namespace plat::testing {

// The whole text matches the pattern; the groups' texts go to `groups`.
bool FullMatch(std::string_view text, std::string_view pattern, std::vector<std::string>* groups = nullptr);
// Some part of the text matches the pattern.
bool PartialMatch(std::string_view text, std::string_view pattern, std::vector<std::string>* groups = nullptr);

// The C++ library's ECMAScript engine, for a test whose reference answer is
// a pattern as the product's code once used it (lookahead, its "." and
// \b): the whole text (`search` false) or some part of it matches.
bool EcmaScriptMatch(std::string_view text, std::string_view pattern, bool search, bool ignoreCase = false);

}  // namespace plat::testing
