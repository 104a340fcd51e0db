#include "event/raw_batch.h"

#include "kit/json/errors.h"
#include "kit/json/escape.h"
#include "kit/json/reader.h"

namespace event {

void AppendEventsArray(std::string& out, const std::vector<event::RawEvent>& events) {
  size_t need = 2;
  for (const auto& e : events) need += RawBytes(e).size() + 3;
  out.reserve(out.size() + need + need / 8);
  out.push_back('[');
  bool first = true;
  for (const auto& e : events) {
    if (!first) out.push_back(',');
    first = false;
    if (e.is_null()) {
      out += "null";
      continue;
    }
    json::AppendQuoted(out, RawBytes(e));
  }
  out.push_back(']');
}

runtime::Result<std::vector<event::RawEvent>> DecodeEventsArray(std::string_view text) {
  auto doc = json::RawView::Of(text);
  if (!doc.ok()) return doc.error();
  if (!doc->is_array()) {
    return runtime::Error::WrapText(json::ErrUnmarshalType(), std::string("json: cannot unmarshal ") + doc->kind() +
                                                                  " into value of type []event.RawEvent");
  }
  std::vector<event::RawEvent> out;
  size_t pos = 0;
  json::RawView element;
  while (doc->NextElement(pos, element)) {
    event::RawEvent e;
    if (auto err = e.UnmarshalJSON(element)) return err;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace event
