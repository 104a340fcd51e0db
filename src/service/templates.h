// The built-in templates of the definitions written for each init system.
#pragma once

#include <string_view>

namespace service {

extern const std::string_view kSystemdUnitTemplate;
extern const std::string_view kSysvScriptTemplate;
extern const std::string_view kRcsScriptTemplate;
extern const std::string_view kOpenRCScriptTemplate;
extern const std::string_view kUpstartJobTemplate;

}  // namespace service
