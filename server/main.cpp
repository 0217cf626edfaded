// velmo-server: runs the REST server until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <iostream>

#include "server.h"

int main(int argc, char** argv) {
  using namespace velmo::server;
  std::vector<std::string> args(argv + 1, argv + argc);
  auto opts = parseProgramOptions(args);
  if (!opts) {
    std::cerr << "velmo-server: " << opts.error().message() << "\n";
    return 2;
  }
  if (opts->help) {
    std::cout << helpText();
    return 0;
  }
  if (auto r = ensureAppKey(*opts); !r) {
    std::cerr << "velmo-server: " << r.error().message() << "\n";
    return 1;
  }
  if (opts->appKeyGenerated) {
    // Shown once, when the key is made; it stays in the file for later starts.
    std::cout << "velmo-server: new application key (saved in " << opts->appKeyFile
              << "): " << opts->server.appKeys.front() << std::endl;
  } else if (!opts->appKeyFile.empty()) {
    std::cout << "velmo-server: application key from " << opts->appKeyFile << std::endl;
  }

  // Signals are taken by sigwait below, so every thread started from here on blocks them.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  Server server(opts->server);
  auto port = server.start();
  if (!port) {
    std::cerr << "velmo-server: " << port.error().message() << "\n";
    return 1;
  }
  std::cout << "velmo-server: serving " << server.baseURL() << " (data in "
            << opts->server.dataDir << ")" << std::endl;
  int sig = 0;
  sigwait(&set, &sig);
  std::cout << "velmo-server: stopping" << std::endl;
  server.stop();
  return 0;
}
