// Peak memory of a piece of work measured in a child process of its own (so
// one side's peak cannot hide another's), and a test server run in another
// process (so its bodies never count in a measured child).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "support/test_server.h"

namespace benchsupport {

// Runs `work` in a child process; the child's peak resident memory (VmHWM,
// its start-up included) in MiB once `work` returned true, or -1 when it
// returned false or the child did not end as expected.
double PeakRssOfChild(const std::function<bool()>& work);

// Starts the server that `start` makes (its handler set) in a process of its
// own, which runs until this process exits; the server's URL. Aborts when
// the server does not come up.
std::string ServeInOwnProcess(const std::function<std::unique_ptr<testsupport::TestServer>()>& start);

}  // namespace benchsupport
