// Reading the Cranfield collection (testdata/cranfield) in tests.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace qvtest {

// Records of the collection's ".X" marked sections: per record, the text
// under each marker letter, the ".I" value under 'I' (CRLF line ends taken
// as LF).
std::vector<std::map<char, std::string>> ParseMarked(const std::string& text);

}  // namespace qvtest
