#pragma once

#include "Core/ReentrantLock.h"

// The one process-wide lock that serialises every call into the symbol engine, which is not safe
// to enter from two threads. It is reentrant: a forced module reload runs inside a resolution
// pass that already holds it, and frame listeners run under it.
ReentrantLock& DbgHelpLock();
