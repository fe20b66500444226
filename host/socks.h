// Serve mode: the tunnel daemon's entry.
#pragma once

namespace embrix {

// Runs serve mode with the arguments after "serve"; returns the exit status
// (0 or 2) or ends the process through fatal (1).
int serveMain(int argc, char** argv);

}  // namespace embrix
