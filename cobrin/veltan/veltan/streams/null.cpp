/*
 * Builds the instance and its shared pointer on first use, as function-local statics.
 */
#include "veltan/streams/null.h"

namespace Veltan {

NullStream& NullStream::get() {
    static NullStream instance;
    return instance;
}

Stream::ptr NullStream::getPtr() {
    static const Stream::ptr ptr(&get(), [](Stream*) {});
    return ptr;
}

}  // namespace Veltan
