// The demo module set of keel-demo, also served by the request-path fuzz
// target.
#pragma once

namespace keel::examples::demo {

/// Registers the methods of "Kinds" and the handlers /Api/Special and
/// /Api/Boom, and sets the remarks page. `withSleep` adds Kinds.Sleep,
/// which holds its thread for up to 30 seconds.
void RegisterDemoModules(bool withSleep);

}  // namespace keel::examples::demo
