// The demo peers (the storage and account test services with the demo account) for a test
// written in the shell: a service installed elsewhere is pointed at them through the branding
// this writes beside it.
//
//   demo_peers FOLDER OEM
//       writes FOLDER/oem.dat (OEM, the product's branding, naming the test services),
//       FOLDER/cacerts.pem (their authorities) and FOLDER/storage-root (the storage test
//       service's folder, whose requests.log records every request), prints "READY", and
//       keeps the peers until its standard input ends
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "testing/support/service_run.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: demo_peers FOLDER OEM\n");
        return 2;
    }
    const std::filesystem::path folder = argv[1];
    testing_support::DemoPeers peers;
    testing_support::writeTestBranding(argv[2], folder, peers.storage(), peers.account());
    testing_support::writeWhole(folder / "storage-root", peers.storage().root().string());
    std::printf("READY\n");
    std::fflush(stdout);
    char buffer[256];
    while (::read(0, buffer, sizeof buffer) > 0) {
    }
    return 0;
}
