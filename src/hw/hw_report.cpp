/*
 * Renders the hardware report and the list of models that fit, as plain text framed by box-drawing
 * rules. hwCommand first makes sure a process-wide channel manager exists. It then prints that
 * manager's probe result with its channel lines, the compatible models for the requested
 * precision, and a fixed note on how memory needs are figured. The rules are built once per
 * process and then reused.
 */
#include "hw/hw_report.h"

#include "util/text.h"

namespace hw {
namespace {

std::string repeat(std::string_view piece, int count) {
  std::string out;
  for (int i = 0; i < count; ++i)
    out += piece;
  return out;
}

const std::string& doubleRule() {
  // A static local is built on first call, and its initialization is safe across threads; it holds
  // 43 copies of the double-line character.
  static const std::string rule = repeat("\u2550", 43) + "\n";
  return rule;
}

const std::string& singleRule() {
  static const std::string rule = repeat("\u2500", 43) + "\n";
  return rule;
}

const std::string& listRule() {
  // Indented by two blanks with 41 dashes, so it ends in the same column as the 43-wide rules.
  static const std::string rule = "  " + repeat("\u2500", 41) + "\n";
  return rule;
}

std::string featureLine(bool set, std::string_view name) {
  return std::string(set ? "    [OK] " : "    [MISSING] ") + std::string(name) + "\n";
}

}  // namespace

std::string printHardwareInfo(const HardwareInfo& hw) {
  const auto manager = channelManager();
  // The manager is null before the first InitChannels, and the report then prints "(not
  // initialized)".
  return printHardwareInfo(hw, manager.get());
}

std::string printHardwareInfo(const HardwareInfo& hw, const ChannelManager* manager) {
  using util::text::fixed;
  std::string out = doubleRule() + "  HARDWARE INFO\n" + doubleRule();
  out += "  CPU: " + hw.CPUName + " (" + std::to_string(hw.CPUCores) + " cores)\n";
  out += "  RAM: " + fixed(hw.TotalRAMGB, 1) + " GB\n";
  out += "  GPU: " + hw.GPU.Name + "\n";
  if (hw.GPU.VRAMGB > 0) out += "  VRAM: " + fixed(hw.GPU.VRAMGB, 1) + " GB\n";
  out += singleRule();
  out += "  AI Support:";
  if (hw.HasCUDA) out += " CUDA (NVIDIA)";
  if (hw.HasROCm) out += " ROCm (AMD)";
  if (hw.HasVulkan) out += " Vulkan";
  // With no GPU tool kit found, the line says CPU only instead of ending empty.
  if (!hw.HasCUDA && !hw.HasROCm && !hw.HasVulkan) out += " None (CPU only)";
  out += "\n";
  out += "  CPU AI Features:\n";
  const hw::CPUFeatures& f = hw.CPUFeatures;
  out += featureLine(f.HasAVX, "AVX");
  out += featureLine(f.HasAVX2, "AVX2  (needed for quantized models)");
  out += featureLine(f.HasAVX512, "AVX512");
  out += featureLine(f.HasFMA, "FMA");
  out += featureLine(f.HasNEON, "NEON");
  out += featureLine(f.HasSSE4_1, "SSE4.1");
  out += featureLine(f.HasSSE4_2, "SSE4.2");
  // AMX is listed only when present; every other feature always shows OK or MISSING.
  if (f.HasAMX) out += featureLine(true, "AMX");
  out += singleRule();
  out += "  Channels:\n";
  out += manager != nullptr ? manager->Summary() : "  (not initialized)\n";
  out += doubleRule();
  return out;
}

std::string printModelList(const std::vector<ModelEntry>& models, const std::string& precision) {
  // An empty list gives only this line, with no header or rule.
  if (models.empty()) return "  No compatible models found for this precision.\n";
  // An empty precision means no filter was applied, and it is shown as All.
  std::string out = "  Compatible Models (" + (precision.empty() ? std::string("All") : precision) + "):\n";
  out += listRule();
  for (const ModelEntry& row : models) {
    std::string tag;
    if (row.Category == "audio")
      tag = " [Audio]";
    else if (row.Category == "vision")
      tag = " [Vision]";
    // A category other than audio or vision gets no tag.
    out += "  * " + util::text::padRight(row.Name, 32) + " " + util::text::fixed(row.ParamsB, 1, 5) +
           "B  VRAM: " + util::text::padRight(util::text::fixed(row.MinVRAMGB, 1) + " GB", 7) + tag + "\n";
  }
  return out;
}

std::string hwCommand(const std::vector<std::string>& args) {
  // Probes first if nothing has been published yet, so the manager is not null here.
  const auto manager = ensureChannelManager();
  std::string out = printHardwareInfo(manager->GetHardwareInfo(), manager.get());
  // Only the first word counts as the precision; further words are ignored, and no words mean all
  // precisions.
  const std::string precision = args.empty() ? std::string() : args.front();
  out += printModelList(manager->GetCompatibleModels(precision), precision);
  // Fixed text that states the same factors CalculateVRAM uses: bytes per parameter, times 1.2,
  // plus 0.5 GB.
  out +=
      "\n  VRAM Calculation Formula:\n"
      "  fp16:  VRAM = parameterCount(B) x 2 GB\n"
      "  fp14:  VRAM = parameterCount(B) x 1.75 GB\n"
      "  fp8:   VRAM = parameterCount(B) x 1.0 GB\n"
      "  int4:  VRAM = parameterCount(B) x 0.5 GB\n"
      "  (+~20% overhead for KV cache and activations + 0.5GB buffer)\n";
  return out;
}

}  // namespace hw
