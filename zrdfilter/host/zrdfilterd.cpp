// zrdfilterd: the change monitor's host. Runs as root (systemd unit zrdfilterd.service).
//
//   zrdfilterd                  watch every local disk file system until SIGTERM
//   zrdfilterd --only MOUNT...  watch only the file systems mounted there
//   zrdfilterd --register       write the driver's missing service-key values, then exit
//   --product NAME              the product code name (default: the built-in one)
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "platform/locations.h"
#include "zrdfilter/host/host.h"

int main(int argc, char** argv) {
    zrdfilter::HostOptions options;
    bool registerOnly = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--register") == 0) {
            registerOnly = true;
        } else if (std::strcmp(argv[i], "--only") == 0 && i + 1 < argc) {
            options.only.push_back(argv[++i]);
        } else if (std::strcmp(argv[i], "--product") == 0 && i + 1 < argc) {
            try {
                platform::setProductCodeName(argv[++i]);
            } catch (const std::invalid_argument&) {
                std::fprintf(stderr, "zrdfilterd: invalid product code name\n");
                return 64;
            }
        } else {
            std::fprintf(stderr,
                         "usage: zrdfilterd [--register] [--only MOUNT]... [--product NAME]\n");
            return 64;
        }
    }
    if (registerOnly) {
        const zrdfilter::NTSTATUS status =
            zrdfilter::registerServiceKey(platform::productCodeName());
        if (status != 0) {
            std::fprintf(stderr, "zrdfilterd: cannot write the service key: status %08x\n",
                         static_cast<unsigned>(status));
            return 1;
        }
        return 0;
    }
    return zrdfilter::runHost(options);
}
