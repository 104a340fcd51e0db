#include "delivery/forward/forward.h"

#include <unistd.h>

#include <charconv>

#include "event/event.h"
#include "kit/json/encode.h"
#include "kit/json/value.h"

namespace logging {

namespace {

constexpr const char* kLogger = "QUELTA-IO-Endpoint";

// A parsed log field as a property: every number becomes a floating-point
// value, as a generic JSON reader gives.
json::Value ToValue(const json::Value& j) {
  switch (j.type()) {
    case json::Value::value_t::null:
      return json::Value(nullptr);
    case json::Value::value_t::boolean:
      return json::Value(j.get<bool>());
    case json::Value::value_t::number_integer:
    case json::Value::value_t::number_unsigned:
    case json::Value::value_t::number_float:
      return json::Value(j.get<double>());
    case json::Value::value_t::string:
      return json::Value(j.get<std::string>());
    case json::Value::value_t::array: {
      json::Array a;
      for (const auto& x : j) a.push_back(ToValue(x));
      return json::Value(std::move(a));
    }
    case json::Value::value_t::object: {
      json::Object o;
      for (const auto& [k, v] : j.items()) o.emplace(k, ToValue(v));
      return json::Value(std::move(o));
    }
    default:
      return json::Value(nullptr);
  }
}

// Takes a text field out of `fields` into `out`; other kinds stay.
bool TakeText(json::Value& fields, const char* key, std::string& out) {
  auto it = fields.find(key);
  if (it == fields.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  fields.erase(it);
  return true;
}

void ParseCaller(json::Value& fields, event::ECSEvent& ev) {
  auto it = fields.find("caller");
  if (it == fields.end() || !it->is_string()) return;
  std::string caller = it->get<std::string>();
  std::string_view rest(caller);
  auto colon = rest.find(':');
  std::string path(rest.substr(0, colon));
  ev.Log->File->Path = path;
  if (colon != std::string_view::npos) {
    std::string_view second = rest.substr(colon + 1);
    second = second.substr(0, second.find(':'));
    int64_t line = 0;
    auto [p, ec] = std::from_chars(second.data(), second.data() + second.size(), line);
    if (ec == std::errc() && p == second.data() + second.size() && !second.empty()) ev.Log->Origin->File->Line = line;
  }
  auto slash = path.rfind('/');
  ev.Log->Origin->File->Name = slash == std::string::npos ? path : path.substr(slash + 1);
  fields.erase(it);
}

void ParseStack(json::Value& fields, event::ECSEvent& ev) {
  auto it = fields.find("stack");
  if (it == fields.end()) return;
  auto text = json::Marshal(ToValue(*it));
  if (!text.ok()) return;  // stays among the properties
  ev.Error->StackTrace = *text;
  fields.erase(it);
}

// The writer is itself a log output: its own troubles go to standard error.
void ReportOnStderr(const std::string& text) {
  std::string msg = text + "\n";
  ssize_t ignored = ::write(STDERR_FILENO, msg.data(), msg.size());
  // Standard error is the last resort: nothing is left to report a failure to.
  (void)ignored;
}

}  // namespace

QueltaWriter::Written QueltaWriter::WriteLine(std::string_view line) {
  try {
    json::Value fields = json::Value::parse(line.begin(), line.end());
    if (!fields.is_object()) return {line.size(), runtime::Error()};
    event::ECSEvent* ev = event::NewEvent();
    ev->Log->Logger = kLogger;
    ev->Event->Provider = kLogger;
    ev->Event->Kind = "event";
    ev->Event->Category = {"host"};
    TakeText(fields, "message", ev->Event->Reason);
    TakeText(fields, "level", ev->Log->Level);
    TakeText(fields, "time", ev->Timestamp);
    TakeText(fields, "error", ev->Error->Message);
    ParseCaller(fields, *ev);
    ParseStack(fields, *ev);
    for (const auto& [k, v] : fields.items()) ev->Action->Properties.emplace(k, ToValue(v));
    auto raw = ev->ToRawEvent();
    if (!raw.ok()) return {line.size(), raw.error()};
    if (stopped_.load()) return {line.size(), runtime::Error()};
    // Never waits for room: the thread logging may be the one that has to
    // move for the queue to drain (a pipeline thread, or the start-up that
    // has not yet started the pipeline), so a line that finds the queue
    // full is dropped and counted. The line is in the other outputs anyway.
    auto st = events_->TrySend(*raw);
    if (st == runtime::ChanStatus::kClosed) {
      return {0, runtime::Error::New("impossible to push agent log to QUELTAIO")};
    }
    if (st != runtime::ChanStatus::kOk) {
      dropped_.fetch_add(1);
      if (!dropping_.exchange(true)) {
        ReportOnStderr("log forwarding: events queue full, agent log lines are dropped until it has room");
      }
    } else {
      dropping_.store(false);
    }
    return {line.size(), runtime::Error()};
  } catch (const json::Value::parse_error& e) {
    return {0, runtime::Error::New(e.what())};
  } catch (...) {
    return {0, runtime::Error::New("impossible to push agent log to QUELTAIO")};
  }
}

QueltaWriter::Written QueltaWriter::Forward(Level level, std::string_view line) {
  if (level == Level::kDebug || level == Level::kTrace) return {line.size(), runtime::Error()};
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return WriteLine(line);
}

void QueltaWriter::Write(Level level, std::string_view line) {
  Written w = Forward(level, line);
  if (w.err) ReportOnStderr("log forwarding: " + w.err.message());
}

void QueltaWriter::Stop() {
  if (stopped_.exchange(true)) return;
  if (uint64_t n = dropped_.load()) {
    ReportOnStderr("log forwarding: " + std::to_string(n) + " agent log lines dropped, events queue full");
  }
}

std::shared_ptr<QueltaWriter> RegisterQUELTAWriter(buffer::EventQueue* events) {
  auto w = std::make_shared<QueltaWriter>(events);
  AddWriter(w);
  return w;
}

}  // namespace logging
