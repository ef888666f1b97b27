// Resource channels_ of the machine (CPU, GPU, MEM, DISK) and the process-wide channel manager. Thread-safe:
// a manager is filled before it is shared and only read afterwards, under its reader/writer lock.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "hw/hwinfo.h"
#include "hw/model_database.h"

namespace hw {

// "CPU", "GPU", "MEM" or "DISK".
using ChannelType = std::string;

struct Channel {
  ChannelType Type;
  bool Available = false;
  double Capacity = 0;  // logical processors for CPU, GiB for the others
  double Used = 0;
  std::string Name;
  std::string Info;

  double Remaining() const { return Capacity - Used; }
};

// The file system that holds the home directory.
struct DiskSpace {
  double totalGB = 0;
  double freeGB = 0;
  std::string path;    // the mount point found for the home directory, or the home directory itself
  bool known = false;  // the file system's statistics could be read
};

// The answer of ValidateModel.
struct ModelFit {
  bool fits = false;
  std::string message;
};

class ChannelManager {
 public:
  explicit ChannelManager(HardwareInfo hw);
  ChannelManager(const ChannelManager&) = delete;
  ChannelManager& operator=(const ChannelManager&) = delete;

  // The channel of that type, or null. Channels never change once the manager is shared, so the record
  // may be kept and read without the lock.
  std::shared_ptr<const Channel> Get(std::string_view type) const;
  // Stores the channel under its type, replacing an earlier one; only while the manager is being built.
  void Set(Channel channel);
  // One line per channel, in creation order, each ending in "\n"; empty without channels_.
  std::string Summary() const;
  HardwareInfo GetHardwareInfo() const;
  // Whether the model fits the GPU or else the memory, with the reason.
  ModelFit ValidateModel(const ModelEntry& entry) const;
  // Known models that fit the GPU (or, without one, the memory), optionally of one precision (compared
  // without regard to case), by ascending parameter count and otherwise in table order.
  std::vector<ModelEntry> GetCompatibleModels(std::string_view precision) const;

 private:
  std::shared_ptr<const Channel> find(std::string_view type) const;

  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<const Channel>> channels_;  // in creation order
  const HardwareInfo hardware_;
};

std::shared_ptr<ChannelManager> NewChannelManager(const HardwareInfo& hw);
// A manager with the CPU, GPU, MEM and DISK channels_ of the probe result; also probes the disk.
std::shared_ptr<ChannelManager> DetectChannels(const HardwareInfo& hw, const ProbeEnv& env);
DiskSpace detectDiskSpace(const ProbeEnv& env);

// Probes the machine and publishes a new process-wide manager.
void InitChannels();
void InitChannels(const ProbeEnv& env);
// The process-wide manager, or null before the first InitChannels.
std::shared_ptr<const ChannelManager> channelManager();
// The process-wide manager, probing the machine first when there is none yet.
std::shared_ptr<const ChannelManager> ensureChannelManager();

}  // namespace hw
