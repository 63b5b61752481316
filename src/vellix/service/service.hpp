#pragma once
// The service program's body: command line, log, owner, settings, the public port,
// the threads, and the wait for a stop.
namespace vellix {

int service(int argc, char** argv);

}  // namespace vellix
