// Loaded and active models. Thread-safe: everything here is guarded by modelsMu.
#pragma once

namespace model {

// Loads every configured model marked "auto_load", in file order, and makes "default_model" active.
void autoLoadConfiguredModels();
// Closes every loaded model and a path-loaded active model.
void closeAllModels();

}  // namespace model
