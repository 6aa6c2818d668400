// The service library's export: the host launcher passes its command line here.
#include "service/app/service_app.h"

extern "C" __attribute__((visibility("default"))) int DllWinMain(int argc, char** argv) {
    return brelloc::app::DllWinMain(argc, argv);
}
