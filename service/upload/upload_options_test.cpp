// The registry half of the upload tests' fixture, kept apart from the file layer, whose names
// clash with the registry's in one unit.
#include <gtest/gtest.h>

#include "service/settings/rootsettings.h"
#include "service/settings/wxregkey.h"

void SetUploadOption(const char* name, long value) {
    wxRegKey key(GetMachineRootKeyPath() + "\\options");
    ASSERT_TRUE(key.Create());
    ASSERT_TRUE(key.SetValue(name, value));
}
