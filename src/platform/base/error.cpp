/*
 * Defines internal_failure out of line; it throws InternalFailure carrying the message.
 */
#include "platform/base/error.hpp"

namespace hlcy {

void internal_failure(const std::string& message) { throw InternalFailure(message); }

}  // namespace hlcy
