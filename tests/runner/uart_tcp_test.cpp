// The runner's --uart-tcp as a user's tools meet it: a plain socket client
// on the printed port gets exactly the console bytes of the run, one port
// per board; bad values and a port in use are refused at once.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "runner_process.h"

namespace {

using runnertest::Outcome;
using runnertest::Started;

// The ports the runner announces ("-- console on localhost:P", "-- console
// of A on localhost:P", ...), waiting up to 20 s for `count` of them.
std::vector<int> announced_ports(const Started& run, std::size_t count) {
  const std::regex line(R"(-- console(?: of [A-Z])? on localhost:([0-9]+))");
  std::vector<int> ports;
  for (int wait = 0; wait < 2000 && ports.size() < count; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::string out = runnertest::read_file(run.out);
    ports.clear();
    for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
      ports.push_back(std::stoi((*it)[1]));
    }
  }
  return ports;
}

int connect_local(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Everything the client receives until the runner closes the connection
// (or 30 s of silence).
std::string read_to_end(int fd) {
  std::string got;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) break;
    const ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return got;
}

TEST(UartTcp, AClientGetsExactlyTheConsoleAndWhatItTypesIsIgnored) {
  const Outcome plain = runnertest::run("--raw --until 4");
  ASSERT_EQ(plain.status, 0) << plain.err;
  Started run = runnertest::start("--uart-tcp 0 --until 4 --realtime=4");
  const std::vector<int> ports = announced_ports(run, 1);
  ASSERT_EQ(ports.size(), 1u);
  const int fd = connect_local(ports[0]);
  ASSERT_GE(fd, 0);
  const std::string typed = "AT\r\n";
  ASSERT_EQ(send(fd, typed.data(), typed.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(typed.size()));
  const std::string got = read_to_end(fd);
  const Outcome end = runnertest::finish(run);
  EXPECT_EQ(end.status, 0) << end.err;
  // The run connected late all the same: the console from its start.
  EXPECT_EQ(got, plain.out);
}

TEST(UartTcp, EachBoardHasAPortOfItsOwn) {
  if (!std::filesystem::exists(TAVREL_ARM_IMAGE)) {
    GTEST_SKIP() << "no ARM image at " TAVREL_ARM_IMAGE ": build it with ./tavrel build-arm";
  }
  const std::string dir = runnertest::temp_path("consoles");
  Started run = runnertest::start(std::string("--image ") + TAVREL_ARM_IMAGE +
                                        " --boards 2 --stagger 2 --uart-tcp 0 --until 3 "
                                        "--realtime=3 --console-dir " + dir);
  const std::vector<int> ports = announced_ports(run, 2);
  ASSERT_EQ(ports.size(), 2u);
  EXPECT_NE(ports[0], ports[1]);
  std::vector<int> fds;
  for (int port : ports) fds.push_back(connect_local(port));
  std::vector<std::string> got;
  for (int fd : fds) got.push_back(fd >= 0 ? read_to_end(fd) : "(no connection)");
  const Outcome end = runnertest::finish(run);
  ASSERT_EQ(end.status, 0) << end.err;
  for (int k = 0; k < 2; ++k) {
    const std::string name(1, static_cast<char>('A' + k));
    SCOPED_TRACE(name);
    EXPECT_NE(got[static_cast<std::size_t>(k)].find("system start."), std::string::npos);
    EXPECT_EQ(got[static_cast<std::size_t>(k)], runnertest::read_file(dir + "/" + name + ".txt"));
  }
  // B left reset at 2 s, after the peer's packet that A received: the two
  // consoles differ, so a port that served the wrong board shows.
  EXPECT_NE(got[0], got[1]);
}

TEST(UartTcp, BadPortsAndAPortInUseAreRefusedAtOnce) {
  // A port this test holds.
  const int held = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  ASSERT_EQ(bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(held, 1), 0);
  ASSERT_EQ(getsockname(held, reinterpret_cast<sockaddr*>(&addr), &size), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  struct Case {
    std::string args;
    std::string message;
  };
  const Case cases[] = {
      {"--uart-tcp", "--uart-tcp needs a port"},
      {"--uart-tcp 65536", "--uart-tcp: '65536' is not a port from 0 to 65535 (0 for any free one)"},
      {"--uart-tcp -1", "--uart-tcp: '-1' is not a port"},
      {"--uart-tcp 65535 --boards 2", "--uart-tcp: ports 65535 to 65536 for 2 boards pass 65535"},
      {"--uart-tcp " + port + " --until 1", "--uart-tcp: port " + port + " on localhost: in use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const auto started = std::chrono::steady_clock::now();
    const Outcome o = runnertest::run(c.args);
    EXPECT_EQ(o.status, 2);
    EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
    EXPECT_EQ(o.out, "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  }
  close(held);
}

}  // namespace
