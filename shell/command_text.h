// A menu command's verb or help text into the host's buffer, as GetCommandString hands it out.
#pragma once

#include <string>

#include "platform/com.h"
#include "platform/menu.h"

namespace Shell {

// `text` into the caller's buffer of `size` characters, cut to fit (and said so).
template <class Char>
platform::HRESULT CopyCommandText(const std::basic_string<Char>& text, Char* buffer,
                                  platform::UINT size) {
    constexpr platform::UINT kMaxSize = 2147483647;
    if (buffer == nullptr || size == 0 || size > kMaxSize) {
        return platform::E_INVALIDARG;
    }
    const bool fits = text.size() < size;
    const std::size_t count = fits ? text.size() : size - 1;
    text.copy(buffer, count);
    buffer[count] = Char(0);
    return fits ? platform::S_OK : platform::STRSAFE_E_INSUFFICIENT_BUFFER;
}

}  // namespace Shell
