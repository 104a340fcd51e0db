#include "kit/json/errors.h"

namespace json {

#define JSON_SENTINEL(Name, text)                              \
  const runtime::Error& Name() {                               \
    static const runtime::Error e = runtime::Error::New(text); \
    return e;                                                  \
  }
JSON_SENTINEL(ErrUnsupportedType, "json: unsupported type")
JSON_SENTINEL(ErrUnsupportedValue, "json: unsupported value")
JSON_SENTINEL(ErrMarshaler, "json: error calling a marshaler")
JSON_SENTINEL(ErrSyntax, "json: syntax error")
JSON_SENTINEL(ErrUnmarshalType, "json: cannot unmarshal")
JSON_SENTINEL(ErrInvalidUnmarshal, "json: invalid unmarshal target")
#undef JSON_SENTINEL

runtime::Error UnsupportedTypeError(std::string_view type_name) {
  return runtime::Error::WrapText(ErrUnsupportedType(), "json: unsupported type: " + std::string(type_name));
}

runtime::Error UnsupportedValueError(std::string_view description) {
  return runtime::Error::WrapText(ErrUnsupportedValue(), "json: unsupported value: " + std::string(description));
}

runtime::Error MarshalerError(std::string_view hook, std::string_view type_name, const runtime::Error& cause) {
  std::string text = "json: error calling ";
  text += hook;
  text += " for type ";
  text += type_name;
  text += ": ";
  text += cause.message();
  return runtime::Error::WrapText(ErrMarshaler(), std::move(text));
}

}  // namespace json
