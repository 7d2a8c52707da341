// Start-up: the banner, the default configuration path beside the
// executable, and the command line's one option, -c.
#ifndef VORLA_STARTUP_H_
#define VORLA_STARTUP_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorla {

// The default configuration file name, looked for beside the executable.
inline constexpr char kConfigFileName[] = "vorla.ini";

// The five banner lines, each ending with "\n".
std::string BannerText();

// Writes the banner to standard output and flushes it.
void Welcome();

// The path of a file called `name` in the directory of `executable`, or
// `name` unchanged when `executable` is unknown.
std::string RelativeFileTo(const std::optional<std::string>& executable, std::string_view name);

// The path of a file called `name` beside the running executable.
std::string RelativeFile(std::string_view name);

// The outcome of reading the command line.
struct CommandLine {
  // The configuration path: the value of the last -c, else the default.
  std::string configPath;
  // Set when the process must end at once with exit status 2; `message`
  // then holds what goes to standard error (fault line and usage summary).
  bool exit = false;
  std::string message;
};

// Reads `args` (the arguments after the program name) with the rules of
// the one-option parser; `program` is the program name as invoked.
CommandLine ParseCommandLine(const std::vector<std::string>& args, const std::string& program,
                             const std::string& defaultPath);

// The three-line usage summary.
std::string UsageText(const std::string& program, const std::string& defaultPath);

// `text` between double quotes, with '"' and '\' escaped, the short C
// escapes for control characters, \uXXXX or \UXXXXXXXX for any other
// character that is not printable, and \xNN for bytes that are not UTF-8.
std::string QuoteText(std::string_view text);

}  // namespace vorla

#endif  // VORLA_STARTUP_H_
