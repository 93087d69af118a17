// kestrelle CONFIG DOMAIN ID SECRET: moves a service client's endpoints onto a new API domain and
// stores a new OAuth client id and secret, rewriting the configuration file in place.
#include "host/host.h"
#include "run.h"

int main(int argc, char** argv) {
  kestrelle::host::prepareProcess();
  return kestrelle::run(kestrelle::host::commandLineArguments(argc, argv));
}
