// The command line of uplink, as a function the tests can call in-process.
#pragma once

namespace uplink {

int run(int argc, char** argv);

}  // namespace uplink
