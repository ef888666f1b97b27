// In-process cost of answering one line, without the socket: the text table's first and last rows and the
// JSON road for a small and a large reply. The daemon's console log (a line per request) is sent to
// /dev/null; the figures go to the original standard output. "allocs" is the number of calls of operator new
// per request (every thread of the process counts, the console's writer included).
//
// Usage: bench_dispatch [Google Benchmark flags]
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>

#include "core/connection.h"
#include "mcp/builtins.h"

namespace {

std::atomic<std::uint64_t> allocations{0};

void* allocate(std::size_t size, std::size_t alignment = 0) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (size == 0) size = 1;
  void* p = alignment > alignof(std::max_align_t)
                ? std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)
                : std::malloc(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

// Every form of operator new goes through the counter; delete stays the library's (free).
void* operator new(std::size_t size) {
  return allocate(size);
}
void* operator new[](std::size_t size) {
  return allocate(size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocate(size, static_cast<std::size_t>(alignment));
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  std::free(p);
}

namespace {

void answer(benchmark::State& state, const char* line) {
  const std::uint64_t before = allocations.load();
  for (auto _ : state) {
    auto reply = core::handleLine(line);
    benchmark::DoNotOptimize(reply);
  }
  state.counters["allocs"] = benchmark::Counter(static_cast<double>(allocations.load() - before),
                                                benchmark::Counter::kAvgIterations);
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
