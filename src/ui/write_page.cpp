// Build tool: writes the assembled page to a file that opens in a plain browser (demo mode:
// without the host the page simulates the service).
//
//   velmo_write_page OUT.html
#include <cstdio>
#include <string>

#include "base/file.h"
#include "ui/render.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT.html\n", argv[0]);
    return 2;
  }
  std::string page = velmo::ui::Render();
  if (auto r = velmo::writeFileAtomic(argv[1], page, 0644); !r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  return 0;
}
