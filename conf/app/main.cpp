// brellocconf: the configuration program.
#include <wx/app.h>

#include "conf/app/conf_app.h"

wxIMPLEMENT_APP_NO_MAIN(brelloc::conf::ConfApp);

int main(int argc, char** argv) {
    return wxEntry(argc, argv);
}
