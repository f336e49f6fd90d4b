/*
 * Keeps one long GET open on the daemon's event stream from its own thread and reports alive or
 * lost through a callback. Three libcurl callbacks share a Stream: headers may reset the silence
 * limit, and the first body bytes of a 200 reply report alive. A progress tick aborts on stop, or
 * once nothing has been heard for longer than the limit. Run repeats Listen, reports each end as
 * lost and waits retry_ between tries.
 */
#include "Halvora/client/liveness_watch.h"

#include <curl/curl.h>
#include <strings.h>

#include "Halvora/model/service_state.h"

namespace halvora::app {
namespace {

using Clock = std::chrono::steady_clock;

struct Stream {
  CURL* handle;
  const std::atomic<bool>* stop;
  std::function<void(bool)>* report;
  std::chrono::milliseconds limit = SilenceLimit("");
  Clock::time_point heard = Clock::now();
  bool opened = false;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Stream*>(user);
  std::string line(data, size * n);
  const std::string name = std::string(kPingHeader) + ":";
  // The match ignores case, and the line must be longer than the name so that a value follows the
  // colon.
  if (line.size() > name.size() && ::strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
    s->limit = SilenceLimit(line.substr(name.size()));
  }
  s->heard = Clock::now();
  return size * n;
}

size_t OnBody(char*, size_t size, size_t n, void* user) {
  auto* s = static_cast<Stream*>(user);
  // The first bytes of the body (the greeting): the daemon serves us.
  // A refusal (too many streams) is no stream to listen to.
  long status = 0;
  curl_easy_getinfo(s->handle, CURLINFO_RESPONSE_CODE, &status);
  // Returning a short write count makes libcurl abort, so a refused stream ends Listen at once.
  if (status != 200) return 0;
  if (!s->opened) {
    s->opened = true;
    (*s->report)(true);
  }
  s->heard = Clock::now();
  return size * n;
}

// libcurl calls this about once a second even while nothing arrives.
int OnTick(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* s = static_cast<Stream*>(user);
  if (s->stop->load()) return 1;
  return Clock::now() - s->heard > s->limit ? 1 : 0;
}

}  // namespace

LivenessWatch::LivenessWatch(std::string eventsURL, std::function<void(bool)> report, std::chrono::milliseconds retry)
    : url_(std::move(eventsURL)), report_(std::move(report)), retry_(retry) {
  thread_ = std::thread([this] { Run(); });
}

LivenessWatch::~LivenessWatch() {
  {
    // Storing stop_ under mu_ keeps the store from landing between Run's predicate check and its
    // wait, where the notify would be missed.
    std::lock_guard lock(mu_);
    stop_.store(true);
  }
  wake_.notify_all();
  thread_.join();
}

void LivenessWatch::Run() {
  while (!stop_.load()) {
    Listen();
    if (stop_.load()) return;
    report_(false);
    std::unique_lock lock(mu_);
    wake_.wait_for(lock, retry_, [this] { return stop_.load(); });
  }
}

void LivenessWatch::Listen() {
  CURL* c = curl_easy_init();
  if (!c) return;
  Stream s{c, &stop_, &report_};
  curl_easy_setopt(c, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(s.limit.count()));
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &s);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &s);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnTick);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &s);
  // Progress callbacks are off by default; without this line OnTick never runs and silence is
  // never noticed.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  (void)curl_easy_perform(c);
  curl_easy_cleanup(c);
}

}  // namespace halvora::app
