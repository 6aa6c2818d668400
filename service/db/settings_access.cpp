/*
 * Hands out the settings object through an atomic pointer, falling back to a static in-memory one
 * while it is null.
 */
#include "service/db/settings_access.h"

namespace {
MemoryDatabaseSettings g_defaults;
std::atomic<DatabaseSettings*> g_installed{nullptr};
}  // namespace

DatabaseSettings& GetDatabaseSettings() {
    DatabaseSettings* installed = g_installed.load();
    return installed ? *installed : g_defaults;
}

void SetDatabaseSettings(DatabaseSettings* settings) {
    g_installed.store(settings);
}
