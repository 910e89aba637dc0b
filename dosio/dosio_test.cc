#include "dosio/dosio.h"

#include <gtest/gtest.h>
