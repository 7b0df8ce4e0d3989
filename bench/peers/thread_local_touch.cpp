#include "thread_local_touch.h"

namespace {
thread_local unsigned t_touched = 0;
}

extern "C" __attribute__((visibility("default"), noinline)) void QelcSuiteTouchThreadLocal() { ++t_touched; }
