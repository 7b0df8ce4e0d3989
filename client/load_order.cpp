// Everything the library builds at load, in one translation unit: C++ orders
// dynamic initialisation only within one, and unloading runs the destructors
// in exactly the reverse order.
#include "client/dispatcher.h"
#include "dictionary/field_dictionary.h"
#include "runtime/clock.h"

namespace NQelClient {
namespace {

// Built first, released last: after the dispatcher's teardown.
KivRT::CFieldDictionaryRef g_dictionaryFirst;
// Its teardown destroys the instances the host never freed.
CClientDispatcher g_dispatcher;
KivRT::CFieldDictionaryRef g_dictionarySecond;
// 1 ms for the retransmission waits; given back at unload if it was granted.
KivRT::CTimerResolution g_timerResolution;
KivRT::CCounterFrequencyCache g_counterFrequency;

}  // namespace

CClientDispatcher& GetClientDispatcher() noexcept { return g_dispatcher; }

}  // namespace NQelClient
