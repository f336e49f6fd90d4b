// nfs3_fuzz: feeds mutated call records to the dispatcher, the code that
// decodes everything a client sends, over the in-memory fake (file bytes on
// disk, so a WRITE far past the end stays sparse). Built with the
// sanitizers, a memory error stops the run; in any build a crash saves the
// input that caused it to the crash folder before the process dies, ready
// to be added to the regression corpus.
//
//   nfs3_fuzz [-runs N] [-seconds S] [-seed K] [-crash-dir DIR]
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/files.h"
#include "nfs3/dispatcher.h"
#include "nfs3/testing/mem_fs.h"
#include "nfs3/testing/record_mutator.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/common_interface_defs.h>
#endif

namespace {

using halvora::nfs3::Dispatcher;
using halvora::nfs3::DispatcherOptions;
using halvora::nfs3::testing::MemFS;

// What the crash handler saves: the input being dispatched.
const std::vector<char>* g_input = nullptr;
char g_crash_path[4096];

void SaveInput() {
  if (g_input == nullptr) return;
  int fd = ::open(g_crash_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  ssize_t ignored = ::write(fd, g_input->data(), g_input->size());
  (void)ignored;
  ::close(fd);
  const char msg[] = "nfs3_fuzz: crash; input saved to ";
  ignored = ::write(2, msg, sizeof msg - 1);
  ignored = ::write(2, g_crash_path, std::strlen(g_crash_path));
  ignored = ::write(2, "\n", 1);
}

void OnFatalSignal(int sig) {
  SaveInput();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

struct Options {
  uint64_t runs = 0;  // 0: until -seconds
  double seconds = 0;
  uint64_t seed = 1;
  std::string crash_dir = ".";
};

bool ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i];
    if (!k.empty() && k[0] == '-' && k.size() > 1 && k[1] == '-') k.erase(0, 1);
    const char* v = argv[i + 1];
    if (k == "-runs") o->runs = std::strtoull(v, nullptr, 10);
    else if (k == "-seconds") o->seconds = std::strtod(v, nullptr);
    else if (k == "-seed") o->seed = std::strtoull(v, nullptr, 10);
    else if (k == "-crash-dir") o->crash_dir = v;
    else return false;
  }
  return argc % 2 == 1 && (o->runs > 0 || o->seconds > 0);
}

// A fresh fake with a file and a folder for the seeds' handles to name.
std::shared_ptr<MemFS> FreshFs(const std::string& dir) {
  (void)halvora::base::RemoveAll(dir);
  (void)halvora::base::MakeDirs(dir, 0700);
  auto fs = MemFS::New(dir);
  (void)fs->Put("/f", "0123456789");
  (void)fs->MkdirAll("/dir", 0755);
  return fs;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, &o)) {
    std::fprintf(stderr, "usage: nfs3_fuzz [-runs N] [-seconds S] [-seed K] [-crash-dir DIR]\n");
    return 2;
  }
  std::snprintf(g_crash_path, sizeof g_crash_path, "%s/crash-seed%llu.rec", o.crash_dir.c_str(),
                static_cast<unsigned long long>(o.seed));
  for (int sig : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL}) ::signal(sig, OnFatalSignal);
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_set_death_callback(SaveInput);
#endif

  auto tmp = halvora::base::MakeTempDir("nfs3-fuzz");
  if (!tmp) {
    std::fprintf(stderr, "nfs3_fuzz: %s\n", tmp.error().what());
    return 1;
  }
  // The fake and its blobs grow with what the inputs create; start afresh
  // now and then so a long run stays small.
  constexpr uint64_t kRenewEvery = 100000;
  std::string data = *tmp + "/data";
  auto fs = FreshFs(data);
  auto d = std::make_unique<Dispatcher>(fs, DispatcherOptions{{"/export"}, false});
  halvora::nfs3::testing::RecordMutator mutator(o.seed, halvora::nfs3::testing::SeedRecords());

  const std::string peer = "127.0.0.1:1";
  std::vector<char> reply;
  std::vector<char> input;
  auto start = std::chrono::steady_clock::now();
  uint64_t n = 0, replies = 0;
  for (;; ++n) {
    if (o.runs > 0 && n >= o.runs) break;
    if (o.seconds > 0 && n % 1024 == 0 &&
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() >= o.seconds)
      break;
    if (n > 0 && n % kRenewEvery == 0) {
      d.reset();
      fs = FreshFs(data);
      d = std::make_unique<Dispatcher>(fs, DispatcherOptions{{"/export"}, false});
    }
    // The dispatcher decodes in place over a record it may change, so it
    // gets a copy and the saved input stays the one that was sent.
    const auto& in = mutator.Next();
    g_input = &in;
    input = in;
    d->Dispatch(input, peer, reply);
    if (!reply.empty()) ++replies;
  }
  g_input = nullptr;
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("nfs3_fuzz: seed %llu: %llu inputs in %.1f s (%.0f/s), %llu answered, no crash\n",
              static_cast<unsigned long long>(o.seed), static_cast<unsigned long long>(n), secs,
              n / (secs > 0 ? secs : 1), static_cast<unsigned long long>(replies));
  d.reset();
  fs.reset();
  (void)halvora::base::RemoveAll(*tmp);
  return 0;
}
