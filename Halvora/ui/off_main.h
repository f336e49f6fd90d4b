// Daemon calls block for seconds, so they run on a thread of their own and
// hand their answer back to the GTK main loop, where every widget lives.
#pragma once

#include <glib.h>

#include <functional>
#include <thread>
#include <utility>

namespace halvora::app {

template <class R>
void CallOffMain(std::function<R()> work, std::function<void(R)> done) {
  std::thread([work = std::move(work), done = std::move(done)]() mutable {
    using Answer = std::pair<std::function<void(R)>, R>;
    auto* answer = new Answer(std::move(done), work());
    g_idle_add(
        +[](gpointer data) -> gboolean {
          auto* a = static_cast<Answer*>(data);
          a->first(std::move(a->second));
          delete a;
          return G_SOURCE_REMOVE;
        },
        answer);
  }).detach();
}

}  // namespace halvora::app
