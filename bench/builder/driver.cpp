// A native hlcy-build: the command's whole logic with the console script's failure handling
// (message on standard error, status 1), for benchmarks and for runs without Python.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/build.hpp"
#include "platform/io/out.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto r = hlcy::build::run_build_cli(args);
  hlcy::out_flush();
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().message.c_str());
    return 1;
  }
  return 0;
}
