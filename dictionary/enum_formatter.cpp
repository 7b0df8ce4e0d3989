#include "dictionary/enum_formatter.h"

namespace KivRT {

const Os::WCHAR kUnknownEnumerationValueFormat[] = KIV_WIDE("Unknown value %u in [%hs]");

}  // namespace KivRT
