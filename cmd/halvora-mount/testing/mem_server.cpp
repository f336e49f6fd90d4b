// A loopback NFS server over the in-memory test filesystem, for the mount
// program's end-to-end test and for measuring it by hand:
//
//   halvora-mount-memserver [port]
//
// prints "port N" once it listens and serves until it is sent SIGTERM or
// SIGINT, or its standard input (when a pipe) reaches end of file.
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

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
  struct timespec tick {0, 200 * 1000 * 1000};
  while (true) {
    siginfo_t info;
    if (sigtimedwait(&set, &info, &tick) > 0) break;
    pollfd pfd{STDIN_FILENO, POLLIN, 0};
    if (watch_stdin && poll(&pfd, 1, 0) > 0) {
      char c;
      if (read(STDIN_FILENO, &c, 1) <= 0) break;
    }
  }
  server.Stop();
  return 0;
}
