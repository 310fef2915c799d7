#include "cmd/root.h"

namespace cmd {

void Execute(int, char**) {}

}  // namespace cmd
