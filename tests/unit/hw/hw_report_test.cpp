/*
 * Tests for the text reports about the machine: the full hw command reply (hardware section,
 * channel summary, compatible-model list and the VRAM formula), the hardware section alone with
 * and without a channel manager, and the AI support check with its driver query. Expected text is
 * assembled from shared pieces (the 43-character rules, the formula block and the hardware section
 * of the nvidia fixture), so a change to the layout only needs editing in one place. Tests that
 * read the shared manager call InitChannels first, because hwCommand uses whatever manager is
 * currently published.
 */
#include <gtest/gtest.h>

#include "hw/ai_support.h"
#include "hw/channel.h"
#include "hw/hw_report.h"
#include "probe_fixture.h"

namespace hw {
namespace {

using testing::CommandLog;
using testing::fixtureEnv;
using testing::TempDir;

// Appends whole pieces rather than bytes, so the multi-byte box-drawing characters come out as
// count visible characters.
std::string repeat(std::string_view piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i)
    out += piece;
  return out;
}

const std::string kDouble = repeat("═", 43) + "\n";
const std::string kSingle = repeat("─", 43) + "\n";
// The listed sizes follow this formula: a 7B fp16 model needs 7 × 2 = 14 GB, times 1.2 is 16.8,
// plus 0.5 gives 17.3 GB; at int4 it is 7 × 0.5 = 3.5, times 1.2 is 4.2, plus 0.5 gives 4.7 GB.
const std::string kFormula =
    "\n  VRAM Calculation Formula:\n"
    "  fp16:  VRAM = parameterCount(B) x 2 GB\n"
    "  fp14:  VRAM = parameterCount(B) x 1.75 GB\n"
    "  fp8:   VRAM = parameterCount(B) x 1.0 GB\n"
    "  int4:  VRAM = parameterCount(B) x 0.5 GB\n"
    "  (+~20% overhead for KV cache and activations + 0.5GB buffer)\n";

// The hardware part of the report on the nvidia fixture machine, before the list of models.
const std::string kNvidiaReport =
    kDouble + "  HARDWARE INFO\n" + kDouble +
    "  CPU: Example Xeon 32-Core (8 cores)\n"
    "  RAM: 64.0 GB\n"
    "  GPU: GPU A\n"
    "  VRAM: 24.0 GB\n" +
    kSingle +
    "  AI Support: CUDA (NVIDIA) Vulkan\n"
    "  CPU AI Features:\n"
    "    [OK] AVX\n"
    "    [OK] AVX2  (needed for quantized models)\n"
    "    [OK] AVX512\n"
    "    [OK] FMA\n"
    "    [MISSING] NEON\n"
    "    [OK] SSE4.1\n"
    "    [OK] SSE4.2\n"
    "    [OK] AMX\n" +
    kSingle +
    "  Channels:\n"
    "  [ACTIVE] CPU   Example Xeon 32-Core  Capacity:    8.0  Used:    0.0  Remaining:    8.0\n"
    "  [ACTIVE] GPU   GPU A     Capacity:   24.0  Used:    0.0  Remaining:   24.0\n"
    "  [ACTIVE] MEM   System RAM  Capacity:   64.0  Used:    0.0  Remaining:   64.0\n"
    "  [ACTIVE] DISK  /         Capacity:  512.0  Used:  412.0  Remaining:  100.0\n" +
    kDouble;

// With no precision word the list shows every model in table order rather than by size, including
// 22.1 GB entries on this 24 GB card. Names are padded to a fixed column, and a short VRAM figure
// is followed by a padding space where longer ones have none.
TEST(HwCommand, WholeReplyOnTheNvidiaMachine) {
  InitChannels(fixtureEnv("nvidia"));
  const std::string expected = kNvidiaReport +
                               "  Compatible Models (All):\n"
                               "  " +
                               repeat("─", 41) + "\n" +
                               "  * Llama 3.2 1B                       1.0B  VRAM: 2.9 GB \n"
                               "  * Qwen 2.5 1.5B                      1.5B  VRAM: 4.1 GB \n"
                               "  * DeepSeek R1 Distill 1.5B           1.5B  VRAM: 4.1 GB \n"
                               "  * Gemma 2 2B                         2.0B  VRAM: 5.3 GB \n"
                               "  * Llama 3.2 3B                       3.0B  VRAM: 7.7 GB \n"
                               "  * Qwen 2.5 3B                        3.0B  VRAM: 7.7 GB \n"
                               "  * Phi-3 Mini 3.8B                    3.8B  VRAM: 9.6 GB \n"
                               "  * Mistral 7B                         7.0B  VRAM: 17.3 GB\n"
                               "  * Qwen 2.5 7B                        7.0B  VRAM: 17.3 GB\n"
                               "  * DeepSeek R1 Distill 7B             7.0B  VRAM: 17.3 GB\n"
                               "  * LLaVA 7B (Vision)                  7.0B  VRAM: 17.3 GB [Vision]\n"
                               "  * Qwen-VL 7B (Vision)                7.0B  VRAM: 17.3 GB [Vision]\n"
                               "  * Mistral 7B (Q4)                    7.0B  VRAM: 4.7 GB \n"
                               "  * Qwen 2.5 7B (Q4)                   7.0B  VRAM: 4.7 GB \n"
                               "  * Qwen 2.5 7B (Q8)                   7.0B  VRAM: 8.9 GB \n"
                               "  * Qwen 2.5 7B (fp8)                  7.0B  VRAM: 8.9 GB \n"
                               "  * Llama 3.1 8B                       8.0B  VRAM: 19.7 GB\n"
                               "  * DeepSeek R1 Distill 8B             8.0B  VRAM: 19.7 GB\n"
                               "  * Llama 3.1 8B (Q4)                  8.0B  VRAM: 5.3 GB \n"
                               "  * Llama 3.1 8B (Q8)                  8.0B  VRAM: 10.1 GB\n"
                               "  * Llama 3.1 8B (fp8)                 8.0B  VRAM: 10.1 GB\n"
                               "  * Gemma 2 9B                         9.0B  VRAM: 22.1 GB\n"
                               "  * Qwen 2.5 32B (Q4)                 32.0B  VRAM: 19.7 GB\n"
                               "  * DeepSeek R1 Distill 32B (Q4)      32.0B  VRAM: 19.7 GB\n" +
                               kFormula;
  EXPECT_EQ(hwCommand({}), expected);
}

TEST(HwCommand, PrecisionWord) {
  InitChannels(fixtureEnv("nvidia"));
  struct Case {
    std::vector<std::string> args;
    std::string list;
  };
  // The rule under the list title is 41 characters wide and indented two spaces.
  const std::string rule = "  " + repeat("─", 41) + "\n";
  // Only the first argument is read as the precision: "q4" names no precision, "unknown" hides the
  // int4 after it, and "INT8" is matched without regard to case, with the title echoing the word
  // as typed.
  const Case cases[] = {
      {{"q4"}, "  No compatible models found for this precision.\n"},
      {{"unknown", "int4"}, "  No compatible models found for this precision.\n"},
      {{"INT8", "extra"},
       "  Compatible Models (INT8):\n" + rule +
           "  * Qwen 2.5 7B (Q8)                   7.0B  VRAM: 8.9 GB \n"
           "  * Llama 3.1 8B (Q8)                  8.0B  VRAM: 10.1 GB\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    EXPECT_EQ(hwCommand(c.args), kNvidiaReport + c.list + kFormula);
  }
  // An fp16 listing starts with the smallest model and contains no quantised entries.
  const std::string fp16 = hwCommand({"FP16"});
  EXPECT_NE(fp16.find("  Compatible Models (FP16):\n" + rule + "  * Llama 3.2 1B  "), std::string::npos);
  EXPECT_EQ(fp16.find("(Q4)"), std::string::npos);
}

// A RAM figure of 7.62939453125 prints as 7.6 GB. The VRAM line is left out when the GPU reports
// none, and a null manager prints "(not initialized)" in place of the channel lines.
TEST(PrintHardwareInfo, Variants) {
  HardwareInfo hw;
  hw.CPUName = "Ünïcode CPU";
  hw.CPUCores = 4;
  hw.TotalRAMGB = 7.62939453125;
  hw.GPU = {"Unknown / CPU only", 0};
  const std::string allMissing = hw::printHardwareInfo(hw, nullptr);
  EXPECT_EQ(allMissing, kDouble + "  HARDWARE INFO\n" + kDouble +
                            "  CPU: Ünïcode CPU (4 cores)\n"
                            "  RAM: 7.6 GB\n"
                            "  GPU: Unknown / CPU only\n" +
                            kSingle +
                            "  AI Support: None (CPU only)\n"
                            "  CPU AI Features:\n"
                            "    [MISSING] AVX\n"
                            "    [MISSING] AVX2  (needed for quantized models)\n"
                            "    [MISSING] AVX512\n"
                            "    [MISSING] FMA\n"
                            "    [MISSING] NEON\n"
                            "    [MISSING] SSE4.1\n"
                            "    [MISSING] SSE4.2\n" +
                            kSingle + "  Channels:\n  (not initialized)\n" + kDouble);

  hw.HasROCm = true;
  // Backends are listed in a fixed order (CUDA, ROCm, Vulkan) whatever order the flags were set
  // in.
  EXPECT_NE(hw::printHardwareInfo(hw, nullptr).find("  AI Support: ROCm (AMD)\n"), std::string::npos);
  hw.HasCUDA = hw.HasVulkan = true;
  EXPECT_NE(hw::printHardwareInfo(hw, nullptr).find("  AI Support: CUDA (NVIDIA) ROCm (AMD) Vulkan\n"),
            std::string::npos);

  // The eight flags fill the CPU features in declaration order. The last one false drops the AMX
  // line entirely, while the other features print a MISSING line when absent.
  hw.CPUFeatures = {true, true, true, true, true, true, true, false};
  const std::string noAMX = hw::printHardwareInfo(hw, nullptr);
  EXPECT_NE(noAMX.find("    [OK] NEON\n    [OK] SSE4.1\n    [OK] SSE4.2\n" + kSingle), std::string::npos);
  EXPECT_EQ(noAMX.find("AMX"), std::string::npos);
}

TEST(CheckAISupport, NvidiaMachineAsksForTheDriver) {
  const ProbeEnv env = fixtureEnv("nvidia");
  const HardwareInfo hw = detectHardware(env);
  // The log only records commands run after it is created, so the probing done by detectHardware
  // above is not included.
  CommandLog log;  // only the report's own runs
  EXPECT_EQ(checkAISupport(hw, env),
            "AI Support Check:\n" + repeat("─", 29) + "\n" +
                "[OK] CUDA-capable NVIDIA GPU available\n"
                "     Driver: 123.45\n"
                "[OK] Vulkan support available\n"
                "\nCPU AI Features:\n"
                "  [OK] AVX     - Basic SIMD support\n"
                "  [OK] AVX2    - Required for quantized GGUF models\n"
                "  [OK] AVX512  - Available (optional)\n"
                "  [OK] FMA     - Floating point acceleration\n"
                "  [OK] SSE4.1  - Additional SIMD\n"
                "  [OK] SSE4.2  - Additional SIMD\n"
                "  [OK] AMX     - Advanced matrix extensions\n"
                "\nRecommended Frameworks:\n"
                "  - llama.cpp (GPU offloading via CUDA)\n"
                "  - vLLM (for large models)\n"
                "  - llama.cpp (quantized models in GGUF format)\n"
                "  - llama.cpp (GPU via Vulkan backend)\n"
                "\nCPU Requirements:\n"
                "  - AVX2 is strongly recommended for running quantized GGUF models\n"
                "  - Without AVX2, CPU inference will fall back to slow reference kernels\n"
                "  - AVX512 can accelerate larger batch sizes if supported\n"
                "  - For CPU-only inference, quantization (int4/int8) is essential\n");
  // The driver version is the only command the check runs on this machine.
  EXPECT_EQ(log.lines(),
            std::vector<std::string>{"nvidia-smi --query-gpu=driver_version --format=csv,noheader"});
}

// With the no_memory fixture, the GPU and RAM figures cannot be read, so a single warning replaces
// the backend lines. The missing-AVX2 warning then joins the CPU requirements, and the AVX512 hint
// is left out.
TEST(CheckAISupport, MachineWithoutFigures) {
  const ProbeEnv env = fixtureEnv("no_memory");
  EXPECT_EQ(checkAISupport(detectHardware(env), env),
            "AI Support Check:\n" + repeat("─", 29) + "\n" +
                "[!!] Unable to retrieve GPU or RAM info\n"
                "\nCPU AI Features:\n"
                "  [MISS] AVX   - Not available (basic SIMD)\n"
                "  [MISS] AVX2  - Not available (required for quantized GGUF models)\n"
                "  [MISS] AVX512 - Not available (optional)\n"
                "  [MISS] FMA   - Not available (floating point acceleration)\n"
                "  [MISS] SSE4.1 - Not available (additional SIMD)\n"
                "  [MISS] SSE4.2 - Not available (additional SIMD)\n"
                "\nRecommended Frameworks:\n"
                "  - llama.cpp (quantized models in GGUF format)\n"
                "\nCPU Requirements:\n"
                "  - AVX2 is strongly recommended for running quantized GGUF models\n"
                "  - Without AVX2, CPU inference will fall back to slow reference kernels\n"
                "  - \u26a0 Your CPU lacks AVX2; quantized model performance will be poor\n"
                "  - For CPU-only inference, quantization (int4/int8) is essential\n");
}

TEST(CheckAISupport, DriverLineAndSections) {
  struct Case {
    // Each script is written as an executable into an empty directory, which becomes the only
    // search path, so the test decides what the driver query prints.
    const char* driverScript;  // nvidia-smi body; nullptr: none on the path
    bool avx2, avx512, neon;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  const Case cases[] = {
      {"echo",
       false,
       true,
       true,
       {"[OK] CUDA-capable NVIDIA GPU available\n     Driver: \n[OK] ROCm-capable AMD GPU available\n\nCPU",
        "  [OK] NEON    - ARM SIMD support\n",
        "lacks AVX2; quantized model performance will be poor\n  - AVX512 can accelerate"},
       {"AMX"}},
      {"echo 555.1; exit 1",
       true,
       false,
       false,
       {"[OK] CUDA-capable NVIDIA GPU available\n[OK] ROCm"},
       {"Driver", "NEON", "AVX512 can", "lacks"}},
      {nullptr, true, false, false, {"[OK] CUDA-capable NVIDIA GPU available\n[OK] ROCm"}, {"Driver"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.driverScript ? c.driverScript : "(no nvidia-smi)");
    TempDir bin;
    if (c.driverScript) bin.write("nvidia-smi", std::string("#!/bin/sh\n") + c.driverScript + "\n", true);
    ProbeEnv env = fixtureEnv("nvidia");
    env.searchPath = bin.path();
    HardwareInfo hw;
    hw.HasCUDA = hw.HasROCm = true;
    // Non-zero RAM keeps the report on the backend lines instead of the warning about missing GPU
    // or RAM info.
    hw.TotalRAMGB = 1;
    hw.CPUFeatures.HasAVX2 = c.avx2;
    hw.CPUFeatures.HasAVX512 = c.avx512;
    hw.CPUFeatures.HasNEON = c.neon;
    const std::string report = checkAISupport(hw, env);
    for (const auto& text : c.present)
      EXPECT_NE(report.find(text), std::string::npos) << text;
    for (const auto& text : c.absent)
      EXPECT_EQ(report.find(text), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace hw
