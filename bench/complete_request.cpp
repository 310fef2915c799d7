// Measures what one completion request costs a shell: runs the program
// (path in argv[1]) with `__complete` and a typical command line many times,
// and prints the median and 90th-percentile wall time, the median CPU time
// and the largest resident size.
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

namespace {

struct Sample {
  double milliseconds;      // wall time from spawn to exit
  double cpu_milliseconds;  // user and system time of the child
  // Holds ru_maxrss unconverted; Linux counts it in KiB, which is why Measure divides by 1024 to
  // print MiB.
  long max_rss_kib;
};

double Milliseconds(const timeval& time) { return time.tv_sec * 1e3 + time.tv_usec / 1e3; }

// Runs the program once and waits for it to end. The clock starts after the argument list and file
// actions are ready, so their set-up stays out of the wall time.
Sample RunOnce(const char* program, const std::vector<std::string>& words) {
  std::vector<std::string> text{program};
  text.insert(text.end(), words.begin(), words.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of text, so text must be complete before this loop and
  // outlive the spawn: adding a word later could move the strings and leave the pointers dangling.
  for (std::string& word : text) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // The child gets an empty environment, so the caller's variables cannot influence the figures.
  char* envp[] = {nullptr};
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = -1;
  if (posix_spawn(&pid, program, &actions, nullptr, argv.data(), envp) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  int status = 0;
  rusage usage{};
  // wait4 reports the usage of this one child, whereas getrusage with RUSAGE_CHILDREN would add up
  // the runs so far.
  wait4(pid, &status, 0, &usage);
  const auto end = std::chrono::steady_clock::now();
  posix_spawn_file_actions_destroy(&actions);
  return {std::chrono::duration<double, std::milli>(end - start).count(),
          Milliseconds(usage.ru_utime) + Milliseconds(usage.ru_stime), usage.ru_maxrss};
}

void Measure(const char* program, const std::vector<std::string>& words, int runs) {
  std::vector<double> times;
  std::vector<double> cpu_times;
  long max_rss = 0;
  for (int i = 0; i < runs; ++i) {
    const Sample sample = RunOnce(program, words);
    times.push_back(sample.milliseconds);
    cpu_times.push_back(sample.cpu_milliseconds);
    max_rss = std::max(max_rss, sample.max_rss_kib);
  }
  // Wall and CPU times are sorted separately, so the two medians printed may come from different
  // runs.
  std::sort(times.begin(), times.end());
  std::sort(cpu_times.begin(), cpu_times.end());
  std::string line;
  for (const std::string& word : words) line += " '" + word + "'";
  // With the default 200 runs the median is element 100 and the p90 element 180 of the ascending
  // times.
  std::printf("%-36s runs %d  wall median %.2f ms  p90 %.2f ms  cpu median %.2f ms  max RSS %.1f MiB\n",
              line.c_str(), runs, times[times.size() / 2], times[times.size() * 9 / 10],
              cpu_times[cpu_times.size() / 2], max_rss / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PATH-TO-PEMWRIGHT [RUNS]\n", argv[0]);
    return 2;
  }
  const int runs = argc > 2 ? std::atoi(argv[2]) : 200;
  Measure(argv[1], {"__complete", ""}, runs);
  Measure(argv[1], {"__complete", "server", "--"}, runs);
  Measure(argv[1], {"__complete", "server", "--ca", ""}, runs);
  Measure(argv[1], {"--help"}, runs);
  return 0;
}
