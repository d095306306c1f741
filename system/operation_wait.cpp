/*
 * Holds the out-of-line throw that waitForOperation uses to raise InterruptedException.
 */
#include "system/operation_wait.h"

#include "system/interrupted_exception.h"

namespace System::detail {

void throwInterrupted() {
    throw InterruptedException();
}

}  // namespace System::detail
