// Settings of copying between streams.
#include "veltan/config.h"

namespace Veltan {

namespace {

const ConfigVar<unsigned int>::ptr& transferChunkSize() {
    static const ConfigVar<unsigned int>::ptr var = [] {
        auto v = Config::lookup<unsigned int>("transferstream.chunksize", 65536u,
                                              "transfer chunk size.");
        // A chunk of 0 would read nothing and end the copy at once as if the source were empty.
        v->beforeChange.connect([](const unsigned int& size) { return size != 0; });
        return v;
    }();
    return var;
}

const struct TransferInitialiser {
    TransferInitialiser() { transferChunkSize(); }
} g_initialiser;

}  // namespace

}  // namespace Veltan
