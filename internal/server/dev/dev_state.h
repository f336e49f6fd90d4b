// The developer cleaner's record inside the server: the latest scan, the
// busy flag shared by manual cleans and auto-clean runs, and the dev job
// slot. One mutex guards it and nothing else; it is never held across a
// scan, a removal, a store call or a publish.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "devclean/dev_scan.h"
#include "server/server.h"

namespace halvora::server {

struct Server::DevState {
  std::mutex mu;
  bool scanning = false;
  // Replaced whole, never edited: an answer being encoded from the result
  // it took keeps reading that one.
  std::shared_ptr<const devclean::Result> result;
  std::string scanErr;
  bool cleaning = false;
  DevJob job;
  bool autoRunning = false;
};

// A developer item's text in progress and activity lines: the label alone
// for a cache, "project / rel_path" for an artifact.
std::string DevItemLabel(const devclean::Item& it);

}  // namespace halvora::server
