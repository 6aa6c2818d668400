// Configuration variables (veltan/config.h) given values from outside the program. Each value
// reaches its variable as text through the variable's own parser; an unknown name, a text that
// does not parse or a value the variable refuses leaves everything as it was, silently.
//
// The environment: an entry NAME=value names the variable whose name is NAME in lower case with
// every "_" made "."; only names of the letters a-z and "." are looked up (BRELLOC_PIPE_TIMEOUT
// sets "brelloc.pipe.timeout"). A registry key: each value's name as it stands (no case folding);
// strings without their final NULs (expandable ones unexpanded), a DWORD of exactly 4 bytes and a
// QWORD of exactly 8 as unsigned decimal text; every other type or size is skipped.
//
// Threads: any, once the variables are registered. Registry errors throw (below).
#pragma once

#include <map>
#include <string>

#include "platform/registry.h"

namespace brelloc::configload {

// The variable name an environment entry's name stands for, or empty when it names none.
std::string VariableNameOfEnvironment(const std::string& name);

// Gives the variables the values of `entries` (name to value, in name order).
void LoadFromEnvironment(const std::map<std::string, std::string>& entries);
// The same with the process's environment.
void LoadFromEnvironment();

// The text a registry value of `type` holding `data` gives a variable; false when skipped.
bool RegistryValueText(platform::DWORD type, const std::string& data, std::string* text);

// The value loop over a key open to query values. Throws the Windows error with
// "RegEnumValueW" when its values cannot be listed; a value removed meanwhile is skipped.
void LoadFromKey(platform::HKEY key);

}  // namespace brelloc::configload
