// The program's error value, shared with the INI library: an operation
// returns either no error or one message text, and callers test only whether
// an error is present.
#ifndef VORLA_ERROR_H_
#define VORLA_ERROR_H_

#include "cfgdoc/error.h"

namespace vorla {

using cfgdoc::Error;

}  // namespace vorla

#endif  // VORLA_ERROR_H_
