// Banner, default configuration path and the command line.
#include "vorla/startup.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "vorla/about.h"
#include "vorla/executable_path.h"
#include "vorla/printable_table.h"
#include "vorla/utf8.h"

namespace vorla {
namespace {

constexpr char kRule[] = "----------------------------------------";

// upper_bound finds the first range that starts after `cp`, so only the range before it can hold
// `cp`. The table must be sorted and free of overlaps. With ranges 10-20 and 30-40, 25 finds the
// second, steps back to the first and fails 25 <= 20; 5 finds the first and has nothing before it.
bool isPrintable(uint32_t cp) {
  const CodePointRange* end = kPrintableRanges + kPrintableRangeCount;
  const CodePointRange* it = std::upper_bound(
      kPrintableRanges, end, cp, [](uint32_t c, const CodePointRange& r) { return c < r.first; });
  return it != kPrintableRanges && cp <= (it - 1)->last;
}

std::string faultAndUsage(const std::string& fault, const std::string& program,
                          const std::string& defaultPath) {
  return fault + "\n" + UsageText(program, defaultPath);
}

}  // namespace

std::string BannerText() {
  return std::string("welcome to our website ") + kPublisherWebsite + "\n" + kRule + "\n" +
         "腾讯扣扣：" + kPublisherImNumber + "\n" + "电子邮箱：" + kPublisherEmail + "\n" + kRule +
         "\n";
}

void Welcome() {
  std::string banner = BannerText();
  std::fwrite(banner.data(), 1, banner.size(), stdout);
  // Output to a pipe or file is buffered in full, so without the flush the banner could appear
  // after later messages on standard error.
  std::fflush(stdout);
}

std::string RelativeFileTo(const std::optional<std::string>& executable, std::string_view name) {
  if (!executable) return std::string(name);
  size_t slash = executable->rfind('/');
  // Three cases: "vorla" has no slash and gives "."; "/vorla" gives an empty directory, which
  // becomes "/"; "/opt/x/vorla" gives "/opt/x".
  std::string dir(".");
  if (slash != std::string::npos) dir.assign(*executable, 0, slash);
  if (dir.empty()) dir.push_back('/');
  // Works on the text alone: symbolic links are not followed and nothing has to exist.
  dir = std::filesystem::path(dir).lexically_normal().string();
  if (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // Normalising "/a/b/.." leaves "/a/", whose slash is dropped above and put back here. The root
  // keeps its single slash, so the result is "/name" and not "//name".
  if (dir.back() != '/') dir += '/';
  return dir.append(name);
}

std::string RelativeFile(std::string_view name) { return RelativeFileTo(ExecutablePath(), name); }

std::string QuoteText(std::string_view text) {
  std::string out = "\"";
  char buf[16];
  while (!text.empty()) {
    uint32_t cp = 0;
    size_t len = DecodeUtf8(text, &cp);
    if (len == 0) {
      // Without the cast a negative char would be widened and 0xff would print as \xffffffff. One
      // byte is used up, and decoding starts again at the next.
      std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(text[0]));
      out += buf;
      text.remove_prefix(1);
      continue;
    }
    std::string_view ch = text.substr(0, len);
    text.remove_prefix(len);
    // Each case continues the outer loop, so the code below the switch sees only characters
    // without a short escape.
    switch (cp) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
    }
    if (isPrintable(cp)) {
      out += ch;
    } else if (cp < 0x10000) {
      std::snprintf(buf, sizeof buf, "\\u%04x", cp);
      out += buf;
    } else {
      // The longest escape is ten characters, which fits `buf` with its terminator.
      std::snprintf(buf, sizeof buf, "\\U%08x", cp);
      out += buf;
    }
  }
  return out + "\"";
}

std::string UsageText(const std::string& program, const std::string& defaultPath) {
  return "Usage of " + program + ":\n  -c string\n    \t (default " + QuoteText(defaultPath) +
         ")\n";
}

CommandLine ParseCommandLine(const std::vector<std::string>& args, const std::string& program,
                             const std::string& defaultPath) {
  CommandLine result;
  result.configPath = defaultPath;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Reading stops at the first argument that is not an option, a lone "-" included: "x -c y"
    // leaves the default path.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the options
    std::string name = arg.substr(dashes);
    // `name` has at least one character here. This refuses "---c", "-=x" and "--=x".
    if (name[0] == '-' || name[0] == '=') {
      result.exit = true;
      result.message = faultAndUsage("bad flag syntax: " + arg, program, defaultPath);
      return result;
    }
    std::optional<std::string> value;
    // Only the first '=' splits: "-c=a=b" gives the path "a=b", and "-c=" gives an empty path
    // rather than asking for an argument.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name == "c") {
      if (!value) {
        if (i + 1 == args.size()) {
          result.exit = true;
          result.message = faultAndUsage("flag needs an argument: -c", program, defaultPath);
          return result;
        }
        // The next argument is taken whatever it looks like: "-c -h" sets the path to "-h" and
        // shows no help.
        value = args[++i];
      }
      result.configPath = *value;
    } else if (name == "h" || name == "help") {
      result.exit = true;
      result.message = UsageText(program, defaultPath);
      return result;
    } else {
      // The message names the option with one dash and without its value: "--foo=1" is reported as
      // "-foo".
      result.exit = true;
      result.message =
          faultAndUsage("flag provided but not defined: -" + name, program, defaultPath);
      return result;
    }
  }
  return result;
}

}  // namespace vorla
