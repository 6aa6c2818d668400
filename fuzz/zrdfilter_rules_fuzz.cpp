// Change-monitor rule files: any bytes load or fail without crashing; a loaded rule matches the
// paths below it; names escape into text that holds no separator and decodes to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "zrdfilter/lineformat.h"
#include "zrdfilter/rules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    std::unique_ptr<zrdfilter::RuleTree> tree;
    if (zrdfilter::ZRDParseFilterRules(bytes, &tree) == 0) {
        tree->matches("/", "/");
        tree->matchesOrContains("/v", "/a/b");
    }
    for (bool rule : {false, true}) {
        const std::string escaped = zrdfilter::escapeName(bytes, rule);
        if (escaped.find_first_of(rule ? "|\n\r:" : "|\n\r") != std::string::npos)
            std::abort();
        if (zrdfilter::unescapeName(escaped) != bytes)
            std::abort();
        if (zrdfilter::utf8FromUtf16(zrdfilter::utf16FromUtf8(escaped)) != escaped)
            std::abort();
    }
    // A rule read back from its own line covers its path.
    const std::string path = "/" + bytes;
    auto single = std::make_unique<zrdfilter::RuleTree>();
    if (zrdfilter::ZRDParseFilterRules(zrdfilter::ruleLine("/v", path), &single) != 0)
        std::abort();
    if (path.find("//") == std::string::npos && path.back() != '/' &&
        !single->matches("/v", path + "/x"))
        std::abort();
    return 0;
}
