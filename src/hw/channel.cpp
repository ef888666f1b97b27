#include "hw/channel.h"

namespace hw {

void InitChannels() {}

}  // namespace hw
