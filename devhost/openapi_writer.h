// An OpenAPI 3 document generated from the plugin's ApiDescription: paths and methods,
// arguments with their locations, records and enumerations as schemas.
#pragma once

#include <string>

#include "devhost/route_table.h"
#include "plx/host_interface.h"

namespace arx::devhost {

std::string WriteOpenApi(const ApiDescription* api, const RouteTable& routes,
                         const std::string& title, const std::string& version);

}  // namespace arx::devhost
