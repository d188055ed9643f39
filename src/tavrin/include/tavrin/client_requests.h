// Requests a server sends to its client, and the checks around them.
//
// The operations are members of ServerSession (session.h):
//   Ping                    "ping"                    -> emptyResult
//   ListRoots               "roots/list"              -> ListRootsResult
//   CreateMessageWithTools  "sampling/createMessage"  -> CreateMessageWithToolsResult
//   Elicit                  "elicitation/create"      -> ElicitResult
// All but Ping refuse to send once the client speaks the new protocol: there
// a handler returns input requests instead (mrtr.h). Each goes through the
// session's sending chain, waits for the client's reply and returns it, or
// the error reply or transport failure.
//
// Elicit also checks the client's elicitation capability for the request's
// mode, and, when the client accepted a form with a requested schema,
// checks that schema (validateElicitSchema), validates the returned content
// against it and fills in the schema's defaults.
//
// Thread safety: the operations may be called from any task at once; they
// read the session's initialize params through its locked getter and
// otherwise use only their own records. The caller's params are never
// changed.
#pragma once

#include <string_view>

#include <tavrin/base/error.h>
#include <tavrin/jsonschema/schema.h>
#include <tavrin/meta.h>

namespace tavrin {

class ServerSession;


// assertServerInitiatedRequestAllowed fails when session's stored protocol
// version is the new protocol's ("%q cannot be sent while serving a request
// on protocol version %s: return an InputRequests map instead (multi round-
// trip requests, SEP-2322)"). A session without initialize params passes.
base::Error assertServerInitiatedRequestAllowed(const ServerSession& session, std::string_view method);

// validateElicitSchema checks the schema an elicitation asks the client to
// fill in: an object schema whose properties are all primitive (string,
// number, integer, boolean, or an array of enumerated strings). Absent and
// null give no schema (a null SchemaPtr) and no error. When several
// properties are wrong, which one is reported is not defined.
base::Result<jsonschema::SchemaPtr> validateElicitSchema(const AnyValue& schema);

// validateElicitProperty checks one property schema of an elicitation
// schema; name is the property's name, used in the messages.
base::Error validateElicitProperty(std::string_view name, const jsonschema::Schema& prop);

}  // namespace tavrin
