// The hardware report and the compatible-model list ("hw", "hardware"). Thread-safe: no state of its own;
// the channel manager is read under its lock.
#pragma once

#include <string>
#include <vector>

#include "hw/channel.h"
#include "hw/hwinfo.h"
#include "hw/model_database.h"

namespace hw {

// The boxed report of `hw`, with the channel lines of the process-wide manager.
std::string printHardwareInfo(const HardwareInfo& hw);
// The same with the channel lines of `manager` ("(not initialized)" when null).
std::string printHardwareInfo(const HardwareInfo& hw, const ChannelManager* manager);
std::string printModelList(const std::vector<ModelEntry>& models, const std::string& precision);
// The reply to "hw [precision]" and "hardware": `args` are the words after the command word.
std::string hwCommand(const std::vector<std::string>& args);

}  // namespace hw
