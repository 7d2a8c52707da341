// Which records a pass set are watched at the zone's authoritative name
// servers (confirm_ns): the requests for them, as the name servers hold the
// names (A-labels), and why the others cannot be confirmed from here.
#ifndef VORLA_CONFIRM_PLAN_H_
#define VORLA_CONFIRM_PLAN_H_

#include <vector>

#include "vorla/config.h"
#include "vorla/confirm_summary.h"
#include "vorla/ns_confirm.h"
#include "vorla/pass.h"

namespace vorla {

struct ConfirmPlan {
  // Every record the pass set, in its order, for ConfirmSummary::Begin.
  std::vector<ConfirmSummary::Record> records;
  std::vector<ConfirmRequest> watch;
  // Records name servers answer by the asker's network (their names have
  // records on several lines, or their only record is on a line other than
  // 默认): outcomes not live, `failure` saying why.
  std::vector<ConfirmOutcome> unwatched;

  // Every request and outcome carries `batch` (ConfirmSummary::Begin's).
  void Stamp(uint64_t batch);
};

// The plan for `report`'s updates under `config`; empty without confirm_ns.
ConfirmPlan PlanConfirmations(const PassReport& report, const Config& config);

}  // namespace vorla

#endif  // VORLA_CONFIRM_PLAN_H_
