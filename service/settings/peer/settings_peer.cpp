// A second process for the settings tests and benchmarks: writes through the settings store,
// as the service or a program would.
//
//   settings_peer <section> <name> <text>   writes once; exits 0 when the write succeeded
//   settings_peer --serve <section> <name>  for each byte read on standard input, writes a new
//                                           value (the write's start time, unlike any value an
//                                           earlier peer wrote, so the store never skips it as
//                                           unchanged) and then answers on standard output with the
//                                           steady-clock times (ns, 8 bytes each) taken just
//                                           before the write began and just after it returned
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "service/settings/settingssection.h"

namespace {

int serve(const char* sectionName, const char* valueName) {
    SettingsSection section(wxString::FromUTF8(sectionName), true);
    wxString name = wxString::FromUTF8(valueName);
    char request = 0;
    while (std::fread(&request, 1, 1, stdin) == 1) {
        std::int64_t started = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count();
        if (!section.SetString(name, wxString::Format("%lld", static_cast<long long>(started))))
            return 1;
        std::int64_t times[2] = {started, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count()};
        if (std::fwrite(times, sizeof times, 1, stdout) != 1 || std::fflush(stdout) != 0)
            return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--serve") == 0)
        return serve(argv[2], argv[3]);
    if (argc != 4) {
        std::fprintf(stderr,
                     "usage: settings_peer <section> <name> <text>\n"
                     "       settings_peer --serve <section> <name>\n");
        return 2;
    }
    SettingsSection section(wxString::FromUTF8(argv[1]), true);
    return section.SetString(wxString::FromUTF8(argv[2]), wxString::FromUTF8(argv[3])) ? 0 : 1;
}
