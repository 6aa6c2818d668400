// A second process for the settings tests: writes one value through the settings store, as
// the service or a program would, and exits 0 when the write succeeded.
//
//   settings_peer <section> <name> <text>
#include <cstdio>

#include "service/settings/settingssection.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: settings_peer <section> <name> <text>\n");
        return 2;
    }
    SettingsSection section(wxString::FromUTF8(argv[1]), true);
    return section.SetString(wxString::FromUTF8(argv[2]), wxString::FromUTF8(argv[3])) ? 0 : 1;
}
