// The command line of holdrim-bench: version, flags, the scenarios in their fixed order and the report.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/io.h"
#include "common/version.h"

namespace holdrim::bench {

inline constexpr std::string_view kProgramName = "holdrim-bench";

// The command "run" after its word: flags, measurements and the report. Progress lines and flag messages
// go to `err`, the report to `out`. Returns the error to print, if any.
Status run(const std::vector<std::string>& args, Writer& out, Writer& err);

// The whole program after its name: "version", or "run" (the word may be left out) with the error line
// "holdrim-bench: <error>"; the process's exit status.
int Main(const std::vector<std::string>& args, Writer& out, Writer& err);

}  // namespace holdrim::bench
