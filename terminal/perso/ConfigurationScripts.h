// Installs the card classes' configuration scripts, so that Configure of a card object runs its class's
// script (SetConfigurationScript). A program that personalizes cards calls this once at start-up.
#pragma once

namespace Orv::Middleware::Terminal {

void InstallConfigurationScripts();

}  // namespace Orv::Middleware::Terminal
