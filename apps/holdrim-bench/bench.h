// The parts of holdrim-bench, for the program and its tests: the command line (cli.h), the scenarios
// (scenarios.h), the preparation of their source data (preparation.h) and the process limits of the
// constrained scenarios (process_limits.h).
#pragma once

#include "cli.h"
#include "preparation.h"
#include "process_limits.h"
#include "scenarios.h"
