// vorn: command-line driver for the vorn library.
#include "commands.h"
#include "max_time.h"
#include "options.h"

#include <cstdio>
#include <string>

int main(int argc, char **argv) {
    tool::Options opt;
    std::string err;
    switch (tool::parse_args(argc, argv, &opt, &err)) {
    case tool::ParseResult::kHelp: tool::print_usage(stdout); return tool::kExitOk;
    case tool::ParseResult::kVersion: tool::print_version(stdout); return tool::kExitOk;
    case tool::ParseResult::kError: return tool::usage_error(err);
    case tool::ParseResult::kRun: break;
    }
    // The clock starts here, after parsing and before the command runs, so opens, reads and
    // retries all count against the limit.
    tool::arm_max_time(opt.max_time_ms, opt.command.c_str());
    if (opt.command == "cat") return tool::run_cat(opt);
    if (opt.command == "probe") return tool::run_probe(opt);
    if (opt.command == "replay") return tool::run_replay(opt);
    // parse_args returns kRun only for a name in its command table, so demo is what remains here.
    return tool::run_demo(opt);
}
