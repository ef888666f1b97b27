// The AI-support report ("ai", "aisupport"). Thread-safe: no state of its own.
#pragma once

#include <string>

#include "hw/hwinfo.h"

namespace hw {

// The report for the process-wide probe result; asks the NVIDIA tool for its driver version when CUDA was
// found.
std::string checkAISupport();
// The same for `hw`, with the driver query run through `env`.
std::string checkAISupport(const HardwareInfo& hw, const ProbeEnv& env);

}  // namespace hw
