/*
 * Gives callers a registration step that returns at once, changing nothing.
 */
#include "service/helpers/shellnamespace.h"

void RegisterMyComputerNamespace() {}
