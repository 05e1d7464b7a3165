// Fills the positional placeholders "%1".."%9" of a message text. The result is
// cut to 4095 bytes, like every runtime message.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace arx::runtime {

std::string FormatMessage(std::string_view pattern, std::initializer_list<std::string_view> args);

}  // namespace arx::runtime
