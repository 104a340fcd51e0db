// Which events queue the current thread's pipeline drains. Log lines
// written from such a thread must never wait on that queue: the thread
// itself may be what has to run for the queue to empty.
#pragma once

namespace buffer {

// The queue drained by the pipeline this thread belongs to (nullptr when none).
const void* OwnQueue();
void SetOwnQueue(const void* queue);

// Marks the current thread for its lifetime in scope.
class ScopedOwnQueue {
 public:
  explicit ScopedOwnQueue(const void* queue) : prev_(OwnQueue()) { SetOwnQueue(queue); }
  ~ScopedOwnQueue() { SetOwnQueue(prev_); }
  ScopedOwnQueue(const ScopedOwnQueue&) = delete;
  ScopedOwnQueue& operator=(const ScopedOwnQueue&) = delete;

 private:
  const void* prev_;
};

}  // namespace buffer
