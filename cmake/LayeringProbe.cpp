// Not part of any program: a window-free helper that reaches for a window header. The window library is
// not on the helpers' path, so this must not compile (see the Layering test in the top-level CMakeLists).
#include "core/FCtrl.h"
