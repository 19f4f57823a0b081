#include "test/cranfield.h"

#include <cctype>
#include <sstream>

namespace qvtest {

std::vector<std::map<char, std::string>> ParseMarked(const std::string& text) {
  std::vector<std::map<char, std::string>> out;
  std::istringstream in(text);
  char field = 0;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() >= 2 && line[0] == '.' && std::isupper(static_cast<unsigned char>(line[1])) &&
        (line.size() == 2 || line[2] == ' ')) {
      field = line[1];
      if (field == 'I') {
        out.emplace_back();
        out.back()['I'] = line.size() > 3 ? line.substr(3) : "";
      }
      continue;
    }
    if (out.empty() || field == 0) continue;
    std::string& s = out.back()[field];
    if (!s.empty()) s += '\n';
    s += line;
  }
  return out;
}

}  // namespace qvtest
