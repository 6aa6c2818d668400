/*
 * Narrows close and flush to the view's own direction.
 */
#include "veltan/streams/singleplex.h"

namespace Veltan {

void SingleplexStream::close(CloseType type) {
    if (!ownsParent()) {
        return;
    }
    // The view's READ is 0 and would match no bits, so it is mapped to a CloseType first.
    CloseType own = m_type == READ ? Stream::READ : Stream::WRITE;
    if ((type & own) == 0) {
        return;
    }
    parent()->close(parent()->supportsHalfClose() ? own : BOTH);
}

void SingleplexStream::flush(bool flushParent) {
    if (m_type == WRITE) {
        parent()->flush(flushParent);
    }
}

}  // namespace Veltan
