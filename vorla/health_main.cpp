// vorla-health, the probe (see health_probe.h).
#include "vorla/health_probe.h"

int main(int argc, char** argv) { return vorla::RunHealthProbe(argc, argv); }
