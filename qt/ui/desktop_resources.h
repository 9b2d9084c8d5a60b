#pragma once

namespace nimbrel {

// Registers the compiled-in pictures and sounds (":/image/..."). The desktop library is
// static, so its resource table is only linked in through this call. Safe to call
// any number of times; interface thread.
void initDesktopResources();

}  // namespace nimbrel
