#include "dosio/dosio.h"
