// The HTTP JSON API: the report, log and command routes over the support library's HTTP server, and
// the status page built into the program ("/dashboard").
// Requests pass optional Basic authentication first; commands from another web origin are refused, and
// without credentials so are commands for a Host that is no IP literal, "localhost" or the bind address.
#pragma once

#include <cstdint>
#include <memory>

#include "api/apicommand.h"
#include "vlib/astring.h"

class HTTPServer;
class ICommRequest;

namespace api {

// Written only by start and stop, on the main thread; stop leaves port and bindAddress as they are.
extern std::unique_ptr<HTTPServer> server;
extern uint16_t port;
extern AString bindAddress;

// Starts the server once (a running server is kept as it is); a failed start leaves it stopped.
void start(const AString& bind, uint16_t port);
// start with "apibind" and "apiport" (a port: its row reads any other number as the default, 9123).
void startFromConfig();
// Stops and releases the server; no request runs once it returns.
void stop();
// The port the running server listens on (the chosen one after a start with port 0); 0 when stopped.
uint16_t listeningPort();

// The request handler: authentication, then the route table.
void onRequest(std::shared_ptr<ICommRequest> request);
// Writes the error reply of code (401 also asks for Basic credentials).
void sendError(const std::shared_ptr<ICommRequest>& request, int code);

// The configured credentials ("apiuser", "apipass"); both empty means no authentication.
AString user();
AString password();

// The board handlers no route leads to: a JSON text each.
AString deviceRequest0(const AString& serial);
AString resetDevice(const AString& serial);

} // namespace api

// The reason phrase of an HTTP status code; empty when unknown.
AString httpStatusText(int code);
// Whether path selects route: equal, or route followed by "/" at its start.
bool pathMatches(const AString& path, const AString& route);
// The MIME type of a file extension (one leading "." ignored); "application/octet-stream" when unknown.
AString mimeTypeForExtension(const AString& extension);
