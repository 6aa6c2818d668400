#include "service/settings/brandeddefaults.h"

namespace {

BrandedSettingsDefaults& defaults() {
    static BrandedSettingsDefaults instance;
    return instance;
}

}  // namespace

const BrandedSettingsDefaults& GetBrandedSettingsDefaults() {
    return defaults();
}

void SetBrandedSettingsDefaults(const BrandedSettingsDefaults& value) {
    defaults() = value;
}
