/*
 * Scans the two Markdown contract pages line by line and turns their field tables into nested
 * maps. Headings choose the key that the following rows are filed under, and the column titles
 * decide whether a table counts at all. Each page is parsed on the first call of its accessor and
 * kept for the rest of the process; an unreadable page, or one that yields no fields, aborts.
 */
#include "tests/support/api_contract.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

namespace testing_support {
namespace {

std::string trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  size_t end = text.find_last_not_of(" \t");
  return begin == std::string::npos ? std::string() : text.substr(begin, end - begin + 1);
}

// The cells of a table row "| a | b |".
std::vector<std::string> cells(const std::string& line) {
  std::vector<std::string> out;
  // Dropping the leading pipe keeps the first cell from being empty, so callers pass only lines
  // that start with one.
  std::stringstream in(line.substr(1));
  std::string cell;
  while (std::getline(in, cell, '|')) out.push_back(trim(cell));
  // Blanks after the closing pipe would otherwise count as one more cell; an empty last column is
  // dropped the same way.
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// "`Name`" to "Name"; empty when the cell is not one code span.
std::string codeName(const std::string& cell) {
  if (cell.size() < 3 || cell.front() != '`' || cell.back() != '`') return std::string();
  return cell.substr(1, cell.size() - 2);
}

[[noreturn]] void fail(const char* page, const std::string& why) {
  std::fprintf(stderr, "%s: %s\n", page, why.c_str());
  std::abort();
}

ApiContract read() {
  std::ifstream file(VORLA_API_CONTRACT);
  if (!file) fail(VORLA_API_CONTRACT, "cannot read the API contract");
  ApiContract contract;
  std::string api, section, line;
  std::vector<std::string> header;
  while (std::getline(file, line)) {
    // Clearing the section keeps a table directly under the new heading from being filed under the
    // previous API's last section.
    if (line.rfind("## ", 0) == 0) api = line.substr(3), section.clear();
    if (line.rfind("### ", 0) == 0) section = line.substr(4), header.clear();
    if (line.empty() || line[0] != '|') {
      header.clear();
      continue;
    }
    std::vector<std::string> row = cells(line);
    // The first row after any non-table line holds the column titles. The dashed row below it
    // needs no case of its own, as its first cell is not a code span.
    if (header.empty()) {
      header = row;
      continue;
    }
    std::string name = codeName(row.empty() ? std::string() : row[0]);
    if (name.empty() || header[0] != "Field") continue;
    if (api == "API 3.0" && header.size() >= 3 && header[1] == "Type") {
      // Under the titles Field, Type and a third column, "| `Name` | string | yes |" is stored as
      // Name with {"string", true}; any third cell other than "yes" means optional.
      contract.api3[section][name] = ContractField{row.at(1), row.at(2) == "yes"};
    } else if (api == "Legacy token API" && header.size() >= 2 && header[1] == "Required") {
      contract.legacy[section].insert(name);
    }
  }
  // Copied before the erase, so the shared fields reach each method without "Every method"
  // remaining as one. If the page lacks that section, the set is empty and the check below aborts.
  std::set<std::string> common = contract.legacy["Every method"];
  contract.legacy.erase("Every method");
  for (auto& [method, fields] : contract.legacy) fields.insert(common.begin(), common.end());
  if (contract.api3.empty() || contract.legacy.empty() || common.empty()) {
    fail(VORLA_API_CONTRACT, "no field tables found");
  }
  return contract;
}

std::map<std::string, std::map<std::string, ContractField>> readEdgeOne() {
  std::ifstream file(VORLA_EDGEONE_CONTRACT);
  if (!file) fail(VORLA_EDGEONE_CONTRACT, "cannot read the API contract");
  std::map<std::string, std::map<std::string, ContractField>> contract;
  std::string section, line;
  std::vector<std::string> header;
  while (std::getline(file, line)) {
    if (line.rfind("### ", 0) == 0) section = line.substr(4), header.clear();
    if (line.empty() || line[0] != '|') {
      header.clear();
      continue;
    }
    std::vector<std::string> row = cells(line);
    if (header.empty()) {
      header = row;
      continue;
    }
    std::string name = codeName(row.empty() ? std::string() : row[0]);
    if (name.empty() || header.size() < 3 || header[0] != "Field" || header[1] != "Type") continue;
    contract[section][name] = ContractField{row.at(1), row.at(2) == "yes"};
  }
  if (contract.empty()) fail(VORLA_EDGEONE_CONTRACT, "no field tables found");
  return contract;
}

}  // namespace

const ApiContract& DnspodContract() {
  static const ApiContract contract = read();
  return contract;
}

const std::map<std::string, std::map<std::string, ContractField>>& EdgeOneContract() {
  static const auto contract = readEdgeOne();
  return contract;
}

}  // namespace testing_support
