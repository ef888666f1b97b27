/*
 * Tests for hardware channels: finding the mount that holds the home directory and its free space,
 * building the CPU, GPU, MEM and DISK channels from a probed machine, the summary text, checking
 * whether a model fits, listing compatible models, and publishing a process-wide manager. Most
 * tests build the machine by hand with machine() and take everything else (mounts, disk figures)
 * from the cpu_only probe fixture. The disk-space tests replace the statFs callback so each case
 * reads known sizes and records which path was queried.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hw/channel.h"
#include "probe_fixture.h"

namespace hw {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::fixtureEnv;
using testing::kGiB;
using testing::TempDir;

// The GPU gets a placeholder name when the given VRAM is zero or negative, which is how callers
// ask for a machine without a GPU.
HardwareInfo machine(double vramGB, double ramGB) {
  HardwareInfo hw;
  hw.CPUName = "Example";
  hw.CPUCores = 16;
  hw.TotalRAMGB = ramGB;
  hw.GPU = {vramGB > 0 ? "GPU A" : "Unknown / CPU only", vramGB};
  return hw;
}

// Only the hardware comes from the caller; disk and mount data come from the cpu_only fixture, so
// every manager built here has the same DISK channel.
std::shared_ptr<ChannelManager> managerFor(const HardwareInfo& hw) {
  auto manager = DetectChannels(hw, fixtureEnv("cpu_only"));
  return manager;
}

// The chosen path is the longest mount point that contains home at a path-component boundary. A
// trailing slash on home is dropped, malformed mount lines are skipped, and when no mount matches
// (or the file is empty or missing) home itself is used. An empty home gives an empty path.
TEST(DetectDiskSpace, MountPointOfTheHomeDirectory) {
  struct Case {
    const char* home;
    const char* mounts;  // nullptr: /proc/mounts unreadable
    const char* path;
  };
  // Left null so that procRoot is not overridden and the fixture's own mounts file is read.
  const char* fixtureMounts = nullptr;  // the cpu_only machine's own file
  const Case cases[] = {
      {"/home/user", fixtureMounts, "/home/user"},
      {"/home/user2", fixtureMounts, "/home"},  // "/home/user" is a prefix only as text
      {"/home/user/", fixtureMounts, "/home/user"},
      {"/home", fixtureMounts, "/home"},
      {"/srv/me", fixtureMounts, "/"},
      {"/mnt/my disk/me", fixtureMounts, "/mnt/my disk"},
      {"/home/user", "/dev/a / ext4 rw 0 0\n", "/"},
      {"/home/user", "/dev/a / ext4 rw 0 0\n/dev/b /home ext4 rw 0 0\n", "/home"},
      {"/home/user", "junk\n\n/dev/b /home ext4\n", "/home"},
      {"/home/user", "/dev/b /other ext4 rw 0 0\n", "/home/user"},
      {"/home/user", "", "/home/user"},
      {"", "/dev/a / ext4 rw 0 0\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.home) + " / " + (c.mounts ? c.mounts : "fixture"));
    TempDir root;
    ProbeEnv env = fixtureEnv("cpu_only", c.home);
    if (c.mounts) {
      root.write("proc/mounts", c.mounts);
      env.procRoot = root.path() + "/proc";
    }
    std::string asked;
    // Recording the queried path checks that the size is read for the chosen mount and not for
    // home itself; the stub reports 3 GiB total and half a GiB free, which come back as 3.0 and
    // 0.5 GB.
    env.statFs = [&asked](const std::string& path) -> util::Result<DiskUsage> {
      asked = path;
      return DiskUsage{3 * kGiB, kGiB / 2};
    };
    const DiskSpace disk = detectDiskSpace(env);
    EXPECT_EQ(disk.path, c.path);
    EXPECT_EQ(asked, c.path);
    EXPECT_TRUE(disk.known);
    EXPECT_EQ(disk.totalGB, 3.0);
    EXPECT_EQ(disk.freeGB, 0.5);
  }
  // A proc root that holds no mounts file falls back to the home directory.
  TempDir empty;
  ProbeEnv env = fixtureEnv("cpu_only", "/home/user");
  env.procRoot = empty.path();
  EXPECT_EQ(detectDiskSpace(env).path, "/home/user");
}

TEST(DetectDiskSpace, RealFileSystem) {
  ProbeEnv env = fixtureEnv("nvidia", "/");
  // A null statFs makes detectDiskSpace query the real file system, so only loose bounds on the
  // sizes can be checked.
  env.statFs = nullptr;
  const DiskSpace disk = detectDiskSpace(env);
  EXPECT_EQ(disk.path, "/");
  EXPECT_TRUE(disk.known);
  EXPECT_GT(disk.totalGB, 0);
  EXPECT_LE(disk.freeGB, disk.totalGB);

  // A home that does not exist, with no mounts file, still keeps home as the path but reports
  // unknown with zero size.
  env.home = "/nonexistent-kelv-home/user";
  env.procRoot = "/nonexistent-kelv-proc";
  const DiskSpace missing = detectDiskSpace(env);
  EXPECT_EQ(missing.path, "/nonexistent-kelv-home/user");
  EXPECT_FALSE(missing.known);
  EXPECT_EQ(missing.totalGB, 0);
}

// When the free space cannot be read, the DISK channel is marked unavailable rather than reporting 0 GB
// free, so that the disk checks are skipped instead of refusing every download and load.
TEST(DetectChannels, UnknownFreeSpaceLeavesTheDiskChannelUnavailable) {
  struct Case {
    util::Result<DiskUsage> usage;
    bool available;
  };
  const Case cases[] = {
      {util::fail("statfs /home: permission denied"), false},
      {DiskUsage{0, 0}, false},        // a file system that reports no size
      {DiskUsage{4 * kGiB, 0}, true},  // really full: the checks must refuse
  };
  for (const Case& c : cases) {
    ProbeEnv env = fixtureEnv("cpu_only");
    env.statFs = [&c](const std::string&) { return c.usage; };
    // A machine with no GPU and 16 GB of RAM; only the DISK channel is examined.
    const auto disk = DetectChannels(machine(0, 16), env)->Get("DISK");
    ASSERT_NE(disk, nullptr);
    EXPECT_EQ(disk->Available, c.available);
    // The name stays the probed mount path whether or not the size could be read, and nothing
    // counts as remaining in any row.
    EXPECT_EQ(disk->Name, "/home/user");
    EXPECT_EQ(disk->Remaining(), 0);
  }
}

// CPU capacity is the core count and MEM capacity is the RAM in GB. DISK capacity is the fixture's
// total, and its used value is total minus free: 512 − 100 = 412.
TEST(DetectChannels, ChannelsOfTheProbeResult) {
  auto manager = DetectChannels(machine(0, 16), fixtureEnv("cpu_only"));
  struct Want {
    const char* type;
    bool available;
    double capacity, used;
    const char* name;
    const char* info;
  };
  const Want wants[] = {
      {"CPU", true, 16, 0, "Example", "16 cores"},
      {"GPU", false, 0, 0, "Unknown / CPU only", ""},
      {"MEM", true, 16, 0, "System RAM", "16.0 GB RAM"},
      {"DISK", true, 512, 412, "/home/user", "512.0 GB total, 100.0 GB free"},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.type);
    const auto channel = manager->Get(w.type);
    ASSERT_NE(channel, nullptr);
    EXPECT_EQ(channel->Type, w.type);
    EXPECT_EQ(channel->Available, w.available);
    EXPECT_EQ(channel->Capacity, w.capacity);
    EXPECT_EQ(channel->Used, w.used);
    EXPECT_EQ(channel->Name, w.name);
    EXPECT_EQ(channel->Info, w.info);
  }
  // Channel lookup is case-sensitive.
  EXPECT_EQ(manager->Get("gpu"), nullptr);

  // 7.63 GB of VRAM is printed with one decimal as "7.6 GB VRAM". Zero RAM leaves MEM unavailable
  // while its info line still prints 0.0.
  auto gpuMachine = DetectChannels(machine(7.63, 0), fixtureEnv("cpu_only"));
  EXPECT_EQ(gpuMachine->Get("GPU")->Info, "7.6 GB VRAM");
  EXPECT_TRUE(gpuMachine->Get("GPU")->Available);
  EXPECT_FALSE(gpuMachine->Get("MEM")->Available);
  EXPECT_EQ(gpuMachine->Get("MEM")->Info, "0.0 GB RAM");
}

TEST(ChannelManager, SummaryLines) {
  HardwareInfo hw = machine(0, 16);
  auto manager = DetectChannels(hw, fixtureEnv("cpu_only", "/home/x"));
  // The home /home/x sits on the fixture's /home mount, so DISK is named "/home". Remaining is
  // capacity minus used, and names are padded to a fixed column.
  EXPECT_EQ(manager->Summary(),
            "  [ACTIVE] CPU   Example   Capacity:   16.0  Used:    0.0  Remaining:   16.0\n"
            "  [INACTIVE] GPU   Unknown / CPU only  Capacity:    0.0  Used:    0.0  Remaining:    0.0\n"
            "  [ACTIVE] MEM   System RAM  Capacity:   16.0  Used:    0.0  Remaining:   16.0\n"
            "  [ACTIVE] DISK  /home     Capacity:  512.0  Used:  412.0  Remaining:  100.0\n");
  // A manager made without probing has no channels, so its summary is empty.
  EXPECT_EQ(NewChannelManager(hw)->Summary(), "");

  // Set replaces the channel of the same type in place.
  manager->Set({"CPU", false, 2, 1, "Ünïcode", "x"});
  // The first line of the summary still belongs to CPU after Set, which shows the replacement kept
  // its place; remaining is 2 − 1 = 1.
  EXPECT_EQ(manager->Summary().substr(0, manager->Summary().find('\n') + 1),
            "  [INACTIVE] CPU   Ünïcode   Capacity:    2.0  Used:    1.0  Remaining:    1.0\n");
}

TEST(ChannelManager, ValidateModel) {
  struct Case {
    double vram;  // <= 0: GPU unavailable
    double ram;
    double need;
    bool fits;
    const char* message;
  };
  const Case cases[] = {
      {24, 64, 17.3, true, "GPU (24.0 GB VRAM available)"},
      {0, 16, 17.3, false, "GPU not available; RAM: need 17.3 GB, have 16.0 GB"},
      {8, 16, 17.3, false, "GPU VRAM: need 17.3 GB, have 8.0 GB; RAM: need 17.3 GB, have 16.0 GB"},
      {8, 32, 17.3, true, "CPU/RAM (32.0 GB RAM available)"},
      {17.3, 0, 17.3, true, "GPU (17.3 GB VRAM available)"},  // exactly the need fits
      {0, 17.3, 17.3, true, "CPU/RAM (17.3 GB RAM available)"},
      {0, 0, 0.5, false, "GPU not available; RAM info not available"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ModelEntry entry{"Mistral 7B", 7, "fp16", "text", c.need};
    const ModelFit fit = managerFor(machine(c.vram, c.ram))->ValidateModel(entry);
    EXPECT_EQ(fit.fits, c.fits);
    EXPECT_EQ(fit.message, c.message);
  }
  // With no channels there is nothing to fit on, even on a large machine.
  const ModelFit none = NewChannelManager(machine(24, 64))->ValidateModel({"x", 1, "fp16", "text", 1});
  EXPECT_FALSE(none.fits);
  EXPECT_EQ(none.message, "no GPU or insufficient RAM detected");
}

std::vector<std::string> names(const std::vector<ModelEntry>& models) {
  std::vector<std::string> out;
  for (const auto& m : models)
    out.push_back(m.Name);
  return out;
}

// Each model's minimum size is compared against a single budget. The precision filter ignores case
// but must match the precision name: "FP16" and "Int4" find models, while "q4", which appears only
// in model names, finds none.
TEST(ChannelManager, CompatibleModels) {
  // GPU 8 GiB beside 64 GiB of memory: only the GPU's budget counts; sorted by size, ties in table order.
  EXPECT_THAT(
      names(managerFor(machine(8, 64))->GetCompatibleModels("")),
      ElementsAre("Llama 3.2 1B", "Qwen 2.5 1.5B", "DeepSeek R1 Distill 1.5B", "Gemma 2 2B", "Llama 3.2 3B",
                  "Qwen 2.5 3B", "Mistral 7B (Q4)", "Qwen 2.5 7B (Q4)", "Llama 3.1 8B (Q4)"));

  const auto ram16 = managerFor(machine(0, 16))->GetCompatibleModels("");
  ASSERT_FALSE(ram16.empty());
  EXPECT_EQ(ram16.front().Name, "Llama 3.2 1B");
  // On 16 GB of RAM, fourteen models fit, and each of them must need at most 16 GB.
  EXPECT_EQ(ram16.size(), 14u);
  for (const auto& m : ram16)
    EXPECT_LE(m.MinVRAMGB, 16.0) << m.Name;

  EXPECT_THAT(
      names(managerFor(machine(0, 20))->GetCompatibleModels("FP16")),
      ElementsAre("Llama 3.2 1B", "Qwen 2.5 1.5B", "DeepSeek R1 Distill 1.5B", "Gemma 2 2B", "Llama 3.2 3B",
                  "Qwen 2.5 3B", "Phi-3 Mini 3.8B", "Mistral 7B", "Qwen 2.5 7B", "DeepSeek R1 Distill 7B",
                  "LLaVA 7B (Vision)", "Qwen-VL 7B (Vision)", "Llama 3.1 8B", "DeepSeek R1 Distill 8B"));
  EXPECT_THAT(names(managerFor(machine(0, 20))->GetCompatibleModels("Int4")),
              ElementsAre("Mistral 7B (Q4)", "Qwen 2.5 7B (Q4)", "Llama 3.1 8B (Q4)", "Qwen 2.5 32B (Q4)",
                          "DeepSeek R1 Distill 32B (Q4)"));
  EXPECT_TRUE(managerFor(machine(24, 64))->GetCompatibleModels("q4").empty());
  // A machine with no VRAM and no RAM has no budget, so nothing is listed.
  EXPECT_TRUE(managerFor(machine(0, 0))->GetCompatibleModels("").empty());
  EXPECT_TRUE(NewChannelManager(machine(24, 64))->GetCompatibleModels("").empty());
}

// InitChannels probes the given environment and publishes the result as the shared manager.
// ensureChannelManager then returns that same instance instead of building a new one.
TEST(InitChannels, PublishesTheProbedMachine) {
  InitChannels(fixtureEnv("nvidia"));
  const auto manager = channelManager();
  ASSERT_NE(manager, nullptr);
  EXPECT_EQ(ensureChannelManager(), manager);
  EXPECT_EQ(manager->GetHardwareInfo().GPU.Name, "GPU A");
  EXPECT_EQ(manager->Get("GPU")->Capacity, 24.0);
  EXPECT_EQ(manager->Get("DISK")->Name, "/");

  // Initialising again replaces the published manager. The pointer taken earlier still owns the
  // first machine, so holders are never changed under them.
  InitChannels(fixtureEnv("cpu_only"));
  EXPECT_EQ(channelManager()->GetHardwareInfo().CPUName, "Example CPU 8-Core");
  // A manager handed out earlier stays whole.
  EXPECT_EQ(manager->GetHardwareInfo().GPU.Name, "GPU A");
}

}  // namespace
}  // namespace hw
