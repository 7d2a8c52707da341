// Names as name servers hold them. A zone or record written in another
// script ("例子.中国") lives in the DNS as A-labels ("xn--fsqu00a.xn--fiqs8s"):
// IDNA 2008 with UTS #46's non-transitional mapping, as browsers and curl
// convert names, through libidn2, label by label: only a label that is not
// ASCII is converted ("ＮＳ1" becomes "ns1"); an ASCII one comes back
// lower-cased and otherwise as written ("_acme-challenge", "*", "my--host"
// stay, whatever IDNA says of hyphens). The ideographic full stops (。．｡)
// separate labels as "." does.
#ifndef VORLA_IDNA_H_
#define VORLA_IDNA_H_

#include <string>
#include <utility>

namespace vorla {

// The A-label form of `name` (UTF-8), or empty and why it has none (the
// reason never repeats the name).
std::pair<std::string, std::string> ToALabels(const std::string& name);

}  // namespace vorla

#endif  // VORLA_IDNA_H_
