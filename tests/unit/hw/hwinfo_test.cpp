#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "hw/hwinfo.h"
#include "probe_fixture.h"

namespace hw {
namespace {

using testing::CommandLog;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::fixtureDir;
using testing::fixtureEnv;
using testing::TempDir;

// The flags that are set, by their names in the report, in table order.
std::vector<std::string> setFlags(const hw::CPUFeatures& f) {
  std::vector<std::string> out;
  if (f.HasAVX) out.push_back("AVX");
  if (f.HasAVX2) out.push_back("AVX2");
  if (f.HasAVX512) out.push_back("AVX512");
  if (f.HasFMA) out.push_back("FMA");
  if (f.HasNEON) out.push_back("NEON");
  if (f.HasSSE4_1) out.push_back("SSE4.1");
  if (f.HasSSE4_2) out.push_back("SSE4.2");
  if (f.HasAMX) out.push_back("AMX");
  return out;
}

TEST(DetectHardware, FixtureMachines) {
  struct Case {
    const char* machine;
    const char* cpuName;
    double ramGB;
    const char* gpuName;
    double vramGB;
    bool cuda, rocm, vulkan;
    std::vector<std::string> flags;
    std::vector<std::string> commandsRun;
  };
  const Case cases[] = {
      // Only the first processor's lines count; avx512vl and amx_bf16 are not the tokens looked for. No
      // NVIDIA tool and no DRM directory: the tool kits are not asked, but vulkaninfo is (and fails).
      {"cpu_only",
       "Example CPU 8-Core",
       16.0,
       "Unknown / CPU only",
       0,
       false,
       false,
       false,
       {"AVX", "AVX2", "FMA", "SSE4.1", "SSE4.2"},
       {"vulkaninfo "}},
      // The NVIDIA query wins over the kernel files, and then every tool kit is asked for its exit status.
      {"nvidia",
       "Example Xeon 32-Core",
       64.0,
       "GPU A",
       24.0,
       true,
       false,
       true,
       {"AVX", "AVX2", "AVX512", "FMA", "SSE4.1", "SSE4.2", "AMX"},
       {"nvidia-smi --query-gpu=name,memory.total --format=csv,noheader,nounits", "nvidia-smi ", "rocminfo ",
        "vulkaninfo "}},
      // No memory figure, no CPU name (its line has no colon), no flags; the NVIDIA answer has no memory
      // figure, so card1 of the kernel files names the GPU and the tool kits are never asked.
      {"no_memory",
       "",
       0,
       "GPU 0x1234 (vendor 0xabcd)",
       0,
       false,
       false,
       false,
       {},
       {"nvidia-smi --query-gpu=name,memory.total --format=csv,noheader,nounits"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.machine);
    CommandLog log;
    const HardwareInfo info = detectHardware(fixtureEnv(c.machine));
    EXPECT_EQ(info.CPUName, c.cpuName);
    EXPECT_EQ(info.CPUCores, 8);
    EXPECT_EQ(info.TotalRAMGB, c.ramGB);
    EXPECT_EQ(info.GPU.Name, c.gpuName);
    EXPECT_EQ(info.GPU.VRAMGB, c.vramGB);
    EXPECT_EQ(info.HasCUDA, c.cuda);
    EXPECT_EQ(info.HasROCm, c.rocm);
    EXPECT_EQ(info.HasVulkan, c.vulkan);
    EXPECT_THAT(setFlags(info.CPUFeatures), ElementsAreArray(c.flags));
    EXPECT_THAT(log.lines(), ElementsAreArray(c.commandsRun));
  }
}

// With a GPU memory figure each tool kit is asked on its own: a failing nvidia-smi does not keep rocminfo
// from being asked.
TEST(DetectHardware, ToolKitsAreAskedEachOnItsOwn) {
  TempDir bin;
  bin.write("nvidia-smi",
            "#!/bin/sh\ncase \"$1\" in --query-gpu=*) echo 'GPU A, 8192' ;; *) exit 1 ;; esac\n", true);
  bin.write("rocminfo", "#!/bin/sh\nexit 0\n", true);
  ProbeEnv env = fixtureEnv("cpu_only");
  env.searchPath = bin.path();
  const HardwareInfo info = detectHardware(env);
  EXPECT_EQ(info.GPU.VRAMGB, 8.0);
  EXPECT_FALSE(info.HasCUDA);
  EXPECT_TRUE(info.HasROCm);
  EXPECT_FALSE(info.HasVulkan);
}

// Without a count of its own the probe counts the processors it may run on: one here, however many the
// machine has. (The count is taken once per process; no other test here asks for it.)
TEST(DetectHardware, ProcessorCountDefaultsToTheAffinitySet) {
  cpu_set_t all;
  ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  int first = 0;
  while (!CPU_ISSET(first, &all))
    ++first;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  ProbeEnv env = fixtureEnv("cpu_only");
  env.cpuCores = 0;
  const std::int64_t cores = detectHardware(env).CPUCores;
  ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(cores, 1);
}

TEST(DetectHardware, KernelFileReadings) {
  struct Case {
    const char* cpuinfo;  // nullptr: no file
    const char* meminfo;
    const char* cpuName;
    double ramGB;
    std::vector<std::string> flags;
  };
  const Case cases[] = {
      {"model name\t: Example CPU 8-Core\nflags\t\t: fpu sse4_1 sse4_2 avx avx2 fma\n",
       "MemTotal:       16777216 kB\n",
       "Example CPU 8-Core",
       16.0,
       {"AVX", "AVX2", "FMA", "SSE4.1", "SSE4.2"}},
      {"model name\n  model name : late\nmodel name: A: B  \r\n",
       "MemTotal:        8000000 kB\n",
       "A: B",
       7.62939453125,
       {}},
      {"model name : x\nflags avx avx2\nflags : avx\n",
       "MemFree: 5 kB\nMemTotal: 2097152 kB\nMemTotal: 1 kB\n",
       "x",
       2.0,
       {}},  // the first flags line has no colon; only the first MemTotal counts
      {"flags\t: neon amx_tile avx512f avx512_bf16 AVX\n", "MemTotal:\n", "", 0, {"AVX512", "NEON", "AMX"}},
      {"", "MemTotal: many kB\n", "", 0, {}},
      {"", "MemTotal: 1024 kB\nMemTotal: 2048 kB\n", "", 1.0 / 1024, {}},
      {nullptr, nullptr, "", 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cpuinfo ? c.cpuinfo : "(no files)");
    TempDir root;
    if (c.cpuinfo) root.write("proc/cpuinfo", c.cpuinfo);
    if (c.meminfo) root.write("proc/meminfo", c.meminfo);
    ProbeEnv env = fixtureEnv("cpu_only");
    env.procRoot = root.path() + "/proc";
    const HardwareInfo info = detectHardware(env);
    EXPECT_EQ(info.CPUName, c.cpuName);
    EXPECT_EQ(info.TotalRAMGB, c.ramGB);
    EXPECT_THAT(setFlags(info.CPUFeatures), ElementsAreArray(c.flags));
  }
}

TEST(DetectGPU, NvidiaQueryAndKernelFiles) {
  struct Case {
    const char* script;   // body of nvidia-smi; nullptr: no such command
    const char* sysRoot;  // a fixture machine's /sys, or "" for none
    const char* name;
    double vramGB;
  };
  const Case cases[] = {
      {"echo 'GPU A, 8192'", "", "GPU A", 8.0},
      {"echo '  GPU A , 8192 , 535.1 '", "", "GPU A", 8.0},
      // Several GPUs: the first line is the one reported.
      {"printf 'GPU A, 8192\\nGPU B, 16384\\n'", "", "GPU A", 8.0},
      {"echo 'GPU A, 8192.5'", "", "GPU A", 8192.5 / 1024},
      // No usable answer: the kernel files decide.
      {"echo 'GPU A, none'", "no_memory", "GPU 0x1234 (vendor 0xabcd)", 0},
      {"echo 'GPU A'", "no_memory", "GPU 0x1234 (vendor 0xabcd)", 0},
      {"echo 'GPU A, 8192'; exit 3", "no_memory", "GPU 0x1234 (vendor 0xabcd)", 0},
      {"kill -9 $$", "nvidia", "GPU 0x2684 (vendor 0x10de)", 0},
      {nullptr, "nvidia", "GPU 0x2684 (vendor 0x10de)", 0},
      {nullptr, "", "Unknown / CPU only", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script ? c.script : "(no nvidia-smi)");
    TempDir bin;
    if (c.script) bin.write("nvidia-smi", std::string("#!/bin/sh\n") + c.script + "\n", true);
    ProbeEnv env = fixtureEnv("cpu_only");
    env.searchPath = "/nonexistent-dir:" + bin.path();
    env.sysRoot = *c.sysRoot ? fixtureDir(c.sysRoot) + "/sys" : bin.path() + "/no-sys";
    const GPUInfo gpu = detectGPU(env);
    EXPECT_EQ(gpu.Name, c.name);
    EXPECT_EQ(gpu.VRAMGB, c.vramGB);
  }
}

TEST(DetectGPU, KernelEntryWithoutVendorFile) {
  TempDir sys;
  sys.write("class/drm/card0-DP-1/device/device", "0x1111\n");
  sys.write("class/drm/card2/device/device", "0x2222\n");
  sys.write("class/drm/card1/device/device", "0x1234\n");
  ProbeEnv env = fixtureEnv("cpu_only");
  env.sysRoot = sys.path();
  EXPECT_EQ(detectGPU(env).Name, "GPU 0x1234 (vendor 0x)");
}

TEST(DetectGPU, AWedgedToolIsGivenUp) {
  TempDir bin;
  // Answers only after a long while; the probe must not wait for it.
  bin.write("nvidia-smi",
            "#!/bin/sh\ni=0\nwhile [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\necho 'GPU A, 8192'\n",
            true);
  ProbeEnv env = fixtureEnv("no_memory");
  env.searchPath = bin.path();
  env.commandTimeout = std::chrono::milliseconds(200);
  EXPECT_EQ(detectGPU(env).Name, "GPU 0x1234 (vendor 0xabcd)");
}

TEST(DetectGPU, RelativeSearchPathEntriesAreNotUsed) {
  const std::string previous = std::filesystem::current_path().string();
  std::filesystem::current_path(fixtureDir("nvidia"));
  ProbeEnv env = fixtureEnv("nvidia");
  env.searchPath = "bin:./bin";
  const GPUInfo gpu = detectGPU(env);
  std::filesystem::current_path(previous);
  EXPECT_EQ(gpu.Name, "GPU 0x2684 (vendor 0x10de)");
}

}  // namespace
}  // namespace hw
