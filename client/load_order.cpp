// Everything the library builds at load, in one translation unit: C++ orders
// dynamic initialisation only within one, and unloading runs the destructors
// in exactly the reverse order.
#include "client/dispatcher.h"
#include "dictionary/field_dictionary.h"
#include "runtime/clock.h"

namespace NQelClient {
namespace {

// No export reads the field dictionary: it is the runtime's catalogue of the
// wider message protocol's fields, an interface for rendering them as text,
// and it is there whenever the runtime is loaded. Built first, released
// last: after the dispatcher's teardown.
KivRT::CFieldDictionaryRef g_dictionaryFirst;
// Its teardown destroys the instances the host never freed.
CClientDispatcher g_dispatcher;
// The dispatcher's part of the load holds a reference of its own, as each
// user of the counted, process-wide dictionary does; it only raises the
// count, so the first reference alone decides when the dictionary goes.
KivRT::CFieldDictionaryRef g_dictionarySecond;
// 1 ms for the retransmission waits; given back at unload if it was granted.
KivRT::CTimerResolution g_timerResolution;
KivRT::CCounterFrequencyCache g_counterFrequency;

}  // namespace

CClientDispatcher& GetClientDispatcher() noexcept { return g_dispatcher; }

}  // namespace NQelClient
