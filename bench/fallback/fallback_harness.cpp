// The stand-in harness's runner: grows each benchmark's iteration count until a run lasts the
// minimum time, runs it on its thread counts, repeats it, and prints a table or JSON.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace benchmark {

namespace {

// Benchmarks enter a registry before main, and RunSpecifiedBenchmarks then measures those whose
// names match the filter and prints the results. For each thread count and repetition, Measure
// calls RunOnce with growing iteration counts. RunOnce gives every thread its own State, while the
// ranged loops inside the benchmark meet at one shared RunSync through StartLoop and FinishLoop.
// Thread 0 alone takes the wall-clock stamps, and it is the calling thread, so RunOnce can read
// them without a lock. Several repetitions pass through Aggregates on their way to the table or
// JSON printer.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A function-local static is built on first use, so a BENCHMARK in another source file can
// register during static initialisation, whatever order the files are initialised in.
std::vector<internal::Benchmark*>& Registry() {
  static std::vector<internal::Benchmark*> registry;
  return registry;
}

}  // namespace

namespace internal {

// Returns the pointer it stored, so Name, Threads and Apply chained after the macro still change
// the registered object.
Benchmark* RegisterBenchmarkInternal(Benchmark* benchmark) {
  Registry().push_back(benchmark);
  return benchmark;
}

// A reusable barrier, and the wall-clock span from the first thread's start to the last
// thread's finish.
class RunSync {
 public:
  explicit RunSync(int threads) : threads_(threads) {}

