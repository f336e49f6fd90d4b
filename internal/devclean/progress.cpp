// The job registry and the progress arithmetic behind the dashboard's
// cleanup bar.
#include "devclean/progress.h"

#include <algorithm>
#include <chrono>

namespace halvora::devclean {

// Shared by every copy of a Job handle and by the registry's entry; mu guards each field below,
// and every method takes it for its whole body.
struct Job::State {
  std::mutex mu;
  std::string title;
  std::string current;
  bool active = false;
  int64_t started = 0;
  int64_t items = 0;
  int64_t done = 0;
  int64_t totalBytes = 0;
  // base holds the planned bytes of every closed item; itemBytes and itemDone are the open item's
  // plan and what Add has credited to it since Begin.
  int64_t base = 0;
  int64_t itemBytes = 0;
  int64_t itemDone = 0;
  bool open = false;
  nlohmann::ordered_json result;

  // Caller holds mu. A closed item counts its planned bytes, not what its
  // removal really freed, so an item that failed still moves the bar.
  void closeItem() {
    // Closing an item that is already closed does nothing, so End twice, or End then Finish,
    // counts the item once.
    if (!open) return;
    done += 1;
    base += itemBytes;
    itemBytes = 0;
    itemDone = 0;
    open = false;
  }
};

void Job::Plan(int64_t items, int64_t bytes) const {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->items = items;
  state_->totalBytes = bytes;
}

void Job::Note(std::string_view msg) const {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->current = msg;
}

void Job::Begin(std::string_view name, int64_t bytes) const {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->closeItem();
  state_->current = name;
  state_->itemBytes = bytes;
  state_->itemDone = 0;
  state_->open = true;
}

void Job::Add(int64_t n) const {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  // Bytes are credited even with no item open. Begin zeroes itemDone, and itemBytes stays 0 while
  // no item is open, so such bytes never show.
  state_->itemDone += n;
}

void Job::End() const {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->closeItem();
}

void Job::Finish() const {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->closeItem();
  state_->active = false;
  state_->current.clear();
}

void Job::Record(nlohmann::ordered_json result) const {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->closeItem();
  state_->active = false;
  state_->current.clear();
  state_->result = std::move(result);
}

JobSnapshot Job::Snapshot() const {
  if (!state_) return {};
  std::lock_guard lock(state_->mu);
  const State& s = *state_;
  // The open item counts at most its plan. With base 0, itemBytes 100 and itemDone 40 this gives
  // 40; with 500 credited it would show 100.
  int64_t bytes = s.base + std::min(s.itemBytes, s.itemDone);
  // A zero planned total sets no cap. Closed items planned at 7 and 8 give 15, which is cut to 10
  // under a planned total of 10.
  if (s.totalBytes > 0 && bytes > s.totalBytes) bytes = s.totalBytes;
  return JobSnapshot{
      .Active = s.active,
      .Title = s.title,
      .Current = s.current,
      .Done = s.done,
      .Total = s.items,
      .BytesDone = bytes,
      .BytesTotal = s.totalBytes,
      .StartedAt = s.started,
      .Result = s.result,
  };
}

Progress::Progress(UnixClock now) : now_(std::move(now)) {
  // With no clock given, the wall clock is used, in whole Unix seconds.
  if (!now_) {
    now_ = [] {
      return std::chrono::duration_cast<std::chrono::seconds>(
                 std::chrono::system_clock::now().time_since_epoch())
          .count();
    };
  }
}

Job Progress::Start(std::string_view kind, std::string_view title) {
  auto st = std::make_shared<Job::State>();
  st->title = title;
  // The clock runs before mu_ is taken, so it never holds up Get.
  st->started = now_();
  st->active = true;
  Job job(std::move(st));
  std::lock_guard lock(mu_);
  // This replaces any job of this kind. The old State lives on through any handle its runner still
  // holds.
  jobs_.insert_or_assign(std::string(kind), job);
  return job;
}

JobSnapshot Progress::Get(std::string_view kind) const {
  Job job;
  {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(kind);
    if (it == jobs_.end()) return {};
    // Copying the handle keeps the State alive after mu_ is released, even if Start replaces the
    // entry meanwhile.
    job = it->second;
  }
  return job.Snapshot();
}

std::shared_ptr<Progress> NewProgress(Progress::UnixClock now) {
  return std::make_shared<Progress>(std::move(now));
}

namespace {
// One body serves both JSON types; with ordered_json the keys come out in this insertion order.
template <class J>
void Fill(J& j, const JobSnapshot& s) {
  j = J::object();
  j["active"] = s.Active;
  j["title"] = s.Title;
  j["current"] = s.Current;
  j["done"] = s.Done;
  j["total"] = s.Total;
  j["bytes_done"] = s.BytesDone;
  j["bytes_total"] = s.BytesTotal;
  j["started_at"] = s.StartedAt;
  j["result"] = s.Result;
}
}  // namespace

void to_json(nlohmann::ordered_json& j, const JobSnapshot& s) { Fill(j, s); }
void to_json(nlohmann::json& j, const JobSnapshot& s) { Fill(j, s); }

}  // namespace halvora::devclean
