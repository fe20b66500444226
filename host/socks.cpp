#include "host/socks.h"

#include "host/log.h"

namespace embrix {

int serveMain(int, char**) { fatal(Error{"serve mode is not available in this build"}); }

}  // namespace embrix