  // Blocks until threads_ calls have come in; with one thread it returns at once. Every thread of
  // the run has to arrive, or the others wait forever.
  void Arrive() {
    std::unique_lock lock(mutex_);
    // Waiters watch the generation and not arrived_, which is already back at 0 when they wake and
    // may be counting the next meeting. It also makes spurious wake-ups harmless.
    const uint64_t generation = generation_;
    if (++arrived_ == threads_) {
      arrived_ = 0;
      ++generation_;
      changed_.notify_all();
      return;
    }
    changed_.wait(lock, [&] { return generation_ != generation; });
  }
  void MarkStart() { start_ns_ = NowNs(); }
  void MarkFinish() { finish_ns_ = NowNs(); }
  double seconds() const { return static_cast<double>(finish_ns_ - start_ns_) * 1e-9; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int threads_;
  int arrived_ = 0;
  uint64_t generation_ = 0;
  int64_t start_ns_ = 0;
  int64_t finish_ns_ = 0;
};

}  // namespace internal

void State::StartLoop() {
  // A second ranged loop on the same State gets no new iterations: remaining_ stays 0, and the
  // barrier is not entered again.
  if (started_) return;
  started_ = true;
  remaining_ = max_iterations_;
  // The first meeting waits until every thread is ready. The second holds the others back while
  // thread 0 takes the stamp, so no iteration runs before the start time.
  sync_->Arrive();
  if (thread_index_ == 0) sync_->MarkStart();
  sync_->Arrive();
}

void State::FinishLoop() {
  if (finished_) return;
  finished_ = true;
  // Thread 0 stamps only after the slowest thread has finished, so the span covers all the
  // iterations. The others need not wait for the stamp, which thread 0 itself reads later.
  sync_->Arrive();
  if (thread_index_ == 0) sync_->MarkFinish();
}

void State::PauseTiming() { pause_started_ns_ = NowNs(); }
void State::ResumeTiming() { paused_seconds_ += static_cast<double>(NowNs() - pause_started_ns_) * 1e-9; }

namespace {

struct Options {
  double min_time = 0.5;
  int repetitions = 1;
  bool aggregates_only = false;
  bool json = false;
  std::string filter = ".";
};

bool TakeValue(const char* argument, const char* flag, std::string* value) {
  const size_t length = std::strlen(flag);
  // The '=' check keeps a longer option name that merely begins with the flag from matching. The
  // value must be in the same argument, as in --benchmark_min_time=0.1.
  if (std::strncmp(argument, flag, length) != 0 || argument[length] != '=') return false;
  *value = argument + length + 1;
  return true;
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string value;
    if (TakeValue(argv[i], "--benchmark_min_time", &value)) {
      // atof stops at the first character that is not part of the number, so "0.1s" reads as 0.1,
      // and text with no number gives 0, which a single one-iteration run already satisfies.
      options.min_time = std::atof(value.c_str());
    } else if (TakeValue(argv[i], "--benchmark_repetitions", &value)) {
      options.repetitions = std::max(1, std::atoi(value.c_str()));
    } else if (TakeValue(argv[i], "--benchmark_report_aggregates_only", &value)) {
      options.aggregates_only = value == "true" || value == "1";
    } else if (TakeValue(argv[i], "--benchmark_format", &value)) {
      options.json = value == "json";
    } else if (TakeValue(argv[i], "--benchmark_filter", &value)) {
      options.filter = value;
    } else {
      std::fprintf(stderr, "fallback harness: ignoring option %s\n", argv[i]);
    }
  }
  return options;
}

// One measured figure, or an aggregate of several.
struct Result {
  std::string name;
  // Iterations of each thread, not their sum over the threads.
  uint64_t iterations = 0;
  double ns_per_iteration = 0;
  double items_per_second = 0;
  std::map<std::string, double> counters;
  // Not empty when the benchmark was skipped with an error; Measure then stops growing and the
  // printers report it.
  std::string error;
};

// Runs every thread of one run; the figure is the wall time over all threads' iterations.
Result RunOnce(const internal::Benchmark& benchmark, int threads, uint64_t iterations) {
  internal::RunSync sync(threads);
  std::vector<std::unique_ptr<State>> states;
  for (int t = 0; t < threads; ++t) states.push_back(std::make_unique<State>(iterations, t, threads, &sync));
  std::vector<std::thread> workers;
  // Threads 1 and up get workers, and thread 0 runs on the caller below. The states are all built
  // before this, since the workers index the vector while they run.
  for (int t = 1; t < threads; ++t) workers.emplace_back([&, t] { benchmark.function()(*states[t]); });
  benchmark.function()(*states[0]);
  for (auto& worker : workers) worker.join();

  Result result;
  result.iterations = iterations;
  // Only thread 0's pauses are taken off the shared span. The floor of 1 ns keeps the divisions
  // below finite when no loop ran or the clock did not advance.
  const double seconds = std::max(sync.seconds() - states[0]->paused_seconds(), 1e-9);
  uint64_t total_iterations = 0;
  int64_t items = 0;
  for (const auto& state : states) {
    total_iterations += static_cast<uint64_t>(state->iterations());
    items += state->items_processed();
    if (state->skipped() && result.error.empty()) result.error = state->error();
  }
  // With 2 threads doing 1000 iterations each in 1 ms, this is 1,000,000 ns / 2000 = 500 ns.
  result.ns_per_iteration = seconds * 1e9 / static_cast<double>(std::max<uint64_t>(total_iterations, 1));
  result.items_per_second = static_cast<double>(items) / seconds;
  result.counters = states[0]->counters;
  return result;
}

// Grows the iteration count, as Google Benchmark does, until a run lasts the minimum time.
Result Measure(const internal::Benchmark& benchmark, int threads, double min_time) {
  uint64_t iterations = 1;
  for (;;) {
    Result result = RunOnce(benchmark, threads, iterations);
    // Undoes the division in RunOnce to get back the run's wall time without pauses. A benchmark
    // that pauses a lot therefore takes longer in real time than min_time.
    const double seconds = result.ns_per_iteration * 1e-9 * static_cast<double>(iterations) * threads;
    if (!result.error.empty() || seconds >= min_time || iterations >= (uint64_t{1} << 40)) return result;
    // Aims 40% past the minimum so that the next run is likely to be long enough. With min_time
    // 0.5, a run of 0.2 s gives 0.7 / 0.2 = 3.5, while one of 1 us is held to 10, taking 1
    // iteration to 11.
    const double factor = seconds <= 0 ? 10.0 : std::clamp(min_time * 1.4 / seconds, 2.0, 10.0);
    iterations = static_cast<uint64_t>(static_cast<double>(iterations) * factor) + 1;
  }
}

// Needs at least one run, as it divides by the count and copies the front. Only the time is
// aggregated; iterations, throughput and counters stay those of the first run. Times of 10, 12 and
// 20 ns give mean 14, median 12 and sample deviation sqrt(56 / 2), about 5.29.
std::vector<Result> Aggregates(const std::vector<Result>& runs) {
  std::vector<double> times;
  for (const auto& run : runs) times.push_back(run.ns_per_iteration);
  std::sort(times.begin(), times.end());
  double mean = 0;
  for (double t : times) mean += t;
  mean /= static_cast<double>(times.size());
  double variance = 0;
  for (double t : times) variance += (t - mean) * (t - mean);
  const double stddev = times.size() > 1 ? std::sqrt(variance / static_cast<double>(times.size() - 1)) : 0;
  const size_t middle = times.size() / 2;
  const double median = times.size() % 2 != 0 ? times[middle] : (times[middle - 1] + times[middle]) / 2;

  std::vector<Result> aggregates(3, runs.front());
  const char* suffixes[3] = {"_mean", "_median", "_stddev"};
  const double values[3] = {mean, median, stddev};
  for (int i = 0; i < 3; ++i) {
    aggregates[i].name += suffixes[i];
    aggregates[i].ns_per_iteration = values[i];
  }
  return aggregates;
}

void PrintTableRow(const Result& result) {
  if (!result.error.empty()) {
    std::printf("%-70s ERROR: %s\n", result.name.c_str(), result.error.c_str());
    return;
  }
  std::printf("%-70s %12.2f ns %14llu", result.name.c_str(), result.ns_per_iteration,
              static_cast<unsigned long long>(result.iterations));
  if (result.items_per_second > 0) std::printf(" items_per_second=%.4gM/s", result.items_per_second / 1e6);
  for (const auto& [key, value] : result.counters) std::printf(" %s=%g", key.c_str(), value);
  std::printf("\n");
}

// Writes the comma before the entry and no newline after it, so the caller need not know which
// entry is last. No CPU time is measured, so both time fields carry the wall figure.
void PrintJsonEntry(const Result& result, bool first) {
  std::printf("%s\n    {\n      \"name\": \"%s\",\n      \"iterations\": %llu,\n", first ? "" : ",",
              result.name.c_str(), static_cast<unsigned long long>(result.iterations));
  std::printf("      \"real_time\": %.6g,\n      \"cpu_time\": %.6g,\n      \"time_unit\": \"ns\"",
              result.ns_per_iteration, result.ns_per_iteration);
  if (result.items_per_second > 0) std::printf(",\n      \"items_per_second\": %.6g", result.items_per_second);
  for (const auto& [key, value] : result.counters) std::printf(",\n      \"%s\": %.6g", key.c_str(), value);
  if (!result.error.empty()) std::printf(",\n      \"error_occurred\": true,\n      \"error_message\": \"%s\"",
                                         result.error.c_str());
  std::printf("\n    }");
}

}  // namespace

