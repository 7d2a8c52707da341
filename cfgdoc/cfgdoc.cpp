// The INI reader, lookups, filtered listings and writer.
#include "cfgdoc/cfgdoc.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace cfgdoc {
namespace {

// Turns an INI file into ordered sections and keys, answers lookups on them and writes them back
// as text. Loading reads the file whole, trims it into `data` and lets parse() fill the maps,
// which hold the values, and the lists, which hold the order. Lookups and listings only read those
// members, so they give useful answers only after a load. The writer walks the same listings and
// quotes values so that parse(), which strips one enclosing pair, gets them back.
Error fileError(const char* op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

// Reads the regular file at `path` whole into `out`.
Error readRegularFile(const std::string& path, std::string* out) {
  // O_NONBLOCK keeps open() from waiting for a writer when `path` names a FIFO.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fileError("open", path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // Saved first because close() may overwrite errno.
    int err = errno;
    ::close(fd);
    return fileError("stat", path, err);
  }
  // The check uses the open descriptor, not the path, so the file tested is the very one read
  // below.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error("read " + path + ": " +
                 (S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file"));
  }
  std::string content;
  // The size is only a hint for the allocation; the loop reads until end of file, so a file that
  // grows meanwhile is still read on.
  content.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived; trying again loses nothing.
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fileError("read", path, err);
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  *out = std::move(content);
  return Error();
}

bool isQuote(char c) { return c == '"' || c == '\'' || c == '`'; }

// True when `value` is at least 2 bytes long and enclosed in a pair of the
// same quote character.
bool isQuoted(std::string_view value) {
  // The length test comes first: front() and back() need a non-empty text, and a lone quote
  // character would otherwise match itself.
  return value.size() >= 2 && isQuote(value.front()) && value.front() == value.back();
}

// The ASCII white space the writer's test knows: tab, line feed, form feed,
// carriage return and space (no vertical tab).
bool isWriterSpace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

std::unique_ptr<RE2> compilePattern(std::string_view pattern) {
  RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), options);
  // A null result stands for a pattern that does not compile; filterNames turns it into an empty
  // list.
  if (!re->ok()) return nullptr;
  return re;
}

std::vector<std::string> filterNames(const std::vector<std::string>& names,
                                     std::string_view pattern) {
  if (pattern.empty()) return names;
  std::vector<std::string> out;
  std::unique_ptr<RE2> re = compilePattern(pattern);
  if (!re) return out;
  for (const std::string& name : names) {
    if (RE2::PartialMatch(name, *re)) out.push_back(name);
  }
  return out;
}

}  // namespace

Error CfgDoc::LoadFile(const std::string& path) {
  std::string content;
  if (Error err = readRegularFile(path, &content)) return err;
  std::string_view trimmed = TrimSpace(content);
  // `trimmed` points into `content`, so the offset is taken before the string changes. The tail is
  // cut before the head, while the offset still holds: "  a=1\n" gives start 2, is cut to 5 bytes,
  // then loses 2 and leaves "a=1".
  size_t start = static_cast<size_t>(trimmed.data() - content.data());
  content.resize(start + trimmed.size());
  content.erase(0, start);
  data = std::move(content);
  parse();
  return Error();
}

