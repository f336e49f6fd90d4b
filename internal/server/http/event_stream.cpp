// The live event stream: each client gets its own bus subscription (64
// queued events; a client that reads too slowly loses events at the bus, not
// at other clients) and holds one worker and one stream place while its page
// is open. Shutdown wakes every stream so that an open dashboard never holds
// the daemon's exit. A client that goes away wakes its stream at once
// (hangup_watch.h), which then releases its worker, its place and its
// subscription; where it cannot be watched, the next write (an event, at the
// latest the next ping) notices instead.
#include "server/http/event_stream.h"

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>

#include "server/http/front_door.h"
#include "server/http/hangup_watch.h"
#include "server/http/json_writer.h"
#include "server/server.h"

namespace halvora::server {

std::string EventFrame(const events::Event& e) {
  std::string frame = "data: ";
  frame += EncodeJSON(events::ToJSON(e));
  frame += "\n\n";
  return frame;
}

namespace {

struct StreamState {
  events::Subscription sub;
  bool greeted = false;
  std::chrono::steady_clock::time_point nextPing;
  // Wakes the wait for the next event: stopped by the server closing or
  // by the client leaving.
  std::stop_source wake;
  std::unique_ptr<HangupWatch::Registration> hangup;
  std::optional<std::stop_callback<std::function<void()>>> onClosing, onHangup;

  // Both tokens are stopped only from other threads; the callbacks run at
  // once when a token is already stopped.
  void WakeOn(std::stop_token closing, std::unique_ptr<HangupWatch::Registration> r) {
    hangup = std::move(r);
    onClosing.emplace(std::move(closing), std::function<void()>([this] { wake.request_stop(); }));
    if (hangup) onHangup.emplace(hangup->token(), std::function<void()>([this] { wake.request_stop(); }));
  }
  bool ClientGone() const { return hangup && hangup->token().stop_requested(); }
};

}  // namespace

void Server::handleSSE(const httplib::Request& req, httplib::Response& res) {
  // Each stream holds a worker while its page is open; past the places
  // kept for them a stream is refused rather than left waiting.
  if (Exchange* ex = CurrentExchange(); ex != nullptr && !ex->streamPlace) {
    writeError(res, 503, "too many event streams");
    return;
  }
  // Without chunked transfer (HTTP/1.0) nothing can be sent before the end.
  if (req.version == "HTTP/1.0") {
    writeError(res, 500, "streaming unsupported");
    return;
  }
  res.set_header("Cache-Control", "no-cache");
  res.set_header("Connection", "keep-alive");
  res.set_header(kPingHeader, std::to_string(opts_.eventPing.count()));

  auto st = std::make_shared<StreamState>();
  st->sub = deps_.bus->Subscribe();
  auto bus = deps_.bus;
  auto ping = opts_.eventPing;
  std::stop_token closing = closing_.get_token();
  Exchange* ex = CurrentExchange();
  st->WakeOn(closing, ex != nullptr && ex->hangups != nullptr ? ex->hangups->Watch(ex->stream->fd()) : nullptr);

  res.set_chunked_content_provider(
      "text/event-stream",
      [st, ping, closing](size_t, httplib::DataSink& sink) -> bool {
        using Clock = std::chrono::steady_clock;
        if (!st->greeted) {
          st->greeted = true;
          st->nextPing = Clock::now() + ping;
          return sink.write(kGreetingFrame.data(), kGreetingFrame.size());
        }
        for (;;) {
          if (closing.stop_requested()) {
            sink.done();
            return true;
          }
          // Nobody reads what would be written; ending here frees the place.
          if (st->ClientGone()) return false;
          auto now = Clock::now();
          if (now >= st->nextPing) {
            // A ticker: the next ping is due a period after this one was,
            // however many events came between.
            do st->nextPing += ping;
            while (st->nextPing <= now);
            return sink.write(kPingFrame.data(), kPingFrame.size());
          }
          if (auto ev = st->sub->ReceiveFor(st->nextPing - now, st->wake.get_token())) {
            std::string frame = EventFrame(*ev);
            return sink.write(frame.data(), frame.size());
          }
          if (st->sub->drained()) {  // the bus let go of us
            sink.done();
            return true;
          }
        }
      },
      [st, bus](bool) { bus->Unsubscribe(st->sub); });
}

}  // namespace halvora::server
