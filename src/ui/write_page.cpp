// Build tool: writes the assembled page to a file that opens in a plain browser (demo mode:
// without the host the page simulates the service).
//
//   velmo_write_page OUT.html
#include <cstdio>
#include <fstream>
#include <string>

#include "ui/render.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT.html\n", argv[0]);
    return 2;
  }
  std::string page = velmo::ui::Render();
  std::string target = argv[1], tmp = target + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << page;
    if (!f) {
      std::fprintf(stderr, "cannot write %s\n", tmp.c_str());
      return 1;
    }
  }
  if (std::rename(tmp.c_str(), target.c_str()) != 0) {
    std::perror("rename");
    return 1;
  }
  return 0;
}
