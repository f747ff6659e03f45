#include "Units/fetch/SizeBound.h"

namespace units {

bool SizeBound::GoOnFrom(int64_t kept) {
  if (listed_ >= 0 && kept > listed_) return false;
  taken_ = kept;
  return true;
}

}  // namespace units
