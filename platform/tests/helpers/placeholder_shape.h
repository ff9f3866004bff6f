#pragma once
// What the placeholder maker (placeholder_maker.cpp) gives each name, shared
// with the test that looks at what a kill left: size, times, attributes and
// identity are functions of the name.
#include <cstdint>
#include <string>

#include "plat/file.h"

namespace plat::testing {

struct PlaceholderShape {
  bool folder = false;
  int64_t size = 0;
  FileTime creation = 0, last_write = 0;
  uint32_t attributes = 0;
  std::string identity;
};

// Entry i of batch b: a folder now and then, files of every size kind (an
// empty one, a few bytes, many blocks), some read-only.
inline std::string ShapeName(int batch, int i) {
  const std::string tail = std::to_string(batch) + "_" + std::to_string(i);
  return i % 11 == 5 ? "dir" + tail : "f" + tail + ".dat";
}

inline PlaceholderShape ShapeOf(const std::string& name) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : name) h = (h ^ c) * 1099511628211ull;
  PlaceholderShape s;
  s.folder = name.rfind("dir", 0) == 0;
  s.size = s.folder ? 0 : (h % 7 == 0 ? 0 : static_cast<int64_t>(1 + h % 300000));
  s.last_write = 132000000000000000ull + (h % 1000000) * 10000000ull;
  s.creation = s.last_write - 1000;
  s.attributes = s.folder ? fattr::kDirectory : (h % 5 == 3 ? fattr::kReadOnly : fattr::kNormal);
  s.identity.assign(static_cast<size_t>(100 + h % 3600), '\0');
  for (size_t k = 0; k < s.identity.size(); ++k) s.identity[k] = static_cast<char>(name[k % name.size()] + k % 7);
  return s;
}

// The version another client gives the file `name` (placeholder_maker
// update): larger by a few blocks and some bytes, written an hour later,
// with an identity of its own; the same attributes.
inline PlaceholderShape NewVersionOf(const std::string& name) {
  PlaceholderShape s = ShapeOf(name);
  s.size += 3 * 4096 + 123;
  s.last_write += 36000000000ull;
  s.identity += "v2";
  return s;
}

}  // namespace plat::testing
