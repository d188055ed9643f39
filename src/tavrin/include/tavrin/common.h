// The base types the engine's interfaces speak in, named in the engine's
// namespace, so that an author writes tavrin::Context and tavrin::Error:
//
//   tavrin::ToolResultFor<Out> handle(const tavrin::Context& ctx, ...);
//
// They are the very types of the base layer (base::Context, base::Error),
// not wrappers. Results stay base::Result<T>: tavrin::Result is the
// protocol's result record.
#pragma once

#include <tavrin/base/context.h>
#include <tavrin/base/error.h>

namespace tavrin {

using Context = base::Context;
using Error = base::Error;

}  // namespace tavrin
