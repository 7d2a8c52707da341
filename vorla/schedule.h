// The schedule: runs the update passes for the rest of the process.
#ifndef VORLA_SCHEDULE_H_
#define VORLA_SCHEDULE_H_

#include "vorla/config.h"

namespace vorla {

// Runs the program's passes for `config` forever; never returns.
[[noreturn]] int RunDaemon(const Config& config);

}  // namespace vorla

#endif  // VORLA_SCHEDULE_H_
