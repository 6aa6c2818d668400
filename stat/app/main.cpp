// brellocstat: the status program.
#include <wx/app.h>

#include "stat/app/stat_app.h"

wxIMPLEMENT_APP_NO_MAIN(brelloc::stat::StatusApp);

int main(int argc, char** argv) {
    return wxEntry(argc, argv);
}
