// Times whole-process completion requests, as a shell makes them on every
// TAB: `pemwright __complete server --` and `pemwright __complete ""`.
// Prints the median, p90 and minimum wall time per request and the largest
// peak resident size seen.
//
//   bench_completion PATH_TO_PEMWRIGHT [RUNS]
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

struct Sample {
  double millis;
  long max_rss_kib;
};

// Runs the program once with its output sent to /dev/null.
Sample RunOnce(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

  const auto start = std::chrono::steady_clock::now();
  pid_t pid;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const auto stop = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&actions);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "request failed with status %d\n", status);
    std::exit(1);
  }
  return {std::chrono::duration<double, std::milli>(stop - start).count(), usage.ru_maxrss};
}

void Report(const char* label, const std::vector<std::string>& argv, int runs) {
  std::vector<double> times;
  long peak = 0;
  RunOnce(argv);  // warm the page cache
  for (int i = 0; i < runs; ++i) {
    const Sample sample = RunOnce(argv);
    times.push_back(sample.millis);
    peak = std::max(peak, sample.max_rss_kib);
  }
  std::sort(times.begin(), times.end());
  std::printf("%-28s runs %4d  median %6.3f ms  p90 %6.3f ms  min %6.3f ms  peak RSS %5.2f MB\n",
              label, runs, times[times.size() / 2], times[times.size() * 9 / 10], times.front(),
              static_cast<double>(peak) / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PATH_TO_PEMWRIGHT [RUNS]\n", argv[0]);
    return 2;
  }
  const std::string program = argv[1];
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) == 3) std::printf("load average %.2f %.2f %.2f\n", load[0], load[1], load[2]);
  Report("__complete server --", {program, "__complete", "server", "--"}, runs);
  Report("__complete \"\"", {program, "__complete", ""}, runs);
  return 0;
}
