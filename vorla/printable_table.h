// The table of printable code points used when quoting text for the usage
// summary; generated from Unicode data by scripts/gen_printable.py.
#ifndef VORLA_PRINTABLE_TABLE_H_
#define VORLA_PRINTABLE_TABLE_H_

#include <cstddef>
#include <cstdint>

namespace vorla {

struct CodePointRange {
  uint32_t first;
  uint32_t last;
};

extern const CodePointRange kPrintableRanges[];
extern const size_t kPrintableRangeCount;

}  // namespace vorla

#endif  // VORLA_PRINTABLE_TABLE_H_
