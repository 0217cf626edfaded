// velmo-cli: the service without a window.
//
//   velmo-cli state    start the service on the data directory, print the snapshot, exit
#include <cstdio>
#include <cstring>
#include <string>

#include "core/service.h"

namespace {

int usage() {
  std::fputs(
      "usage: velmo-cli COMMAND\n"
      "\n"
      "commands:\n"
      "  state   print the service's state snapshot as JSON\n"
      "\n"
      "The data directory is $VELMO_DATA, else ~/.config/Velmo.\n",
      stderr);
  return 2;
}

int cmdState() {
  auto svc = velmo::core::Service::NewService();
  if (!svc) {
    std::fprintf(stderr, "%s\n", svc.error().message().c_str());
    return 1;
  }
  std::string out = velmo::encodeJsonIndent(velmo::core::toJson((*svc)->GetState()));
  (*svc)->Close();
  std::printf("%s\n", out.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  if (std::strcmp(argv[1], "state") == 0) return cmdState();
  return usage();
}
