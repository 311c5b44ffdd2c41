// Placeholder Explode until the real decoder lands.
#include "unzip/unzip.h"

int explode() { return 1; }
