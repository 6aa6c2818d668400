// The C run-time's case-blind comparisons of byte strings. Only ASCII letters fold; every other
// byte compares as its unsigned value, whatever the locale, so UTF-8 text compares bytewise.
// Pure functions; any thread.
#pragma once

#include <cstddef>

namespace platform {

// <0, 0 or >0 as `a` sorts before, equal to or after `b` with ASCII letters folded to lower
// case.
int _stricmp(const char* a, const char* b);

// The same over at most `count` bytes of each.
int _strnicmp(const char* a, const char* b, std::size_t count);

}  // namespace platform
