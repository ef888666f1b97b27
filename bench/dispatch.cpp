// In-process cost of answering one line, without the socket: the text table's first and last rows and the
// JSON road for a small and a large reply. The daemon's console log (a line per request) is sent to
// /dev/null; the figures go to the original standard output.
//
// Usage: bench_dispatch [Google Benchmark flags]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "core/connection.h"
#include "mcp/builtins.h"

namespace {

void answer(benchmark::State& state, const char* line) {
  for (auto _ : state) {
    auto reply = core::handleLine(line);
    benchmark::DoNotOptimize(reply);
  }
}

void TextPing(benchmark::State& state) {
  answer(state, "ping\n");
}
void TextEcho(benchmark::State& state) {
  answer(state, "hello there, nothing matches this line\n");
}
void JsonPing(benchmark::State& state) {
  answer(state, "{\"type\":\"ping\",\"id\":7}\n");
}
void JsonTools(benchmark::State& state) {
  answer(state, "{\"type\":\"mcp.tools\",\"id\":7}\n");
}

BENCHMARK(TextPing);
BENCHMARK(TextEcho);
BENCHMARK(JsonPing);
BENCHMARK(JsonTools);

}  // namespace

int main(int argc, char** argv) {
  mcp::registerBuiltins();
  benchmark::Initialize(&argc, argv);
  const int figures = ::dup(STDOUT_FILENO);
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (figures < 0 || devNull < 0 || ::dup2(devNull, STDOUT_FILENO) < 0) return 1;
  std::ofstream out("/proc/self/fd/" + std::to_string(figures));
  benchmark::ConsoleReporter reporter;
  reporter.SetOutputStream(&out);
  reporter.SetErrorStream(&out);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  return 0;
}
