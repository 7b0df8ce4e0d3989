// A thread-local variable of a shared library, as the library's own are:
// each call looks it up through __tls_get_addr.
#pragma once

extern "C" void QelcSuiteTouchThreadLocal();
