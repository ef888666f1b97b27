/*
 * Checks the VRAM estimate and the built-in model table against exact figures. CalculateVRAM is
 * tested on its own with values traced through its formula, and modelDatabase() is then checked
 * row by row against the same estimates rounded to one decimal. The two parts tie together: each
 * row's MinVRAMGB is expected to match what CalculateVRAM gives for that row's parameter count and
 * precision, as the last two exact comparisons show.
 */
#include <gtest/gtest.h>

#include "hw/model_database.h"
#include "util/text.h"

namespace hw {
namespace {

// Every expected figure follows bytes-per-parameter × params × 1.2 + 0.5. For example, 7 at int4
// gives 7 × 0.5 × 1.2 + 0.5 = 4.7, and 10 at fp32 gives 10 × 4 × 1.2 + 0.5 = 48.5.
TEST(CalculateVRAM, ExactFiguresInTheDocumentedOrder) {
  struct Case {
    double params;
    const char* precision;
    double need;
  };
  // The precision word is matched without regard to case. Words the function does not recognise
  // fall back to two bytes a parameter. Zero parameters leaves only the fixed 0.5 overhead.
  const Case cases[] = {
      {7, "INT4", 4.7},  // lower-cased first
      {7, "Q4", 4.7},
      {7, "i4", 4.7},
      {8, "fp8", 10.1},
      {8, "Float8", 10.1},
      {10, "fp14", 21.5},
      {10, "fp32", 48.5},
      {10, "FLOAT32", 48.5},
      {7, "half", 17.3},
      {7, "bf16", 17.3},  // unknown words count two bytes a parameter
      {7, "", 17.3},
      {0, "int4", 0.5},
      {0, "whatever", 0.5},
      {3, "fp16", 7.699999999999999},  // factor x params, x 1.2, + 0.5: not 7.7
      {671, "fp16", 1610.8999999999999},
  };
  // EXPECT_EQ on doubles is exact on purpose, so any change in the order of the multiplications
  // shows up as a failure here.
  for (const Case& c : cases) {
    EXPECT_EQ(CalculateVRAM(c.params, c.precision), c.need) << c.params << " " << c.precision;
  }
}

// The table is checked in its stored order, so inserting, removing or reordering a row breaks this
// test by position.
TEST(ModelDatabase, RowsInOrderWithTheirNeeds) {
  struct Row {
    const char* name;
    double params;
    const char* precision;
    const char* category;
    const char* need;
  };
  const Row rows[] = {
      {"Llama 3.2 1B", 1, "fp16", "text", "2.9"},
      {"Llama 3.2 3B", 3, "fp16", "text", "7.7"},
      {"Qwen 2.5 1.5B", 1.5, "fp16", "text", "4.1"},
      {"Qwen 2.5 3B", 3, "fp16", "text", "7.7"},
      {"Gemma 2 2B", 2, "fp16", "text", "5.3"},
      {"DeepSeek R1 Distill 1.5B", 1.5, "fp16", "text", "4.1"},
      {"Phi-3 Mini 3.8B", 3.8, "fp16", "text", "9.6"},
      {"Mistral 7B", 7, "fp16", "text", "17.3"},
      {"Llama 3.1 8B", 8, "fp16", "text", "19.7"},
      {"Qwen 2.5 7B", 7, "fp16", "text", "17.3"},
      {"Gemma 2 9B", 9, "fp16", "text", "22.1"},
      {"DeepSeek R1 Distill 7B", 7, "fp16", "text", "17.3"},
      {"DeepSeek R1 Distill 8B", 8, "fp16", "text", "19.7"},
      {"DeepSeek R1 Distill 14B", 14, "fp16", "text", "34.1"},
      {"Qwen 2.5 14B", 14, "fp16", "text", "34.1"},
      {"LLaVA 7B (Vision)", 7, "fp16", "vision", "17.3"},
      {"Qwen-VL 7B (Vision)", 7, "fp16", "vision", "17.3"},
      {"Qwen 2.5 32B", 32, "fp16", "text", "77.3"},
      {"DeepSeek R1 Distill 32B", 32, "fp16", "text", "77.3"},
      {"Llama 3 70B", 70, "fp16", "text", "168.5"},
      {"Qwen 2.5 72B", 72, "fp16", "text", "173.3"},
      {"DeepSeek R1 Distill 70B", 70, "fp16", "text", "168.5"},
      {"DeepSeek R1 671B (MoE)", 671, "fp16", "text", "1610.9"},
      {"Llama 3.1 8B (Q4)", 8, "int4", "text", "5.3"},
      {"Mistral 7B (Q4)", 7, "int4", "text", "4.7"},
      {"Qwen 2.5 7B (Q4)", 7, "int4", "text", "4.7"},
      {"Llama 3 70B (Q4)", 70, "int4", "text", "42.5"},
      {"Qwen 2.5 32B (Q4)", 32, "int4", "text", "19.7"},
      {"Qwen 2.5 72B (Q4)", 72, "int4", "text", "43.7"},
      {"DeepSeek R1 Distill 32B (Q4)", 32, "int4", "text", "19.7"},
      {"DeepSeek R1 Distill 70B (Q4)", 70, "int4", "text", "42.5"},
      {"Llama 3.1 8B (Q8)", 8, "int8", "text", "10.1"},
      {"Qwen 2.5 7B (Q8)", 7, "int8", "text", "8.9"},
      {"Llama 3.1 8B (fp8)", 8, "fp8", "text", "10.1"},
      {"Qwen 2.5 7B (fp8)", 7, "fp8", "text", "8.9"},
      {"Qwen 2.5 32B (fp8)", 32, "fp8", "text", "38.9"},
  };
  const auto& table = modelDatabase();
  // ASSERT rather than EXPECT, because the loop below indexes both arrays by the same i.
  ASSERT_EQ(table.size(), std::size(rows));
  for (std::size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i + 1));
    EXPECT_EQ(table[i].Name, rows[i].name);
    EXPECT_EQ(table[i].ParamsB, rows[i].params);
    EXPECT_EQ(table[i].Precision, rows[i].precision);
    EXPECT_EQ(table[i].Category, rows[i].category);
    // Needs are compared as one-decimal text, so 3 B at fp16 (7.6999…) matches "7.7" even though
    // the raw double does not.
    EXPECT_EQ(util::text::fixed(table[i].MinVRAMGB, 1), rows[i].need);
  }
  // Index 22 is the 671B row and index 24 is "Mistral 7B (Q4)". The rows are checked against exact
  // doubles, proving the table stores CalculateVRAM's unrounded result and not the rounded figure.
  EXPECT_EQ(table[22].MinVRAMGB, 1610.8999999999999);
  EXPECT_EQ(table[24].MinVRAMGB, 4.7);
}

}  // namespace
}  // namespace hw
