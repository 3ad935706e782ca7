#include "a28_test.h"
