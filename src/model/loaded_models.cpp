#include "model/loaded_models.h"

namespace model {

void autoLoadConfiguredModels() {}
void closeAllModels() {}

}  // namespace model