int RunSpecifiedBenchmarks(int argc, char** argv) {
  const Options options = ParseOptions(argc, argv);
  // An invalid pattern makes this constructor throw std::regex_error before anything is printed.
  const std::regex filter(options.filter);
  const unsigned cpus = std::thread::hardware_concurrency();
  const std::time_t now = std::time(nullptr);
  char date[64];
  std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", std::localtime(&now));

  if (options.json) {
    std::printf("{\n  \"context\": {\n    \"date\": \"%s\",\n    \"num_cpus\": %u,\n", date, cpus);
    std::printf("    \"library\": \"fallback harness\"\n  },\n  \"benchmarks\": [");
  } else {
    std::printf("%s\nfallback harness (no Google Benchmark for this toolchain), %u CPUs\n", date, cpus);
    std::printf("%-70s %15s %14s\n", "Benchmark", "Time", "Iterations");
  }
  bool first = true;
  for (const internal::Benchmark* benchmark : Registry()) {
    std::vector<int> thread_counts = benchmark->thread_counts();
    if (thread_counts.empty()) thread_counts.push_back(1);
    for (int threads : thread_counts) {
      std::string name = benchmark->name();
      if (benchmark->use_real_time()) name += "/real_time";
      if (!benchmark->thread_counts().empty()) name += "/threads:" + std::to_string(threads);
      // The search runs on the full name, suffixes included, and may match any part of it:
      // "threads:4" picks the four-thread runs alone.
      if (!std::regex_search(name, filter)) continue;

      std::vector<Result> runs;
      for (int r = 0; r < options.repetitions; ++r) {
        runs.push_back(Measure(*benchmark, threads, options.min_time));
        runs.back().name = name;
      }
      std::vector<Result> shown;
      // With a single repetition there is nothing to aggregate, so the run itself is shown even if
      // only aggregates were asked for.
      if (!options.aggregates_only || options.repetitions == 1) shown = runs;
      if (options.repetitions > 1 && runs.front().error.empty()) {
        for (const Result& aggregate : Aggregates(runs)) shown.push_back(aggregate);
      }
      for (const Result& result : shown) {
        if (options.json) {
          PrintJsonEntry(result, first);
        } else {
          PrintTableRow(result);
        }
        // Cleared once for the whole report and not per benchmark, because all entries share one
        // JSON array.
        first = false;
      }
      std::fflush(stdout);
    }
  }
  if (options.json) std::printf("\n  ]\n}\n");
  return 0;
}

}  // namespace benchmark
