// The main of every benchmark program: Google Benchmark's own, except that the program exits
// non-zero when a benchmark reports an error (State::SkipWithError), so `make bench` fails on
// a benchmark whose check failed instead of printing the error and carrying on.

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// Shows the results as the command line asks (--benchmark_format) and remembers errors.
class ErrorNoticingReporter : public benchmark::BenchmarkReporter {
 public:
  explicit ErrorNoticingReporter(benchmark::BenchmarkReporter* display) : display_(display) {}

  bool failed() const { return failed_; }

  bool ReportContext(const Context& context) override { return display_->ReportContext(context); }

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) failed_ = failed_ || run.error_occurred;
    display_->ReportRuns(runs);
  }

  void Finalize() override { display_->Finalize(); }

 private:
  benchmark::BenchmarkReporter* display_;  // owned by the library
  bool failed_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ErrorNoticingReporter reporter(benchmark::CreateDefaultDisplayReporter());
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return reporter.failed() ? 1 : 0;
}
