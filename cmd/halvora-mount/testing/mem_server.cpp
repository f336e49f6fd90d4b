// A loopback NFS server over the in-memory test filesystem, for the mount
// program's end-to-end test and for measuring it by hand:
//
//   halvora-mount-memserver [port]
//
// prints "port N" once it listens and serves until it is sent SIGTERM or
// SIGINT, or its standard input (when a pipe) reaches end of file. A line
// "hold-create NAME" on that input makes every create of the last name NAME
// wait inside the server for good, which the server confirms with "holding
// creates of NAME"; it prints "create held" once one waits, so a test can
// end the server with a call known to be waiting on it.
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "nfs3/server.h"
#include "nfs3/testing/mem_fs.h"

int main(int argc, char** argv) {
  int port = argc > 1 ? std::atoi(argv[1]) : 0;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // the server's threads inherit the mask

  auto fs = halvora::nfs3::testing::MemFS::New();
  halvora::nfs3::ServerOptions opts;
  opts.exports = {"/", "/Halvora"};
  halvora::nfs3::Server server(fs, opts);
  auto bound = server.Listen("127.0.0.1", port);
  if (!bound) {
    std::fprintf(stderr, "listen: %s\n", bound.error().message().c_str());
    return 1;
  }
  std::printf("port %d\n", *bound);
  std::fflush(stdout);

  // End of input ends us only when a parent holds a pipe to us, so a test
  // that dies cannot leave the server behind.
  struct stat in {};
  const bool watch_stdin = fstat(STDIN_FILENO, &in) == 0 && S_ISFIFO(in.st_mode);
  struct timespec tick {0, 100 * 1000 * 1000};
  std::string line;
  bool told_held = false;
  while (true) {
    siginfo_t info;
    if (sigtimedwait(&set, &info, &tick) > 0) break;
    pollfd pfd{STDIN_FILENO, POLLIN, 0};
    if (watch_stdin && poll(&pfd, 1, 0) > 0) {
      char buf[256];
      ssize_t got = read(STDIN_FILENO, buf, sizeof buf);
      if (got <= 0) break;
      for (char c : std::string_view(buf, static_cast<size_t>(got))) {
        if (c != '\n') {
          line.push_back(c);
        } else {
          if (line.starts_with("hold-create ")) {
            fs->HoldCreatesOf(line.substr(12));
            std::printf("holding creates of %s\n", line.substr(12).c_str());
            std::fflush(stdout);
          }
          line.clear();
        }
      }
    }
    if (!told_held && fs->creates_held() > 0) {
      std::printf("create held\n");
      std::fflush(stdout);
      told_held = true;
    }
  }
  server.Stop();
  return 0;
}
