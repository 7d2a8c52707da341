// The confirmations of one pass, as one part of the status line.
#include "vorla/confirm_summary.h"

namespace vorla {

uint64_t ConfirmSummary::Begin(const std::vector<Record>& records) {
  std::lock_guard<std::mutex> lock(mu_);
  records_.clear();
  lastLive_.reset();
  // operator[] adds the record without an outcome, which partLocked counts as pending; duplicates
  // collapse into one entry.
  for (const auto& record : records) records_[record];
  return ++batch_;
}

std::string ConfirmSummary::End(const ConfirmOutcome& outcome) {
  std::lock_guard<std::mutex> lock(mu_);
  // Compared under the lock Begin takes, so a late outcome cannot slip in among the new batch's
  // records.
  if (outcome.request.batch != batch_) return partLocked();
  auto it =
      records_.find(Record{outcome.request.record, outcome.request.type, outcome.request.key});
  if (it != records_.end()) {
    it->second = outcome;
    if (outcome.live) lastLive_ = outcome;
  }
  return partLocked();
}

std::string ConfirmSummary::Part() const {
  std::lock_guard<std::mutex> lock(mu_);
  return partLocked();
}

std::string ConfirmSummary::partLocked() const {
  size_t live = 0, pending = 0, failed = 0;
  const ConfirmOutcome* first = nullptr;  // the first not live, by name
  // The map orders by name, then type, then key, so the failure named does not depend on which
  // watch ended first.
  for (const auto& [key, outcome] : records_) {
    if (!outcome) {
      ++pending;
    } else if (outcome->live) {
      ++live;
    } else {
      ++failed;
      if (first == nullptr) first = &*outcome;
    }
  }
  if (live + failed == 0) return std::string();
  if (first != nullptr) {
    std::string part = first->request.record + " " + ConfirmStatus(*first);
    // The record already named is not counted again: three failed and one pending end in ", 2 more
    // not live, 1 pending".
    if (failed > 1) part += ", " + std::to_string(failed - 1) + " more not live";
    if (pending > 0) part += ", " + std::to_string(pending) + " pending";
    return part;
  }
  if (pending > 0) {
    return std::to_string(live) + " of " + std::to_string(live + pending) +
           " records live at the name servers, " + std::to_string(pending) + " pending";
  }
  // With records present, this is reached only when all are live, so End has set lastLive_.
  return lastLive_ ? ConfirmStatus(*lastLive_) : std::string();
}

}  // namespace vorla
