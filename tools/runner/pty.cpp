// USART1 on a pseudo-terminal.
#include "pty.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

namespace runner {

namespace {

std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// The terminal side as a board's serial port is set: raw bytes (no echo, no
// line editing, no CR/LF translation), 115200 baud, 8 data bits, no parity,
// one stop bit. Set through the master, it holds for every program that
// opens the terminal.
bool set_serial_line(int fd) {
  termios tio = {};
  if (tcgetattr(fd, &tio) != 0) return false;
  cfmakeraw(&tio);
  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8 | CREAD | CLOCAL;
  tio.c_cc[VMIN] = 1;
  tio.c_cc[VTIME] = 0;
  return cfsetispeed(&tio, B115200) == 0 && cfsetospeed(&tio, B115200) == 0 &&
         tcsetattr(fd, TCSANOW, &tio) == 0;
}

}  // namespace

std::unique_ptr<ConsolePty> ConsolePty::open(const std::string& link, std::string& error) {
  const int fd = posix_openpt(O_RDWR | O_NOCTTY);
  if (fd < 0) {
    error = system_error("cannot open a pseudo-terminal");
    return nullptr;
  }
  const char* name = nullptr;
  if (grantpt(fd) != 0 || unlockpt(fd) != 0 || (name = ptsname(fd)) == nullptr) {
    error = system_error("cannot set up the pseudo-terminal");
    ::close(fd);
    return nullptr;
  }
  std::unique_ptr<ConsolePty> pty(new ConsolePty(fd, name));
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0 || !set_serial_line(fd)) {
    error = system_error("cannot set up the pseudo-terminal " + pty->path_);
    return nullptr;
  }
  if (link.empty()) return pty;

  // Only a symbolic link is replaced (an earlier run's): a file or directory
  // the path names by mistake is left alone.
  struct stat st = {};
  if (lstat(link.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      error = "--pty-link: '" + link + "' exists and is not a symbolic link; not replaced";
      return nullptr;
    }
    if (unlink(link.c_str()) != 0) {
      error = system_error("--pty-link: cannot replace '" + link + "'");
      return nullptr;
    }
  }
  if (symlink(pty->path_.c_str(), link.c_str()) != 0) {
    error = system_error("--pty-link: cannot create '" + link + "'");
    return nullptr;
  }
  pty->link_ = link;
  return pty;
}

ConsolePty::~ConsolePty() {
  if (!link_.empty()) {
    // A later run may have taken the link over: remove only our own.
    char target[4096];
    const ssize_t n = readlink(link_.c_str(), target, sizeof target);
    if (n > 0 && std::string(target, static_cast<std::size_t>(n)) == path_) unlink(link_.c_str());
  }
  ::close(fd_);
  if (dropped_ != 0) {
    std::cerr << "tavrel-run: " << dropped_
              << " console bytes dropped: no terminal read them and the pseudo-terminal was full\n";
  }
}

void ConsolePty::update(const std::string& fresh) {
  // Writes never block: what the terminal's buffer (a few KB in the kernel,
  // kept for a terminal program that attaches later) does not take is
  // dropped, as a serial line drops what no receiver keeps up with. A run
  // with no terminal attached so goes on at its pace.
  std::size_t handed_on = 0;  // bytes sent or dropped
  while (handed_on < fresh.size()) {
    const ssize_t n = ::write(fd_, fresh.data() + handed_on, fresh.size() - handed_on);
    if (n > 0) {
      handed_on += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      dropped_ += fresh.size() - handed_on;
      handed_on = fresh.size();
    }
  }
  // Typed input: read and thrown away. The master reads EAGAIN when nothing
  // was typed and EIO while no terminal program has the terminal open.
  char typed[256];
  while (::read(fd_, typed, sizeof typed) > 0) {
  }
}

}  // namespace runner
