// An in-memory transport pair: a server and a client in one process, each
// speaking to the other through a Transport, with no stream in between.
//
//   auto [server_end, client_end] = tavrin::InMemoryTransports();
//   server.Connect(ctx, *server_end);
//   client->Connect(ctx, *client_end);
//
// Every message is encoded and decoded by the JSON-RPC codec on its way, as
// over a real stream, so both ends see exactly what a peer would send.
// Closing one end's connection ends the other's input once it has read what
// was sent before.
//
// Thread safety: as for every transport connection (transport.h). Each end
// connects once; a second Connect fails.
#pragma once

#include <memory>
#include <utility>

#include <tavrin/transport.h>

namespace tavrin {

// InMemoryTransports gives the two ends of one in-memory channel.
std::pair<std::unique_ptr<Transport>, std::unique_ptr<Transport>> InMemoryTransports();

}  // namespace tavrin
