// Error kinds of the JSON codec. Each error built here wraps one of the
// sentinels below, so callers tell the kinds apart with err.Is(...).
#pragma once

#include <string>
#include <string_view>

#include "kit/runtime/error.h"

namespace json {

const runtime::Error& ErrUnsupportedType();   // "json: unsupported type: T"
const runtime::Error& ErrUnsupportedValue();  // "json: unsupported value: V"
const runtime::Error& ErrMarshaler();         // "json: error calling H for type T: ..."
const runtime::Error& ErrSyntax();            // reader: input is not JSON
const runtime::Error& ErrUnmarshalType();     // reader: JSON kind does not fit the target
const runtime::Error& ErrInvalidUnmarshal();  // reader: no target

runtime::Error UnsupportedTypeError(std::string_view type_name);
runtime::Error UnsupportedValueError(std::string_view description);
// `hook` is "MarshalJSON" or "MarshalText".
runtime::Error MarshalerError(std::string_view hook, std::string_view type_name, const runtime::Error& cause);

}  // namespace json
