// Cleanup jobs as the dashboard sees them. The server keeps one Progress for
// the life of the process and starts a Job per cleanup request; the cleaner
// plans the run, opens one item per thing it removes and credits the bytes it
// frees, and the progress endpoint polls snapshots meanwhile.
//
// The bar never runs ahead of the plan: within an item it follows the bytes
// really removed up to the item's planned bytes, a closed item counts exactly
// its planned bytes (whatever its removal managed), and the total is capped at
// the planned total when there is one.
//
// A Job is a handle. The default-constructed one is the null job, on which
// every operation does nothing, so automatic cleanups and archives run the
// same cleaner code untracked.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace halvora::devclean {

struct JobSnapshot {
  bool Active = false;
  std::string Title;
  std::string Current;
  int64_t Done = 0;
  int64_t Total = 0;
  int64_t BytesDone = 0;
  int64_t BytesTotal = 0;
  int64_t StartedAt = 0;  // Unix seconds
  // What the run answered (its freed bytes, removed count, skipped items
  // and errors, as its route wrote them); null until it is recorded. A
  // page that lost the answer (a dropped connection, a reload) reads the
  // run's outcome here.
  nlohmann::ordered_json Result;

  bool operator==(const JobSnapshot&) const = default;
};

// {"active","title","current","done","total","bytes_done","bytes_total","started_at","result"}, all present.
void to_json(nlohmann::ordered_json& j, const JobSnapshot& s);
void to_json(nlohmann::json& j, const JobSnapshot& s);

class Job {
 public:
  Job() = default;  // the null job
  explicit operator bool() const { return state_ != nullptr; }

  // Sets the planned item count and bytes; counters keep their values.
  void Plan(int64_t items, int64_t bytes) const;
  // Sets the label shown as the current work; opens and closes nothing.
  void Note(std::string_view msg) const;
  // Closes the open item, then opens one with this label and planned bytes.
  void Begin(std::string_view name, int64_t bytes) const;
  // Credits bytes removed within the open item.
  void Add(int64_t n) const;
  void End() const;
  // Closes the open item and marks the run over.
  void Finish() const;
  // Finish, keeping what the run answered for the snapshots that follow.
  void Record(nlohmann::ordered_json result) const;
  // The zero snapshot for the null job.
  JobSnapshot Snapshot() const;

 private:
  friend class Progress;
  struct State;
  explicit Job(std::shared_ptr<State> s) : state_(std::move(s)) {}

  std::shared_ptr<State> state_;
};

// Jobs by kind ("apps", "dev", "system", "docker", "xcode"). Its mutex guards
// only the map: Get releases it before taking the job's own, so no code ever
// holds both.
class Progress {
 public:
  using UnixClock = std::function<int64_t()>;
  explicit Progress(UnixClock now = {});

  // A new active job under kind; an earlier job of that kind is forgotten
  // (its runner may still update it, unseen).
  Job Start(std::string_view kind, std::string_view title);
  // The job's snapshot, final state included after Finish; the zero snapshot
  // when the kind never started.
  JobSnapshot Get(std::string_view kind) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, Job, std::less<>> jobs_;
  UnixClock now_;
};

std::shared_ptr<Progress> NewProgress(Progress::UnixClock now = {});

}  // namespace halvora::devclean
