// The error of the type-id serializer.
#include "common/serializer_simple.h"

#include "common/exception.h"

namespace Vardent::internal {

void ThrowUnknownObjectType(uint64_t type_id) {
  VARDENT_THROW(0x980836, "common/serializer_simple", 9, "Deserialize",
                "Unknown object type: %1%. ", type_id);
}

}  // namespace Vardent::internal
