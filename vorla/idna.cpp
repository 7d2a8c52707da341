// Name conversion through libidn2.
#include "vorla/idna.h"

#include <idn2.h>

#include <cstdlib>

namespace vorla {

std::pair<std::string, std::string> ToALabels(const std::string& name) {
  if (name.empty()) return {std::string(), "empty"};
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(name.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK || out == nullptr) {
    std::free(out);
    return {std::string(), std::string("not a name IDNA can write (") + idn2_strerror(rc) + ")"};
  }
  std::string labels(out);
  idn2_free(out);
  return {labels, std::string()};
}

}  // namespace vorla
