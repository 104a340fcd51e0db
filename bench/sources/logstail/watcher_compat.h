// The log-file watcher made and run the same way in this tree and in older
// ones, so the comparison scripts build one benchmark source against both
// (older trees took the context when the watcher was made, not in Run).
#pragma once

#include <utility>

#include "sources/logstail/logstail.h"

namespace benchcompat {

template <typename F>
auto MakeWatcher(F files, pipeline::Config tmpl, logstail::Options o, const runtime::Context& ctx) {
  if constexpr (requires { logstail::NewWatcher(files, tmpl, o); }) {
    return logstail::NewWatcher(std::move(files), std::move(tmpl), std::move(o));
  } else {
    return logstail::NewWatcher(ctx, std::move(files), std::move(tmpl), std::move(o));
  }
}

template <typename W>
void RunWatcher(W& w, const runtime::Context& ctx) {
  if constexpr (requires { w.Run(ctx); }) {
    w.Run(ctx);
  } else {
    w.Run();
  }
}

}  // namespace benchcompat
