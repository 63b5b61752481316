// vellix-broker: shares the station's receivers with the web SDR service.
#include "vellix/broker/broker.hpp"

int main(int argc, char** argv) { return vellix::broker::run(argc, argv); }
