/*
 * Computes a model's memory need from its parameter count and storage precision, and holds a fixed
 * table of known models with that need filled in. The table is built by a single call on first
 * access and is returned by reference to every later caller.
 */
#include "hw/model_database.h"

#include "util/text.h"

namespace hw {

double CalculateVRAM(double paramsB, std::string_view precision) {
  // The precision is lower-cased first, so "INT4" and "int4" match.
  const std::string word = util::text::toLower(precision);
  // Two bytes per parameter is the default, used for fp16 and for any word not listed below.
  double bytesPerParam = 2.0;
  if (word == "int4" || word == "q4" || word == "i4") {
    bytesPerParam = 0.5;
  } else if (word == "int8" || word == "q8" || word == "i8" || word == "fp8" || word == "float8") {
    bytesPerParam = 1.0;
  } else if (word == "fp14") {
    bytesPerParam = 1.75;
  } else if (word == "fp32" || word == "float32") {
    bytesPerParam = 4.0;
  }
  // The order of the operations is part of the figure: reports and tests compare the exact doubles.
  // 1.2 allows for the KV cache and activations, 0.5 GB is a fixed buffer.
  double need = bytesPerParam * paramsB;
  // Example: 7B at fp16 gives 14, then 16.8, then 17.3 GB; 70B at int4 gives 35, then 42, then
  // 42.5 GB.
  need = need * 1.2;
  return need + 0.5;
}

namespace {

std::vector<ModelEntry> buildTable() {
  std::vector<ModelEntry> rows = {
      {"Llama 3.2 1B", 1, "fp16", "text"},
      {"Llama 3.2 3B", 3, "fp16", "text"},
      {"Qwen 2.5 1.5B", 1.5, "fp16", "text"},
      {"Qwen 2.5 3B", 3, "fp16", "text"},
      {"Gemma 2 2B", 2, "fp16", "text"},
      {"DeepSeek R1 Distill 1.5B", 1.5, "fp16", "text"},
      {"Phi-3 Mini 3.8B", 3.8, "fp16", "text"},
      {"Mistral 7B", 7, "fp16", "text"},
      {"Llama 3.1 8B", 8, "fp16", "text"},
      {"Qwen 2.5 7B", 7, "fp16", "text"},
      {"Gemma 2 9B", 9, "fp16", "text"},
      {"DeepSeek R1 Distill 7B", 7, "fp16", "text"},
      {"DeepSeek R1 Distill 8B", 8, "fp16", "text"},
      {"DeepSeek R1 Distill 14B", 14, "fp16", "text"},
      {"Qwen 2.5 14B", 14, "fp16", "text"},
      {"LLaVA 7B (Vision)", 7, "fp16", "vision"},
      {"Qwen-VL 7B (Vision)", 7, "fp16", "vision"},
      {"Qwen 2.5 32B", 32, "fp16", "text"},
      {"DeepSeek R1 Distill 32B", 32, "fp16", "text"},
      {"Llama 3 70B", 70, "fp16", "text"},
      {"Qwen 2.5 72B", 72, "fp16", "text"},
      {"DeepSeek R1 Distill 70B", 70, "fp16", "text"},
      {"DeepSeek R1 671B (MoE)", 671, "fp16", "text"},
      {"Llama 3.1 8B (Q4)", 8, "int4", "text"},
      {"Mistral 7B (Q4)", 7, "int4", "text"},
      {"Qwen 2.5 7B (Q4)", 7, "int4", "text"},
      {"Llama 3 70B (Q4)", 70, "int4", "text"},
      {"Qwen 2.5 32B (Q4)", 32, "int4", "text"},
      {"Qwen 2.5 72B (Q4)", 72, "int4", "text"},
      {"DeepSeek R1 Distill 32B (Q4)", 32, "int4", "text"},
      {"DeepSeek R1 Distill 70B (Q4)", 70, "int4", "text"},
      {"Llama 3.1 8B (Q8)", 8, "int8", "text"},
      {"Qwen 2.5 7B (Q8)", 7, "int8", "text"},
      {"Llama 3.1 8B (fp8)", 8, "fp8", "text"},
      {"Qwen 2.5 7B (fp8)", 7, "fp8", "text"},
      {"Qwen 2.5 32B (fp8)", 32, "fp8", "text"},
  };
  // The needs are filled in after the rows are listed, so every row gets its figure from
  // CalculateVRAM.
  for (ModelEntry& row : rows)
    row.MinVRAMGB = CalculateVRAM(row.ParamsB, row.Precision);
  return rows;
}

}  // namespace

const std::vector<ModelEntry>& modelDatabase() {
  // Built once, with thread-safe static initialization, and never changed afterwards.
  static const std::vector<ModelEntry> table = buildTable();
  return table;
}

}  // namespace hw
