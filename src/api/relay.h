// Joins sockets that libcurl connects with sockets made by a connector.
//
// libcurl 7.88 cannot adopt an already connected socket (it calls connect() on it again), so
// in connector mode it connects a loopback TCP socket to this relay instead, and the relay
// copies bytes between that socket and the connector's one. (A Unix socket would do, but
// libcurl 7.88 never reuses Unix-socket connections.) Only sockets handed out by `prepare` are
// joined; any other connection to the relay's port is closed at once. One thread per relay; all
// members are safe to call from any thread.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace velmo::api {

class Relay {
 public:
  Relay();
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  bool ok() const { return listenFd_ >= 0; }
  // The loopback port libcurl connects to.
  int port() const { return port_; }
  // Takes `target` (a connected socket) and returns a fresh TCP socket that, once connected to
  // 127.0.0.1:`port()`, carries `target`'s traffic. -1 on failure (then `target` is closed).
  int prepare(int target);

 private:
  struct Pair;
  void run();
  void wake();

  int listenFd_ = -1;
  int wakeFd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  // Local port of a prepared socket -> connector socket, until the relay accepts that client.
  std::map<int, std::pair<int, std::chrono::steady_clock::time_point>> pending_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace velmo::api
