// Resource channels of the machine. Thread-safe.
#pragma once

namespace hw {

// Probes the machine once and publishes the channel manager.
void InitChannels();

}  // namespace hw
