// The hardware and AI-support reports over the socket, on whatever machine the tests run on.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/harness/harness.h"

namespace {

// Splits on '\n' and drops the piece after a final newline, so "a\nb\n" gives {"a", "b"} (start
// reaches 4, the size, and stops), while "a\n\nb" keeps the empty middle row.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// rfind from position 0 can only match at index 0, so this is a prefix test without scanning the
// rest of s.
bool startsWith(const std::string& s, const std::string& prefix) {
  return s.rfind(prefix, 0) == 0;
}

// Every hardware report must end with exactly this text, leading and trailing newlines included,
// whatever the precision or the machine.
const std::string kFormulaTail =
    "\n  VRAM Calculation Formula:\n"
    "  fp16:  VRAM = parameterCount(B) x 2 GB\n"
    "  fp14:  VRAM = parameterCount(B) x 1.75 GB\n"
    "  fp8:   VRAM = parameterCount(B) x 1.0 GB\n"
    "  int4:  VRAM = parameterCount(B) x 0.5 GB\n"
    "  (+~20% overhead for KV cache and activations + 0.5GB buffer)\n";

TEST(HardwareReport, HwAndHardwareAnswerTheSameBoxedReport) {
  e2e::Daemon daemon;
  daemon.start();
  e2e::Client client = daemon.connect();
  const std::string hw = client.request("hw");
  // Leading and trailing blanks and upper case in the command word must not change the reply.
  EXPECT_EQ(client.request("  HARDWARE "), hw);

  const auto rows = lines(hw);
  // Guards the fixed indexing of rows 0 to 5 below, so a short reply fails here instead of reading
  // out of range.
  ASSERT_GT(rows.size(), 20u);
  std::string doubleRule;
  // 43 copies of U+2550, three bytes each in UTF-8, so the rule row is 129 bytes long.
  for (int i = 0; i < 43; ++i)
    doubleRule += "\u2550";
  EXPECT_EQ(rows[0], doubleRule);
  EXPECT_EQ(rows[1], "  HARDWARE INFO");
  EXPECT_EQ(rows[2], doubleRule);
  EXPECT_TRUE(startsWith(rows[3], "  CPU: ")) << rows[3];
  EXPECT_TRUE(startsWith(rows[4], "  RAM: ")) << rows[4];
  EXPECT_TRUE(startsWith(rows[5], "  GPU: ")) << rows[5];
  // The probe ran at start-up: the four channels are there.
  for (const char* channel : {"] CPU   ", "] GPU   ", "] MEM   ", "] DISK  "}) {
    EXPECT_NE(hw.find(channel), std::string::npos) << channel;
  }
  EXPECT_EQ(hw.find("(not initialized)"), std::string::npos);
  // The model list depends on the machine, so either the list header or the empty-list line is
  // accepted.
  EXPECT_TRUE(hw.find("  Compatible Models (All):\n") != std::string::npos ||
              hw.find("  No compatible models found for this precision.\n") != std::string::npos);
  // Checked first so that the size subtraction below cannot wrap around.
  ASSERT_GE(hw.size(), kFormulaTail.size());
  EXPECT_EQ(hw.substr(hw.size() - kFormulaTail.size()), kFormulaTail);
}

TEST(HardwareReport, PrecisionWordKeepsItsCase) {
  e2e::Daemon daemon;
  daemon.start();
  e2e::Client client = daemon.connect();
  const std::string q4 = client.request("hw q4");
  EXPECT_NE(q4.find("  HARDWARE INFO\n"), std::string::npos);
  // For q4 the empty-list line must be followed directly by the formula tail.
  EXPECT_NE(q4.find("  No compatible models found for this precision.\n" + kFormulaTail), std::string::npos);
  const std::string fp16 = client.request("HW FP16 extra");
  EXPECT_TRUE(fp16.find("  Compatible Models (FP16):\n") != std::string::npos ||
              fp16.find("  No compatible models found for this precision.\n") != std::string::npos);
  // The earlier q4 request on the same connection must not leak its precision into this reply.
  EXPECT_EQ(fp16.find("(Q4)"), std::string::npos);
}

TEST(AISupportReport, AiAndAisupport) {
  e2e::Daemon daemon;
  daemon.start();
  e2e::Client client = daemon.connect();
  const std::string ai = client.request("ai");
  EXPECT_EQ(client.request("AISupport"), ai);
  std::string rule;
  // The AI report's rule is 29 copies of U+2500, a thinner line than the hardware report's rule.
  for (int i = 0; i < 29; ++i)
    rule += "\u2500";
  EXPECT_TRUE(startsWith(ai, "AI Support Check:\n" + rule + "\n")) << ai;
  for (const char* section : {"\nCPU AI Features:\n", "\nRecommended Frameworks:\n",
                              "  - llama.cpp (quantized models in GGUF format)\n", "\nCPU Requirements:\n"}) {
    EXPECT_NE(ai.find(section), std::string::npos) << section;
  }
  const std::string last = "  - For CPU-only inference, quantization (int4/int8) is essential\n";
  ASSERT_GE(ai.size(), last.size());
  EXPECT_EQ(ai.substr(ai.size() - last.size()), last);
}

// A machine with one NVIDIA GPU, as the fake vendor commands describe it: the probe at start-up finds it, and
// the driver version is asked when the report is made.
TEST(AISupportReport, NvidiaToolsOnThePath) {
  e2e::Options options;
  // The fixture directory is put ahead of PATH, so the daemon finds the fake vendor commands
  // before any real ones.
  options.pathPrefix = std::string(KELV_TEST_SRC_DIR) + "/unit/hw/fixtures/nvidia/bin";
  e2e::Daemon daemon(options);
  daemon.start();
  e2e::Client client = daemon.connect();
  // The driver line must sit directly under the CUDA line, followed by the Vulkan line.
  EXPECT_NE(client.request("ai").find("[OK] CUDA-capable NVIDIA GPU available\n     Driver: 123.45\n"
                                      "[OK] Vulkan support available\n"),
            std::string::npos);
  const std::string hw = client.request("hw");
  EXPECT_NE(hw.find("  GPU: GPU A\n  VRAM: 24.0 GB\n"), std::string::npos) << hw;
  // Both CUDA and Vulkan must appear on the one summary line.
  EXPECT_NE(hw.find("  AI Support: CUDA (NVIDIA) Vulkan\n"), std::string::npos) << hw;
}

}  // namespace
