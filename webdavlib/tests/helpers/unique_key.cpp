// Writes this process's unique key into the file named by its argument.
#include <fstream>

#include "ProcessValues.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << GetProcessUniqueKey();
  return out ? 0 : 1;
}
