#include "kit/runtime/supervisor.h"

#include <pthread.h>

#include <exception>
#include <system_error>
#include <utility>

namespace runtime {

namespace {

void NameThisThread(const std::string& name) {
  // The kernel keeps 15 bytes and a NUL; longer names are cut.
  std::string shortName = name.substr(0, 15);
  (void)pthread_setname_np(pthread_self(), shortName.c_str());  // a name is a debugging aid only
}

// Handles of threads that would have had to join themselves (a supervisor
// destroyed by one of its own tasks). Kept, never destroyed: the process
// ends without anyone joining them, and nothing is detached.
void KeepForever(std::thread t) {
  static std::mutex mu;
  static auto* kept = new std::vector<std::thread>();
  std::lock_guard<std::mutex> lk(mu);
  kept->push_back(std::move(t));
}

}  // namespace

Supervisor::~Supervisor() {
  std::vector<std::thread> threads;
  {
    std::unique_lock<std::mutex> lk(mu_);
    const auto self = std::this_thread::get_id();
    cv_.wait(lk, [&] {
      for (const auto& t : tasks_) {
        if (t.state != State::kFinished && t.thread.get_id() != self) return false;
      }
      return true;
    });
    for (auto& t : tasks_) threads.push_back(std::move(t.thread));
    tasks_.clear();
  }
  for (auto& t : threads) {
    if (!t.joinable()) continue;
    if (t.get_id() == std::this_thread::get_id()) {
      KeepForever(std::move(t));
    } else {
      t.join();
    }
  }
}

Error Supervisor::Go(std::string name, std::function<void()> body, CrashHandler on_crash) {
  std::vector<std::thread> finished;
  Error err;
  {
    std::lock_guard<std::mutex> lk(mu_);
    finished = takeFinishedLocked();
    auto it = tasks_.emplace(tasks_.end());
    it->name = std::move(name);
    ++running_;
    try {
      // The task's end takes mu_, so it cannot mark itself before its
      // handle is stored here.
      it->thread = std::thread(
          [this, it, body = std::move(body), on_crash = std::move(on_crash)] { runTask(it, body, on_crash); });
    } catch (const std::system_error& e) {
      err = Error::New("cannot start task " + it->name + ": " + e.what());
      --running_;
      tasks_.erase(it);
    }
  }
  JoinAll(finished);
  return err;
}

void Supervisor::runTask(TaskList::iterator self, const std::function<void()>& body, const CrashHandler& on_crash) {
  NameThisThread(self->name);  // written before the thread started
  std::exception_ptr crashed;
  try {
    body();
  } catch (...) {
    crashed = std::current_exception();
  }
  if (crashed) {
    // Counted out first: the handler may stop everything and wait.
    {
      std::lock_guard<std::mutex> lk(mu_);
      self->state = State::kEnding;
      --running_;
    }
    cv_.notify_all();
    RunGuarded([&] { std::rethrow_exception(crashed); }, on_crash);
  }
  std::vector<std::thread> finished;
  {
    std::lock_guard<std::mutex> lk(mu_);
    finished = takeFinishedLocked();
    if (self->state == State::kRunning) --running_;
    self->state = State::kFinished;
    // Notified under the lock: once it is released, the destructor may
    // join this thread and end the supervisor, which this thread must not
    // touch after that.
    cv_.notify_all();
  }
  JoinAll(finished);
}

std::vector<std::thread> Supervisor::takeFinishedLocked() {
  std::vector<std::thread> out;
  const auto self = std::this_thread::get_id();
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->state == State::kFinished && it->thread.get_id() != self) {
      out.push_back(std::move(it->thread));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void Supervisor::JoinAll(std::vector<std::thread>& threads) {
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  threads.clear();
}

void Supervisor::Wait() {
  for (;;) {
    std::vector<std::thread> finished;
    {
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait(lk, [this] { return running_ == 0; });
      finished = takeFinishedLocked();
      if (finished.empty()) return;
    }
    // Joining takes time: tasks may start meanwhile, so look again.
    JoinAll(finished);
  }
}

size_t Supervisor::Running() const {
  std::lock_guard<std::mutex> lk(mu_);
  return running_;
}

std::vector<std::string> Supervisor::RunningNames() const {
  std::lock_guard<std::mutex> lk(mu_);
  std::vector<std::string> names;
  for (const auto& t : tasks_) {
    if (t.state == State::kRunning) names.push_back(t.name);
  }
  return names;
}

size_t Supervisor::HeldThreadsForTest() const {
  std::lock_guard<std::mutex> lk(mu_);
  return tasks_.size();
}

}  // namespace runtime
