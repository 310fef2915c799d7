// Compiled, never run. With -DUSED it uses a Status and a Result and must
// compile; with -DDROP_STATUS or -DDROP_RESULT it drops one, and the compiler
// must refuse it as an unused result.
#include "base/error.h"

namespace {

base::Status Step() { return {}; }
base::Result<int> Value() { return 1; }

}  // namespace

int main() {
#if defined(DROP_STATUS)
  Step();
  return 0;
#elif defined(DROP_RESULT)
  Value();
  return 0;
#else
  if (!Step().ok()) return 1;
  return Value().ok() ? 0 : 1;
#endif
}
