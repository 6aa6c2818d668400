// The backup's folder in the desktop shell's computer view. The desktops here have no such
// namespace for a program to join, so there is nothing to register: the call succeeds without
// doing anything, whatever the brand and the settings say.
#pragma once

void RegisterMyComputerNamespace();
