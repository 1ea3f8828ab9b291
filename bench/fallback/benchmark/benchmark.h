// A small stand-in for the part of Google Benchmark's interface that the benchmarks use, for
// toolchains that have no build of it (mingw-w64): states with ranged loops, thread counts,
// counters, DoNotOptimize, registration macros and a main that reads the same options.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace benchmark {

class State;

namespace internal {

// One registered benchmark: a function, its name and the thread counts to run it with.
class Benchmark {
 public:
  using Function = void (*)(State&);

  Benchmark(std::string name, Function body) : name_(std::move(name)), function_(body) {}

  Benchmark* Name(const std::string& name) {
    name_ = name;
    return this;
  }
  Benchmark* Threads(int count) {
    thread_counts_.push_back(count);
    return this;
  }
  Benchmark* UseRealTime() {
    use_real_time_ = true;
    return this;
  }
  Benchmark* Apply(void (*apply)(Benchmark*)) {
    apply(this);
    return this;
  }

  const std::string& name() const { return name_; }
  Function function() const { return function_; }
  const std::vector<int>& thread_counts() const { return thread_counts_; }
  bool use_real_time() const { return use_real_time_; }

 private:
  std::string name_;
  Function function_;
  std::vector<int> thread_counts_;
  bool use_real_time_ = false;
};

Benchmark* RegisterBenchmarkInternal(Benchmark* benchmark);

// The threads of one run meet here before the first and after the last iteration.
class RunSync;

}  // namespace internal

class State {
 public:
  State(uint64_t max_iterations, int thread_index, int threads, internal::RunSync* sync)
      : max_iterations_(max_iterations), thread_index_(thread_index), threads_(threads), sync_(sync) {}

  struct Sentinel {};
  // The loop variable's type; marked so that the unnamed-in-spirit `_` draws no warning.
  struct __attribute__((unused)) Value {};
  class Iterator {
   public:
    explicit Iterator(State* state) : state_(state) {}
    bool operator!=(Sentinel) {
      if (state_->remaining_ != 0 && !state_->skipped_) {
        --state_->remaining_;
        return true;
      }
      state_->FinishLoop();
      return false;
    }
    void operator++() {}
    Value operator*() const { return {}; }

   private:
    State* state_;
  };

  Iterator begin() {
    StartLoop();
    return Iterator(this);
  }
  Sentinel end() { return {}; }

  int thread_index() const { return thread_index_; }
  int threads() const { return threads_; }
  int64_t iterations() const { return static_cast<int64_t>(max_iterations_ - remaining_); }
  void SetItemsProcessed(int64_t items) { items_processed_ = items; }
  void SkipWithError(const char* message) {
    skipped_ = true;
    error_ = message;
  }
  void PauseTiming();
  void ResumeTiming();

  std::map<std::string, double> counters;

  // Read by the harness after the run.
  bool skipped() const { return skipped_; }
  const std::string& error() const { return error_; }
  int64_t items_processed() const { return items_processed_; }
  double paused_seconds() const { return paused_seconds_; }

 private:
  void StartLoop();
  void FinishLoop();

  uint64_t max_iterations_;
  uint64_t remaining_ = 0;
  int thread_index_;
  int threads_;
  internal::RunSync* sync_;
  bool started_ = false;
  bool finished_ = false;
  bool skipped_ = false;
  std::string error_;
  int64_t items_processed_ = 0;
  double paused_seconds_ = 0;
  int64_t pause_started_ns_ = 0;
};

// Keeps a value the compiler must assume is read, and for the non-const form written.
template <class T>
inline void DoNotOptimize(const T& value) {
  asm volatile("" : : "r,m"(value) : "memory");
}
template <class T>
inline void DoNotOptimize(T& value) {
  asm volatile("" : "+r,m"(value) : : "memory");
}
inline void ClobberMemory() { asm volatile("" : : : "memory"); }

int RunSpecifiedBenchmarks(int argc, char** argv);

}  // namespace benchmark

#define LIBOSTREL_FALLBACK_CONCAT2(a, b) a##b
#define LIBOSTREL_FALLBACK_CONCAT(a, b) LIBOSTREL_FALLBACK_CONCAT2(a, b)
#define BENCHMARK(...)                                                                                   \
  static ::benchmark::internal::Benchmark* LIBOSTREL_FALLBACK_CONCAT(fallback_benchmark_, __LINE__) \
      [[maybe_unused]] = ::benchmark::internal::RegisterBenchmarkInternal(                             \
          new ::benchmark::internal::Benchmark(#__VA_ARGS__, __VA_ARGS__))
#define BENCHMARK_MAIN() \
  int main(int argc, char** argv) { return ::benchmark::RunSpecifiedBenchmarks(argc, argv); }
