// Where the running executable lives: the one platform-specific query of
// the program.
#ifndef VORLA_EXECUTABLE_PATH_H_
#define VORLA_EXECUTABLE_PATH_H_

#include <optional>
#include <string>

namespace vorla {

// The absolute path of the running executable with symbolic links resolved,
// read once per process; nullopt when the platform cannot report it.
const std::optional<std::string>& ExecutablePath();

}  // namespace vorla

#endif  // VORLA_EXECUTABLE_PATH_H_
