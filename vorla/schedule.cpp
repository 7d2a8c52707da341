// The schedule and the update pass.
#include "vorla/schedule.h"

#include <unistd.h>

namespace vorla {

int RunDaemon(const Config&) {
  for (;;) ::pause();
}

}  // namespace vorla
