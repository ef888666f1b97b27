/*
 * Builds a plain-text report of how ready a machine is to run AI models, from its hardware info.
 * The no-argument form takes that info from the shared channel manager and the system probe
 * environment, then passes it to the two-argument form. That form only reads its arguments, except
 * for one nvidia-smi query when CUDA is present. The report has four sections: GPU backends, CPU
 * SIMD features, suggested frameworks and CPU requirements.
 */
#include "hw/ai_support.h"

#include "hw/channel.h"
#include "util/text.h"

namespace hw {

std::string checkAISupport() {
  const auto manager = ensureChannelManager();
  return checkAISupport(manager->GetHardwareInfo(), ProbeEnv::system());
}

std::string checkAISupport(const HardwareInfo& hw, const ProbeEnv& env) {
  std::string out = "AI Support Check:\n";
  // The heading is underlined with a rule of 29 box-drawing characters.
  for (int i = 0; i < 29; ++i)
    out += "\u2500";
  out += "\n";
  if (hw.HasCUDA) {
    out += "[OK] CUDA-capable NVIDIA GPU available\n";
    // Asked afresh each time: the driver may have been updated since start-up.
    if (const auto driver =
            runProbeCommand(env, "nvidia-smi", {"--query-gpu=driver_version", "--format=csv,noheader"})) {
      out += "     Driver: " + std::string(util::text::trim(*driver)) + "\n";
    }
  }
  if (hw.HasROCm) out += "[OK] ROCm-capable AMD GPU available\n";
  if (hw.HasVulkan) out += "[OK] Vulkan support available\n";
  // The warning appears only when both VRAM and total RAM are zero or below; either known value
  // suppresses it.
  if (hw.GPU.VRAMGB <= 0 && hw.TotalRAMGB <= 0) out += "[!!] Unable to retrieve GPU or RAM info\n";

  out += "\nCPU AI Features:\n";
  const hw::CPUFeatures& f = hw.CPUFeatures;
  out += f.HasAVX ? "  [OK] AVX     - Basic SIMD support\n" : "  [MISS] AVX   - Not available (basic SIMD)\n";
  out += f.HasAVX2 ? "  [OK] AVX2    - Required for quantized GGUF models\n"
                   : "  [MISS] AVX2  - Not available (required for quantized GGUF models)\n";
  out += f.HasAVX512 ? "  [OK] AVX512  - Available (optional)\n"
                     : "  [MISS] AVX512 - Not available (optional)\n";
  out += f.HasFMA ? "  [OK] FMA     - Floating point acceleration\n"
                  : "  [MISS] FMA   - Not available (floating point acceleration)\n";
  // NEON and AMX get a line only when present, while the six other features always get an OK or
  // MISS line.
  if (f.HasNEON) out += "  [OK] NEON    - ARM SIMD support\n";
  out += f.HasSSE4_1 ? "  [OK] SSE4.1  - Additional SIMD\n"
                     : "  [MISS] SSE4.1 - Not available (additional SIMD)\n";
  out += f.HasSSE4_2 ? "  [OK] SSE4.2  - Additional SIMD\n"
                     : "  [MISS] SSE4.2 - Not available (additional SIMD)\n";
  if (f.HasAMX) out += "  [OK] AMX     - Advanced matrix extensions\n";

  out += "\nRecommended Frameworks:\n";
  if (hw.HasCUDA) out += "  - llama.cpp (GPU offloading via CUDA)\n  - vLLM (for large models)\n";
  // This line is always written, so a CUDA machine lists llama.cpp twice, once for each use.
  out += "  - llama.cpp (quantized models in GGUF format)\n";
  if (hw.HasVulkan) out += "  - llama.cpp (GPU via Vulkan backend)\n";

  out += "\nCPU Requirements:\n";
  out += "  - AVX2 is strongly recommended for running quantized GGUF models\n";
  out += "  - Without AVX2, CPU inference will fall back to slow reference kernels\n";
  if (!f.HasAVX2) out += "  - \u26a0 Your CPU lacks AVX2; quantized model performance will be poor\n";
  if (f.HasAVX512) out += "  - AVX512 can accelerate larger batch sizes if supported\n";
  out += "  - For CPU-only inference, quantization (int4/int8) is essential\n";
  return out;
}

}  // namespace hw
