// The tool's commands; each returns the process exit status.
#pragma once

#include "options.h"

namespace tool {

int run_cat(const Options &opt);
int run_probe(const Options &opt);
int run_replay(const Options &opt);
int run_compare(const Options &opt);  // replay --compare
int run_demo(const Options &opt);

}  // namespace tool
