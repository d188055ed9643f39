// Everything a server author needs, in one include: the server with its
// options and sessions, raw and typed tools, the standard-stream transport,
// the protocol's records and content blocks (tools, prompts, resources,
// completion, sampling, elicitation, roots, input requests), and the base
// types they use (errors, contexts, the logger, record descriptions), with
// the JSON-RPC error values and schema inference (for the schema of a
// question to the user).
//
//   #include <tavrin/tavrin.h>
//
// Method tables, dispatch, session binding and the other machinery behind
// the server are not included; their headers are not part of the stable
// surface.
#pragma once

#include <tavrin/base/context.h>    // IWYU pragma: export
#include <tavrin/base/error.h>      // IWYU pragma: export
#include <tavrin/base/format.h>     // IWYU pragma: export
#include <tavrin/base/log.h>        // IWYU pragma: export
#include <tavrin/json/record.h>     // IWYU pragma: export
#include <tavrin/jsonrpc2/wire.h>   // IWYU pragma: export
#include <tavrin/jsonschema/infer.h>  // IWYU pragma: export
#include <tavrin/common.h>          // IWYU pragma: export
#include <tavrin/content.h>         // IWYU pragma: export
#include <tavrin/meta.h>            // IWYU pragma: export
#include <tavrin/prompts_resources.h>  // IWYU pragma: export
#include <tavrin/protocol.h>        // IWYU pragma: export
#include <tavrin/protocol_features.h>  // IWYU pragma: export
#include <tavrin/protocol_mrtr.h>   // IWYU pragma: export
#include <tavrin/protocol_tools.h>  // IWYU pragma: export
#include <tavrin/server.h>          // IWYU pragma: export
#include <tavrin/transport.h>       // IWYU pragma: export
#include <tavrin/typed_tool.h>      // IWYU pragma: export
