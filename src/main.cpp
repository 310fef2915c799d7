#include <cstdio>
#include <exception>

#include "base/process.h"
#include "cmd/root.h"

int main(int argc, char** argv) {
  base::PrepareProcess();
  // Errors travel as values; an exception (an allocation that fails, most
  // likely) still ends the run as an error line and status 1 rather than an
  // abort. The line is written without allocating.
  try {
    cmd::Execute(argc, argv);
  } catch (const std::exception& e) {
    std::fputs("Error: ", stderr);
    std::fputs(e.what(), stderr);
    std::fputs("\n", stderr);
    return 1;
  } catch (...) {
    std::fputs("Error: unknown exception\n", stderr);
    return 1;
  }
  return 0;
}
