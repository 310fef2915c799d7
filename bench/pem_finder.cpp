// Measures the PEM block search alone on inputs that once made it
// quadratic: 2.8 MiB of "-----BEGIN A:-----" / "-----END A:-----" pairs, the
// same with a last line "x", and 16 MiB of "-----END A-----" lines; and, for
// scale, a 16 MiB file that is one well-formed block. Prints the median and
// largest time of RUNS searches each (argv[1], default 9).
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "pki/pem/decode.h"

namespace {

std::string Repeat(const std::string& piece, size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

void Measure(const char* name, const std::string& text, int runs) {
  std::vector<double> seconds;
  bool found = false;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const auto block =
        pki::pem::FindBlock(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    found = block.has_value();
  }
  std::sort(seconds.begin(), seconds.end());
  std::printf("%-22s %6.2f MiB  median %8.4f s  max %8.4f s  %s\n", name,
              static_cast<double>(text.size()) / (1 << 20), seconds[seconds.size() / 2], seconds.back(),
              found ? "block found" : "no block");
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  const std::string colons = Repeat("-----BEGIN A:-----\n-----END A:-----\n", 80000);
  const std::string end_line = "-----END A-----\n";
  Measure("colon lines", colons, runs);
  Measure("colon lines, then x", colons + "x\n", runs);
  Measure("END lines", Repeat(end_line, (size_t{16} << 20) / end_line.size()), runs);
  const std::string body = Repeat(std::string(64, 'A') + "\n", ((size_t{16} << 20) - 64) / 65);
  Measure("one 16 MiB block", "-----BEGIN A-----\n" + body + "-----END A-----\n", runs);
  return 0;
}
