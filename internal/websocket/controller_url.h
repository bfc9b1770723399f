// The forms of the agent's controller address and the URL each one dials:
//   HOST[:PORT][/path]        ws://HOST[:PORT][/path]/ws (the form without a scheme)
//   ws://HOST[:PORT][/path]   the same, said explicitly
//   wss://HOST[:PORT][/path]  wss://HOST[:PORT][/path]/ws, WebSocket over TLS, port 443 by default
// Schemes are compared without regard to case. Pure: nothing is resolved or dialled.
#pragma once

#include "errors/result.h"

#include <string>
#include <string_view>

namespace mesh::websocket {

// The URL to dial for a controller address, or an error for a scheme other than ws:// and wss://.
// The rest of the address is checked by the dial, as it always was.
Result<std::string> controllerUrl(std::string_view address);

}  // namespace mesh::websocket
