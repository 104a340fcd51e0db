// The agent's layer over the host's init system.
//
// A service is described once (Config) and then installed, uninstalled,
// started, stopped, restarted, queried and run through the back-end of the
// init system found on the host: systemd, Upstart, OpenRC, rcS or System V.
// The init system is chosen once per process by running the detection tests
// of the registry in order; the last entry (System V) always matches.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kit/runtime/channel.h"
#include "kit/runtime/error.h"
#include "platform/logging/log.h"
#include "service/command.h"

namespace service {

// The state of a service as its init system reports it.
enum Status : uint8_t {
  StatusUnknown = 0,
  StatusRunning = 1,
  StatusStopped = 2,
};

// "the service is not installed": returned by every back-end's Status when
// the service has no definition. Compare with Is(), it may be wrapped.
const runtime::Error& ErrServiceNotInstalled();

using FuncSingle = std::function<void()>;

// One back-end option: a boolean, an integer, a text or a function.
class OptionValue {
 public:
  OptionValue(bool b) : v_(b) {}                      // NOLINT: implicit by design
  OptionValue(int i) : v_(i) {}                       // NOLINT
  OptionValue(const char* s) : v_(std::string(s)) {}  // NOLINT
  OptionValue(std::string s) : v_(std::move(s)) {}    // NOLINT
  OptionValue(FuncSingle f) : v_(std::move(f)) {}     // NOLINT
  template <typename T>
  const T* get() const {
    return std::get_if<T>(&v_);
  }

 private:
  std::variant<bool, int, std::string, FuncSingle> v_;
};

// Back-end options by name. Each accessor returns the caller's default when
// the option is missing or holds a value of another type.
class KeyValue {
 public:
  KeyValue() = default;
  KeyValue(std::initializer_list<std::pair<const std::string, OptionValue>> init) : m_(init) {}

  void Set(const std::string& key, OptionValue v) { m_.insert_or_assign(key, std::move(v)); }
  bool GetBool(const std::string& key, bool def) const;
  int GetInt(const std::string& key, int def) const;
  std::string GetString(const std::string& key, const std::string& def) const;
  FuncSingle GetFuncSingle(const std::string& key, FuncSingle def) const;

 private:
  std::map<std::string, OptionValue> m_;
};

// The description of one service.
struct Config {
  std::string Name;                       // unit, job or script file name; required
  std::string DisplayName;                // the service's text form when not empty
  std::string Description;                // one line written into the definition
  std::string UserName;                   // account to run as (systemd, Upstart)
  std::vector<std::string> Arguments;     // appended after the executable
  std::string Executable;                 // empty: the running executable
  std::vector<std::string> Dependencies;  // extra definition lines (systemd, OpenRC)
  std::string WorkingDirectory;
  std::string ChRoot;  // systemd, Upstart
  KeyValue Option;
  std::map<std::string, std::string> EnvVars;

  // `Executable` made absolute against the working directory, or the
  // absolute path of the running executable when it is empty.
  runtime::Result<std::string> ExecPath() const;
};

// Queue that a system logger hands its write failures to (never blocks).
using ErrorQueue = std::shared_ptr<runtime::Channel<runtime::Error>>;

// The joined print form of values: operands are separated by a blank when
// neither side is a text.
namespace detail {
template <typename T>
constexpr bool kIsText = std::is_convertible_v<const T&, std::string_view>;
}
template <typename... A>
std::string Sprint(const A&... args) {
  std::ostringstream os;
  os << std::boolalpha;
  bool prev_text = true;
  bool first = true;
  auto one = [&](const auto& a) {
    using T = std::decay_t<decltype(a)>;
    constexpr bool text = detail::kIsText<T>;
    if (!first && !text && !prev_text) os << ' ';
    os << a;
    prev_text = text;
    first = false;
  };
  (one(args), ...);
  return os.str();
}

// A service's logger: the console when interactive, else the system log.
class Logger : public logging::SystemLogger {
 public:
  runtime::Error Errorf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  runtime::Error Warningf(const char* format, ...) __attribute__((format(printf, 2, 3)));
  runtime::Error Infof(const char* format, ...) __attribute__((format(printf, 2, 3)));
};

class Service;

// Implemented by the code that runs as the service. Start must return
// quickly, leaving its work on threads of its own; Stop ends that work.
class Interface {
 public:
  virtual ~Interface() = default;
  virtual runtime::Error Start(Service& s) = 0;
  virtual runtime::Error Stop(Service& s) = 0;
};

// One service on one init system.
class Service {
 public:
  virtual ~Service() = default;
  virtual runtime::Error Install() = 0;
  virtual runtime::Result<std::shared_ptr<service::Logger>> Logger(ErrorQueue errs) = 0;
  virtual std::string Platform() const = 0;
  virtual runtime::Error Restart() = 0;
  // Start, wait (by default for SIGTERM or SIGINT), Stop.
  virtual runtime::Error Run() = 0;
  virtual runtime::Error Start() = 0;
  // An error means the state is unknown.
  virtual runtime::Result<service::Status> Status() = 0;
  virtual runtime::Error Stop() = 0;
  virtual std::string String() const = 0;
  virtual runtime::Result<std::shared_ptr<service::Logger>> SystemLogger(ErrorQueue errs) = 0;
  virtual runtime::Error Uninstall() = 0;
};

// One init system of the registry.
class System {
 public:
  virtual ~System() = default;
  virtual std::string String() const = 0;
  virtual bool Detect() const = 0;
  virtual bool Interactive() const = 0;
  virtual runtime::Result<std::shared_ptr<Service>> New(std::shared_ptr<Interface> i, const Config& c) const = 0;
};

using Constructor = std::function<runtime::Result<std::shared_ptr<Service>>(std::shared_ptr<Interface>,
                                                                            const std::string&, const Config&)>;

// The one System implementation: a name, two tests and a constructor.
class LinuxSystemService : public System {
 public:
  LinuxSystemService(std::string name, std::function<bool()> detect, std::function<bool()> interactive,
                     Constructor ctor)
      : name_(std::move(name)),
        detect_(std::move(detect)),
        interactive_(std::move(interactive)),
        new_(std::move(ctor)) {}
  std::string String() const override { return name_; }
  bool Detect() const override { return detect_(); }
  bool Interactive() const override { return interactive_(); }
  runtime::Result<std::shared_ptr<Service>> New(std::shared_ptr<Interface> i, const Config& c) const override {
    return new_(std::move(i), name_, c);
  }

 private:
  std::string name_;
  std::function<bool()> detect_;
  std::function<bool()> interactive_;
  Constructor new_;
};

// The five systems of the registry in detection order.
std::vector<std::shared_ptr<System>> DefaultSystems();

// Stores `systems` as the registry and chooses the first that detects.
// The process's registry is filled on first use with DefaultSystems().
void ChooseSystem(std::vector<std::shared_ptr<System>> systems);
std::shared_ptr<System> ChosenSystem();
std::vector<std::shared_ptr<System>> AvailableSystems();

// Whether the process runs interactively (the chosen system's answer).
bool Interactive();

// The chosen system's service for `c`; "Config.Name field is required."
// when the name is empty.
runtime::Result<std::shared_ptr<Service>> New(std::shared_ptr<Interface> i, const Config& c);

// Runs "start", "stop", "restart", "install" or "uninstall" (case-sensitive).
runtime::Error Control(Service& s, const std::string& action);

// Blocks SIGTERM and SIGINT in the calling thread, so that threads started
// from it inherit the mask and only the thread waiting in Run takes them.
// Run calls it before Start; a program that starts threads earlier calls it
// first thing in main.
void BlockStopSignals();

}  // namespace service
