# The C++ sources that tools/format and tools/check-style look at, one per
# line, relative to the top of the tree. Sourced, not run.
cxx_sources() {
  find src tests bench fuzz man -type f \( -name '*.cpp' -o -name '*.h' \) | LC_ALL=C sort
}