void CfgDoc::parse() {
  dataMap.clear();
  dataKeyList.clear();
  // Pointers to elements of an unordered_map survive rehashing, so `current` stays valid while
  // later sections are added. This access also creates the default section even if it gets no
  // keys.
  Section* current = &dataMap[commonField];
  std::string currentName = commonField;
  std::vector<std::string>* currentKeys = nullptr;
  nameList.push_back(commonField);

  std::string_view rest = data;
  while (!rest.empty()) {
    size_t eol = rest.find('\n');
    std::string_view line = rest.substr(0, eol);
    rest = eol == std::string_view::npos ? std::string_view() : rest.substr(eol + 1);

    line = TrimSpace(line);
    // The shortest useful line, such as "a=1", has 3 bytes. Thus "a=" is dropped, while "ab="
    // defines a key with an empty value.
    if (line.size() < 3) continue;
    if (line.front() == '#' || line.front() == ';') continue;

    if (line.front() == '[' && line.back() == ']') {
      std::string_view name = TrimSpace(line.substr(1, line.size() - 2));
      if (name.empty()) continue;
      // A repeated header reopens the existing section: new keys are added to it, and its place in
      // nameList does not change.
      auto [it, inserted] = dataMap.try_emplace(std::string(name));
      if (inserted) nameList.push_back(it->first);
      current = &it->second;
      currentName = it->first;
      // Left null until a key is stored, so that a section without keys gets no entry in
      // dataKeyList.
      currentKeys = nullptr;
      continue;
    }

    size_t sep = line.find('=');
    // A space separates only when the line has no "=": "key a=b" gives the key "key a", while "key
    // a b" gives "key" and "a b".
    if (sep == std::string_view::npos) sep = line.find(' ');
    if (sep == std::string_view::npos) continue;
    std::string_view key = TrimSpace(line.substr(0, sep));
    std::string_view value = TrimSpace(line.substr(sep + 1));
    if (key.empty()) continue;
    // Stripped after trimming and only once, so white space or a second pair of quotes inside the
    // outer pair is kept.
    if (isQuoted(value)) value = value.substr(1, value.size() - 2);
    auto [it, inserted] = current->try_emplace(std::string(key), value);
    // Skipping a repeated key here also keeps it from being listed twice in dataKeyList.
    if (!inserted) continue;
    if (currentKeys == nullptr) currentKeys = &dataKeyList[currentName];
    currentKeys->push_back(it->first);
  }
}

const CfgDoc::Section* CfgDoc::findSection(std::string_view section) const {
  // The empty name is mapped to the default section here, so callers need not treat it apart.
  auto it = dataMap.find(section.empty() ? commonField : std::string(section));
  return it == dataMap.end() ? nullptr : &it->second;
}

std::string CfgDoc::GetString(std::string_view section, std::string_view key) const {
  const Section* s = findSection(section);
  if (s == nullptr) return std::string();
  auto it = s->find(std::string(key));
  return it == s->end() ? std::string() : it->second;
}

std::vector<std::string> CfgDoc::GetNames(std::string_view pattern) const {
  return filterNames(nameList, pattern);
}

std::vector<std::string> CfgDoc::GetNameKeys(std::string_view section,
                                             std::string_view pattern) const {
  auto it = dataKeyList.find(section.empty() ? commonField : std::string(section));
  if (it == dataKeyList.end()) return {};
  return filterNames(it->second, pattern);
}

std::string CfgDoc::String() const {
  std::string out;
  bool first = true;
  auto addLine = [&](std::string_view a, std::string_view b = {}, std::string_view c = {}) {
    // The break goes before each line but the first, which is why the text ends without one.
    if (!first) out += '\n';
    first = false;
    out.append(a).append(b).append(c);
  };
  for (const std::string& name : GetNames("")) {
    if (name != commonField) {
      if (first) {
        addLine("[", name, "]");
      } else {
        // The extra break leaves a blank line between this header and the text above it.
        addLine("\n[", name, "]");
      }
    }
    const Section* section = findSection(name);
    for (const std::string& key : GetNameKeys(name, "")) {
      // at() throws on a missing key; parse() lists a key only after storing it in the same
      // section.
      const std::string& value = section->at(key);
      if (!value.empty() && (isWriterSpace(value.front()) || isWriterSpace(value.back()))) {
        addLine(key, " = \"", value + "\"");
      } else if (isQuoted(value)) {
        // The reader removes one pair, so one added pair preserves the value's own: "x" in double
        // quotes is written inside backquotes, 'x' inside double quotes.
        std::string quote = value.front() == '"' ? "`" : "\"";
        addLine(key, " = " + quote, value + quote);
      } else {
        addLine(key, " = ", value);
      }
    }
  }
  return out;
}

}  // namespace cfgdoc
