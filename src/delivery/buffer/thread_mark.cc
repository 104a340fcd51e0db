#include "delivery/buffer/thread_mark.h"

namespace buffer {

namespace {
thread_local const void* t_own_queue = nullptr;
}

const void* OwnQueue() { return t_own_queue; }
void SetOwnQueue(const void* queue) { t_own_queue = queue; }

}  // namespace buffer
