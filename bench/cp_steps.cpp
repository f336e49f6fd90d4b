// The steps `cp -a` takes per file, timed one by one:
//
//   cp_steps DIR [files] [bytes]
//
// For each of `files` new files in DIR (which must exist): open with
// O_CREAT|O_EXCL and mode 0600 (the kernel first looks the new name up),
// write `bytes` bytes, fchmod to 0644, futimens, close. Prints the mean, p50
// and p90 of a whole file and the mean of each step, in microseconds. Run on
// the mounted drive it shows what each of the file's calls costs; run on two
// drives in turn (bench/cp_steps.sh) it compares two builds under one load.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: cp_steps DIR [files] [bytes]\n");
    return 2;
  }
  const std::string dir = argv[1];
  const int files = argc > 2 ? std::atoi(argv[2]) : 1000;
  const size_t bytes = argc > 3 ? static_cast<size_t>(std::atol(argv[3])) : 1000;
  if (files < 1) return 2;
  const std::string data(bytes, 'x');
  const char* names[] = {"open", "write", "fchmod", "futimens", "close"};
  double step[5] = {};
  std::vector<double> whole;
  whole.reserve(static_cast<size_t>(files));
  const auto began = Clock::now();
  for (int i = 0; i < files; ++i) {
    const std::string path = dir + "/f" + std::to_string(i);
    Clock::time_point t[6];
    t[0] = Clock::now();
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      std::perror(path.c_str());
      return 1;
    }
    t[1] = Clock::now();
    if (bytes > 0 && ::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
      std::perror("write");
      return 1;
    }
    t[2] = Clock::now();
    if (::fchmod(fd, 0644) != 0) {
      std::perror("fchmod");
      return 1;
    }
    t[3] = Clock::now();
    const timespec times[2] = {{1500000000, 0}, {1500000000, 0}};
    if (::futimens(fd, times) != 0) {
      std::perror("futimens");
      return 1;
    }
    t[4] = Clock::now();
    if (::close(fd) != 0) {
      std::perror("close");
      return 1;
    }
    t[5] = Clock::now();
    for (int s = 0; s < 5; ++s) step[s] += Micros(t[s + 1] - t[s]);
    whole.push_back(Micros(t[5] - t[0]));
  }
  const double total = Micros(Clock::now() - began);
  std::sort(whole.begin(), whole.end());
  std::printf("per file: mean %.0f p50 %.0f p90 %.0f us |", total / files, whole[whole.size() / 2],
              whole[whole.size() * 9 / 10]);
  for (int s = 0; s < 5; ++s) std::printf(" %s %.0f", names[s], step[s] / files);
  std::printf("\n");
  return 0;
}
