// The signer program: start-up, the tray icon and the event loop. main() only calls this.
#pragma once

namespace Orv::Middleware::Signer {

// The program's exit code: the event loop's (0 after "Quit"), or 1 after a start-up failure was shown.
int SignerMain(int argc, char** argv);

}  // namespace Orv::Middleware::Signer
