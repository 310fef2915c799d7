#include "base/process.h"
#include "cmd/root.h"

int main(int argc, char** argv) {
  base::PrepareProcess();
  cmd::Execute(argc, argv);
  return 0;
}
