/*
 * Joins pairs of sockets on a background thread. prepare gives the caller a loopback socket bound
 * to a fresh local port and files the caller's target descriptor under that port. When a
 * connection from that port reaches the relay's listening socket, the accepted socket and the
 * target are joined, and bytes are copied both ways through bounded buffers. pending_ is shared
 * between prepare and the thread under mu_; the joined pairs belong to the thread alone.
 */
#include "api/relay.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>


namespace velmo::api {

namespace {

using Clock = std::chrono::steady_clock;
// Caps each direction's buffer and is also the largest single read.
constexpr size_t kBuf = 64 * 1024;
// A prepared socket that libcurl never connected (the transfer ended first) is dropped after this.
constexpr auto kPendingLimit = std::chrono::seconds(60);

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

int localPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

}  // namespace

// One joined connection: bytes read from one side wait in a buffer until the other takes them.
struct Relay::Pair {
  std::array<int, 2> fd{-1, -1};
  std::array<std::vector<char>, 2> buf;  // buf[i]: read from fd[i], to be written to fd[1-i]
  std::array<bool, 2> eof{false, false};
  std::array<bool, 2> hup{false, false};  // hung up: no longer polled (it would wake us forever)
  bool dead = false;

  ~Pair() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  // Asks to read only while the side is open and its buffer has room, and to write only while the
  // other side's bytes are waiting.
  short events(int i) const {
    short ev = 0;
    if (!eof[i] && buf[i].size() < kBuf) ev |= POLLIN;
    if (!buf[1 - i].empty()) ev |= POLLOUT;
    return ev;
  }
  // poll ignores an entry with a negative fd, so a hung-up side drops out of polling.
  int pollFd(int i) const { return hup[i] ? -1 : fd[i]; }
  void onEvents(int i, short rev) {
    if (rev & (POLLIN | POLLHUP | POLLERR)) {
      if (!eof[i] && buf[i].size() < kBuf) {
        char tmp[kBuf];
        // Reads at most the room left, so buf[i] never exceeds kBuf. For example, with 60 KiB
        // queued, the read is capped at 4 KiB.
        ssize_t n = ::read(fd[i], tmp, kBuf - buf[i].size());
        if (n > 0) buf[i].insert(buf[i].end(), tmp, tmp + n);
        else if (n == 0) eof[i] = true;
        else if (errno != EAGAIN && errno != EINTR) dead = true;
      } else if (rev & POLLERR) {
        // An error on a side that cannot be read ends the pair.
        dead = true;
      }
    }
    if ((rev & POLLOUT) && !buf[1 - i].empty()) {
      // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE. A partial send erases only the
      // bytes taken.
      ssize_t n = ::send(fd[i], buf[1 - i].data(), buf[1 - i].size(), MSG_NOSIGNAL);
      if (n > 0) buf[1 - i].erase(buf[1 - i].begin(), buf[1 - i].begin() + n);
      else if (n < 0 && errno != EAGAIN && errno != EINTR) dead = true;
    }
    if ((rev & POLLHUP) && eof[i]) {
      hup[i] = true;
      buf[1 - i].clear();  // nobody left to take these
    }
    // A side that has finished and whose last bytes have been passed on ends the connection.
    for (int k = 0; k < 2; ++k)
      if (eof[k] && buf[k].empty()) dead = true;
  }
};

Relay::Relay() {
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 || wakeFd_ < 0) {
    if (fd >= 0) ::close(fd);
    return;
  }
  sockaddr_in a = loopback(0);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 128) != 0) {
    ::close(fd);
    return;
  }
  port_ = localPort(fd);
  listenFd_ = fd;
  // The thread starts only once the listening socket is ready; any earlier failure returns without
  // one.
  thread_ = std::thread([this] { run(); });
}

Relay::~Relay() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
  // Pending targets are closed only after the join, when run can no longer touch pending_. Joined
  // pairs were closed by run's unique_ptrs as it returned.
  for (auto& [port, p] : pending_) ::close(p.first);
  if (listenFd_ >= 0) ::close(listenFd_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void Relay::wake() {
  uint64_t one = 1;
  // Bumps the eventfd counter so a poll in run returns at once; the negated cast discards the
  // unused result.
  if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
}

int Relay::prepare(int target) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  // Binding first gives the socket the local port by which the relay recognises it.
  int port = 0;
  // On any failure the target is closed too, so prepare takes ownership of target whether or not
  // it succeeds, and returns -1.
  if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (port = localPort(s)) == 0) {
    if (s >= 0) ::close(s);
    ::close(target);
    return -1;
  }
  setNonBlocking(target);
  {
    std::lock_guard lk(mu_);
    pending_[port] = {target, Clock::now()};
  }
  return s;
}

void Relay::run() {
  std::vector<std::unique_ptr<Pair>> pairs;
  std::vector<pollfd> pfds;
  while (true) {
    {
      std::lock_guard lk(mu_);
      if (stopping_) return;
      auto now = Clock::now();
      for (auto it = pending_.begin(); it != pending_.end();) {
        if (now - it->second.second > kPendingLimit) {
          ::close(it->second.first);
          it = pending_.erase(it);
        } else {
          ++it;
        }
      }
    }
    pfds.clear();
    pfds.push_back({wakeFd_, POLLIN, 0});
    pfds.push_back({listenFd_, POLLIN, 0});
    for (auto& p : pairs)
      for (int i = 0; i < 2; ++i) pfds.push_back({p->pollFd(i), p->events(i), 0});
    // The one-second timeout lets the pending expiry above run even when no traffic arrives.
    if (::poll(pfds.data(), pfds.size(), 1000) < 0 && errno != EINTR) return;

    // Reading drains the eventfd counter, so the next poll does not wake straight away.
    if (pfds[0].revents & POLLIN) {
      uint64_t v;
      (void)!::read(wakeFd_, &v, sizeof v);
    }
    for (size_t k = 0; k < pairs.size(); ++k)
      for (int i = 0; i < 2; ++i) {
        // pairs is unchanged since pfds was built, so pair k's two entries sit at 2 + 2k and 2 +
        // 2k + 1.
        short rev = pfds[2 + 2 * k + i].revents;
        if (rev) pairs[k]->onEvents(i, rev);
      }
    // Dead pairs are removed before accepting, so pairs added below are first polled in the next
    // round.
    std::erase_if(pairs, [](auto& p) { return p->dead; });

    if (pfds[1].revents & POLLIN) {
      // The listening socket is non-blocking, so accepting repeats until accept4 fails with
      // nothing left.
      while (true) {
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        int c = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &len,
                          SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (c < 0) break;
        int target = -1;
        {
          std::lock_guard lk(mu_);
          // Only a loopback peer whose source port matches a pending entry is joined. The entry is
          // erased, so each port is claimed once.
          auto it = peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK)
                        ? pending_.find(ntohs(peer.sin_port))
                        : pending_.end();
          if (it != pending_.end()) {
            target = it->second.first;
            pending_.erase(it);
          }
        }
        if (target < 0) {
          ::close(c);  // not one of ours
          continue;
        }
        // Small request and answer writes must not wait for acknowledgements.
        int one = 1;
        ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        ::setsockopt(target, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // fails harmlessly on non-TCP
        auto p = std::make_unique<Pair>();
        p->fd = {c, target};
        pairs.push_back(std::move(p));
      }
    }
  }
}

}  // namespace velmo::api
