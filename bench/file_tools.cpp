// The file tools through their plugin: "file.read" of a small file and "file.list" of a directory of 1,000
// entries, each path looked up and judged by the sandbox on every call. The scratch tree lies in the
// temporary directory ($TMPDIR, else /tmp), one of the sandbox's roots.
//
// Usage: bench_file_tools [Google Benchmark flags]
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "mcp/file.h"

namespace {

namespace fs = std::filesystem;

std::string scratch;

void run(benchmark::State& state, const char* tool, const char* key, const std::string& path) {
  const mcp::filePlugin plugin;
  const mcp::Params params{{key, path}};
  for (auto _ : state) {
    auto result = plugin.Execute(tool, params);
    if (!result) {
      state.SkipWithError(result.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(result);
  }
}

void ReadSmallFile(benchmark::State& state) {
  run(state, "file.read", "path", scratch + "/a/b/small.txt");
}
void ListThousandEntries(benchmark::State& state) {
  run(state, "file.list", "dir", scratch + "/many");
}

BENCHMARK(ReadSmallFile);
BENCHMARK(ListThousandEntries);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/kelv-bench-file-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) return 1;
  scratch = fs::canonical(pattern).string();
  mcp::recordHomeDir();
  fs::create_directories(scratch + "/a/b");
  std::ofstream(scratch + "/a/b/small.txt") << std::string(200, 'x');
  fs::create_directory(scratch + "/many");
  for (int i = 0; i < 1000; ++i)
    std::ofstream(scratch + "/many/entry-" + std::to_string(i) + ".txt") << i;
  benchmark::RunSpecifiedBenchmarks();
  fs::remove_all(scratch);
  return 0;
}
