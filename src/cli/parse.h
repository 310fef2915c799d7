// Flag parsing: sets the flags of a merged flag set from command-line words
// and returns the positional words.
#ifndef PEMWRIGHT_CLI_PARSE_H_
#define PEMWRIGHT_CLI_PARSE_H_

#include <string>
#include <vector>

#include "base/error.h"
#include "cli/flag.h"

namespace cli {

struct ParsedWords {
  std::vector<std::string> positional;  // in their order, "--" left out
  bool terminated = false;              // a "--" ended flag parsing
};

// Parses `words` from left to right against `flags`; flags and positional
// words may be mixed. The first failure ends parsing and is returned; the
// flags set before it keep their values.
base::Result<ParsedWords> ParseFlags(const FlagList& flags, const std::vector<std::string>& words);

}  // namespace cli

#endif  // PEMWRIGHT_CLI_PARSE_H_
