// Writes the manual page, veltrox.1, from the texts that --help prints.
#include <cstdio>
#include <fstream>

#include "command_line.h"

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_manual <veltrox.1>\n");
    return 2;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << veltrox::ManualPage();
  out.close();
  return out ? 0 : 1;
}
