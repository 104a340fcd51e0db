// What a source needs of the ignore rules: true drops the event. Sources
// take this interface, so they never depend on the rule engine itself.
#pragma once

#include <memory>
#include <utility>

#include "event/event.h"

namespace event {

class EventIgnorer {
 public:
  virtual ~EventIgnorer() = default;
  virtual bool ShouldIgnore(const ECSEvent& ev) = 0;
};

// Adapts any object with ShouldIgnore(const ECSEvent&) (the optimisation
// rule engine) to EventIgnorer.
template <typename T>
class IgnorerAdapter : public EventIgnorer {
 public:
  explicit IgnorerAdapter(std::shared_ptr<T> target) : target_(std::move(target)) {}
  bool ShouldIgnore(const ECSEvent& ev) override { return target_->ShouldIgnore(ev); }

 private:
  std::shared_ptr<T> target_;
};

}  // namespace event
