// Name conversion through libidn2.
#include "vorla/idna.h"

#include <idn2.h>

#include <cstdlib>
#include <string_view>

namespace vorla {
namespace {

// UTS #46 maps these full stops to ".": "例子。中国" is two labels.
constexpr std::string_view kFullStops[] = {"\xE3\x80\x82", "\xEF\xBC\x8E", "\xEF\xBD\xA1"};

// Tested byte by byte: UTF-8 writes every character outside ASCII with bytes of 0x80 and up, so
// one such byte settles it.
bool isAscii(std::string_view text) {
  for (char c : text) {
    // Without the cast, a platform whose char is signed would see these bytes as negative and
    // never find one.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// One label: an ASCII one lower-cased, another through IDNA.
std::pair<std::string, std::string> convertLabel(const std::string& label) {
  // libidn2 reads C strings: a NUL byte would end the label early.
  if (label.find('\0') != std::string::npos) {
    return {std::string(), "not a name IDNA can write (a NUL byte)"};
  }
  if (isAscii(label)) {
    std::string lower = label;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return {lower, std::string()};
  }
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(label.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK || out == nullptr) {
    std::free(out);
    return {std::string(), std::string("not a name IDNA can write (") + idn2_strerror(rc) + ")"};
  }
  std::string converted(out);
  idn2_free(out);
  // Only characters the mapping deletes (U+00AD, U+200B, ...): no label.
  if (converted.empty()) return {std::string(), "an empty label (IDNA maps it to nothing)"};
  return {converted, std::string()};
}

}  // namespace

std::pair<std::string, std::string> ToALabels(const std::string& name) {
  if (name.empty()) return {std::string(), "empty"};
  std::string labels, label;
  auto flush = [&](bool last) -> std::string {
    // A trailing dot (the root) is kept; an empty label elsewhere is not a name.
    if (label.empty()) return last && !labels.empty() ? std::string() : "an empty label";
    auto [converted, problem] = convertLabel(label);
    if (!problem.empty()) return problem;
    labels += converted;
    if (!last) labels += '.';
    label.clear();
    return std::string();
  };
  for (size_t i = 0; i < name.size();) {
    std::string_view rest = std::string_view(name).substr(i);
    size_t stop = rest[0] == '.' ? 1 : 0;
    for (std::string_view fullStop : kFullStops) {
      if (rest.starts_with(fullStop)) stop = fullStop.size();
    }
    if (stop == 0) {
      label += name[i++];
      continue;
    }
    std::string problem = flush(false);
    if (!problem.empty()) return {std::string(), problem};
    i += stop;
  }
  std::string problem = flush(true);
  if (!problem.empty()) return {std::string(), problem};
  if (labels.empty()) return {std::string(), "an empty label"};
  if (labels.size() > 253 + (labels.back() == '.' ? 1 : 0)) {
    return {std::string(), "not a name IDNA can write (longer than 253 bytes)"};
  }
  return {labels, std::string()};
}

}  // namespace vorla
