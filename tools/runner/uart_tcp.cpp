// The runner's --uart-tcp (see uart_tcp.h).
#include "uart_tcp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace runner {

// Serves each board's console on a listening socket, with no thread and no blocking call. open
// creates the sockets; after that, clients are accepted, read and fed only inside update, so it
// has to be called again and again. Each client's `sent` is an offset into `console`, which must
// therefore hold the whole output from the start and only grow.
std::unique_ptr<ConsoleTcp> ConsoleTcp::open(std::uint16_t first_port, int boards,
                                             std::string& error) {
  std::unique_ptr<ConsoleTcp> tcp(new ConsoleTcp());
  for (int k = 0; k < boards; ++k) {
    const std::uint16_t want =
        first_port == 0 ? 0 : static_cast<std::uint16_t>(first_port + k);
    BoardPort board;
    board.listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (board.listen_fd < 0) {
      error = "cannot open a socket: " + std::string(std::strerror(errno));
      return nullptr;
    }
    const int on = 1;
    // Lets a new run take a port on which old connections are still in TIME_WAIT.
    setsockopt(board.listen_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // this machine only
    addr.sin_port = htons(want);
    socklen_t size = sizeof addr;
    if (bind(board.listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(board.listen_fd, 4) != 0 ||
        getsockname(board.listen_fd, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
      // Saved first, as close may change errno. This socket is not in boards_ yet, so the
      // destructor would miss it.
      const int why = errno;
      close(board.listen_fd);
      error = "port " + std::to_string(want) + " on localhost: " +
              (why == EADDRINUSE ? std::string("in use") : std::string(std::strerror(why)));
      return nullptr;
    }
    board.port = ntohs(addr.sin_port);
    tcp->boards_.push_back(std::move(board));
  }
  return tcp;
}

ConsoleTcp::~ConsoleTcp() {
  for (BoardPort& board : boards_) {
    for (const Client& c : board.clients) close(c.fd);
    if (board.listen_fd >= 0) close(board.listen_fd);
  }
}

void ConsoleTcp::update(int board_index, const std::string& console) {
  BoardPort& board = boards_[static_cast<std::size_t>(board_index)];
  for (;;) {
    // On Linux an accepted socket does not inherit non-blocking mode, and without it recv below
    // would wait.
    const int fd = accept4(board.listen_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) break;  // none waiting (or a connection that went away meanwhile)
    board.clients.push_back({fd, 0});
  }
  for (auto it = board.clients.begin(); it != board.clients.end();) {
    bool gone = false;
    char discard[256];
    for (;;) {
      const ssize_t n = recv(it->fd, discard, sizeof discard, 0);
      if (n > 0) continue;
      gone = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
      break;
    }
    while (!gone && it->sent < console.size()) {
      // Without MSG_NOSIGNAL a vanished client would raise SIGPIPE.
      const ssize_t n =
          send(it->fd, console.data() + it->sent, console.size() - it->sent, MSG_NOSIGNAL);
      if (n > 0) {
        it->sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // With 1000 bytes of console and 500 sent, a full socket counts 500 as dropped, and the
        // client goes on with later output.
        dropped_ += console.size() - it->sent;  // a client that does not keep up
        it->sent = console.size();
      } else {
        gone = true;
      }
    }
    if (gone) {
      close(it->fd);
      it = board.clients.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace runner
